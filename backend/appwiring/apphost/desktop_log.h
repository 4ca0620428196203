#pragma once
// The desktop log: from start-up on, every log line goes, redacted, to
// <logs>/desktop.log (rotating) and to standard error; the crash output goes
// to desktop-crash.log and a discarded standard output to desktop-stdout.log.
//
//   std::unique_ptr<apphost::DesktopLog> log = apphost::InitDesktopLog(agent_home / "logs");
//   ...
//   if (log) log->Sync();  // before a crash is raised again
//
// Thread-safety: Init on the main thread at start-up; the sink and Sync from
// any thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "backend/primitives/applog/sink.h"
#include "backend/primitives/logbudget/writer.h"

namespace zolt::apphost {

// Writes each line, passed through `redact` when given, to every sink in
// order; a sink's failure is its own.
class FanoutWriter final : public applog::Sink {
 public:
  using Redact = std::string (*)(std::string_view);
  FanoutWriter(std::vector<applog::Sink*> sinks, Redact redact) : sinks_(std::move(sinks)), redact_(redact) {}
  void Write(std::string_view line) override;

 private:
  const std::vector<applog::Sink*> sinks_;  // Not owned.
  const Redact redact_;
};

// The open desktop log: the process sink until Close or the destructor.
class DesktopLog {
 public:
  explicit DesktopLog(logbudget::Writer writer);
  DesktopLog(const DesktopLog&) = delete;
  DesktopLog& operator=(const DesktopLog&) = delete;
  // Closes.
  ~DesktopLog();

  // Flushes desktop.log to disk.
  Result<void> Sync() { return writer_.Sync(); }
  // Puts standard error back as the sink, flushes desktop.log to disk and
  // closes it. Later calls, also concurrent ones, return once the first has
  // closed it.
  void Close();

 private:
  std::once_flag closed_;
  struct FileSink final : applog::Sink {
    explicit FileSink(logbudget::Writer& w) : writer(w) {}
    void Write(std::string_view line) override { writer.Write(line); }
    logbudget::Writer& writer;
  };

  logbudget::Writer writer_;
  FileSink file_{writer_};
  FanoutWriter fanout_;
};

// Captures the crash output and a discarded standard output into `logs_dir`,
// starts the task "crash-backfill", opens desktop.log and makes the fan-out
// the process sink. When desktop.log cannot be opened: records the process
// error "applog_init_error", writes
//   zolt-desktop: desktop.log unavailable, keeping stderr-only logging: <err>
// and returns null; logging stays on standard error.
std::unique_ptr<DesktopLog> InitDesktopLog(const std::filesystem::path& logs_dir);

// Ends the process with `code` without running static destructors under
// tasks that may still run: closes `log` (when there is one), flushes the
// standard streams, then _exit.
[[noreturn]] void CloseLogAndExit(DesktopLog* log, int code);

}  // namespace zolt::apphost
