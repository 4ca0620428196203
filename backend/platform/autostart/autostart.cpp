#include "backend/platform/autostart/autostart.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::autostart {
namespace {

// The Exec key's form of one argument: quoted with its special characters
// escaped, then the escapes of a desktop entry's string value and of its
// field codes on top.
std::string ExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

}  // namespace

std::filesystem::path AutostartEntryPath() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    config = std::filesystem::path(home) / ".config";
  }
  return config / "autostart" / "zolt.desktop";
}

Result<bool> IsAutostartInstalled() {
  std::error_code ec;
  const bool exists = std::filesystem::exists(AutostartEntryPath(), ec);
  if (ec) return Fail(fmt::format("read autostart entry: {}", ec.message()));
  return exists;
}

Result<void> InstallAutostart(const std::filesystem::path& executable) {
  std::error_code ec;
  const std::filesystem::path program =
      executable.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec) : executable;
  if (ec) return Fail(fmt::format("write autostart entry: {}", ec.message()));
  if (program.native().find_first_of("\r\n") != std::string::npos) {
    return Fail("write autostart entry: the program's path holds a line break");
  }
  const std::filesystem::path entry = AutostartEntryPath();
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return Fail(fmt::format("write autostart entry: {}", ec.message()));
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Zolt\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      ExecArgument(program.native()));
  auto written = atomicfile::AtomicWriteFunc(entry, [&](sys::File& temp) { return temp.Write(text); });
  if (!written) return Fail(errors::Wrap(written.error(), "write autostart entry"));
  return {};
}

Result<void> UninstallAutostart() {
  std::error_code ec;
  std::filesystem::remove(AutostartEntryPath(), ec);
  if (ec) return Fail(fmt::format("remove autostart entry: {}", ec.message()));
  return {};
}

}  // namespace zolt::autostart
