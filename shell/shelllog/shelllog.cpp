#include "shell/shelllog/shelllog.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"

namespace zolt::shell::shelllog {
namespace {

// One write per line, so lines of concurrent callers never interleave.
void WriteLine(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // Nowhere left to report a failed write to stderr.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

const applog::Logger& Pavix() {
  static const applog::Logger logger = applog::Source("pavix");
  return logger;
}

}  // namespace

void DefaultOutput::Trace(std::string_view message) { WriteLine("TRA | ", message); }
void DefaultOutput::Debug(std::string_view message) { WriteLine("DEB | ", message); }
void DefaultOutput::Info(std::string_view message) { WriteLine("INF | ", message); }
void DefaultOutput::Warning(std::string_view message) { WriteLine("WAR | ", message); }
void DefaultOutput::Error(std::string_view message) { WriteLine("ERR | ", message); }
void DefaultOutput::Print(std::string_view message) { WriteLine("", message); }
void DefaultOutput::Fatal(std::string_view message) {
  WriteLine("FAT | ", message);
  std::_Exit(1);
}

void AppLogOutput::Trace(std::string_view message) { Pavix().Debug(message); }
void AppLogOutput::Debug(std::string_view message) { Pavix().Debug(message); }
void AppLogOutput::Info(std::string_view message) { Pavix().Info(message); }
void AppLogOutput::Warning(std::string_view message) { Pavix().Warn(message); }
void AppLogOutput::Error(std::string_view message) { Pavix().Error(message); }
void AppLogOutput::Print(std::string_view message) { Pavix().Info(message); }
void AppLogOutput::Fatal(std::string_view message) {
  // The sink writes each line in one call without buffering, so the line is
  // out before the process may end.
  Pavix().Error(message);
  bindingsafe::ContainDispatcherFatal(message);
}

void Logger::FatalText(std::string_view message) {
  output_.Fatal(message);
  std::_Exit(1);
}

}  // namespace zolt::shell::shelllog
