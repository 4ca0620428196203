#include "testsupport/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "backend/contract/errors/panic.h"

namespace zolt::testsupport {
namespace {

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempHome::TempHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zolt-test-XXXXXX";
  ZOLT_CHECK(::mkdtemp(pattern.data()) != nullptr);
  root_ = pattern;
  home_ = root_ / "home";
  agent_home_ = home_ / ".zolt" / "agent";
  std::filesystem::create_directories(agent_home_);
  std::filesystem::permissions(agent_home_, std::filesystem::perms::owner_all);
  saved_home_ = Getenv("HOME");
  saved_agent_dir_ = Getenv("ZOLT_AGENT_DIR");
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("ZOLT_AGENT_DIR", agent_home_.c_str(), 1);
}

TempHome::~TempHome() {
  Restore("HOME", saved_home_);
  Restore("ZOLT_AGENT_DIR", saved_agent_dir_);
  std::error_code ec;
  // Tests may leave read-only directories behind; open them up before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempHome::Write(std::string_view relative, std::string_view content) const {
  const std::filesystem::path path = agent_home_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ZOLT_CHECK(out.good());
  return path;
}

std::optional<std::string> TempHome::Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace zolt::testsupport
