#pragma once
// The window shell's logger: one per process, shared by the registry, the event
// hub, the dispatcher and the frontend. It filters by level, formats, and hands
// the finished text to an Output the application supplies.
//
//   shelllog::AppLogOutput output;        // lines of source "pavix" in the desktop log
//   shelllog::Logger log(output);         // level info
//   log.Error("process message error: {} -> {}", message, err.Text());
//
// Thread-safety: any thread; the level is atomic because a page message (LS)
// may change it while other threads log.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zolt::shell::shelllog {

// 1 trace, 2 debug, 3 info, 4 warning, 5 error. A message passes when the
// logger's level is at most the message's; 0 passes everything, above 5 only
// Print and Fatal.
enum class LogLevel : std::uint8_t { kTrace = 1, kDebug = 2, kInfo = 3, kWarning = 4, kError = 5 };

// Receives finished texts, one call per message. Called from any thread.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Trace(std::string_view message) = 0;
  virtual void Debug(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  virtual void Print(std::string_view message) = 0;
  // May end the process itself or panic to contain the failure; when it
  // returns, the logger ends the process.
  virtual void Fatal(std::string_view message) = 0;
};

// Standard error, one line per message with "TRA | ", "DEB | ", "INF | ",
// "WAR | ", "ERR | " before it (Print: none); Fatal writes "FAT | " and the
// message and ends the process with exit code 1.
class DefaultOutput final : public Output {
 public:
  void Trace(std::string_view message) override;
  void Debug(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  void Print(std::string_view message) override;
  void Fatal(std::string_view message) override;
};

// The desktop program's output: structured lines of source "pavix" in the
// desktop log (trace and debug as debug, Print as info). Fatal records the
// message at error level and then, while the calling thread is processing a
// page message, panics with a DispatcherFatalError so only that message fails
// (bindingsafe::ContainDispatcherFatal); anywhere else it returns.
class AppLogOutput final : public Output {
 public:
  void Trace(std::string_view message) override;
  void Debug(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  void Print(std::string_view message) override;
  void Fatal(std::string_view message) override;
};

class Logger {
 public:
  // `output` is not owned and must outlive the logger. Starts at info.
  explicit Logger(Output& output) : output_(output) {}

  // Passes `message` unchanged to the output's Print, whatever the level.
  void Print(std::string_view message) { output_.Print(message); }

  // Each formats only when its level passes.
  template <typename... Args>
  void Trace(fmt::format_string<Args...> format, Args&&... args) {
    Write(LogLevel::kTrace, &Output::Trace, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    Write(LogLevel::kDebug, &Output::Debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Write(LogLevel::kInfo, &Output::Info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warning(fmt::format_string<Args...> format, Args&&... args) {
    Write(LogLevel::kWarning, &Output::Warning, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Write(LogLevel::kError, &Output::Error, format, std::forward<Args>(args)...);
  }
  // Always written; then the process ends with exit code 1 at once (no
  // shutdown step runs) unless the output panicked to contain it.
  template <typename... Args>
  void Fatal(fmt::format_string<Args...> format, Args&&... args) {
    FatalText(fmt::format(format, std::forward<Args>(args)...));
  }
  [[noreturn]] void FatalText(std::string_view message);

  void SetLogLevel(LogLevel level) { level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

 private:
  template <typename... Args>
  void Write(LogLevel level, void (Output::*write)(std::string_view), fmt::format_string<Args...> format,
             Args&&... args) {
    if (level_.load(std::memory_order_relaxed) > static_cast<std::uint8_t>(level)) return;
    (output_.*write)(fmt::format(format, std::forward<Args>(args)...));
  }

  Output& output_;
  std::atomic<std::uint8_t> level_{static_cast<std::uint8_t>(LogLevel::kInfo)};
};

}  // namespace zolt::shell::shelllog
