#include "backend/appwiring/apphost/desktop_log.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "backend/adapters/redact/redact.h"
#include "backend/appwiring/apphost/process_errors.h"
#include "backend/primitives/applog/capture/capture.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::apphost {

void FanoutWriter::Write(std::string_view line) {
  std::string redacted;
  if (redact_ != nullptr) {
    redacted = redact_(line);
    line = redacted;
  }
  for (applog::Sink* sink : sinks_) sink->Write(line);
}

DesktopLog::DesktopLog(logbudget::Writer writer)
    : writer_(std::move(writer)), fanout_({&file_, &applog::StderrSink()}, redact::RedactFreeText) {
  applog::SetSink(&fanout_);
  applog::SetPlainOutput(applog::SinkWriter());
}

DesktopLog::~DesktopLog() { Close(); }

void DesktopLog::Close() {
  std::call_once(closed_, [this] {
    // No line is being written to the file once the sink is back on stderr.
    applog::SetPlainOutput(applog::StderrSink());
    applog::SetSink(&applog::StderrSink());
    if (auto synced = writer_.Sync(); !synced) applog::Plain("desktop.log not flushed: " + synced.error().Text());
    writer_.Close();
  });
}

void CloseLogAndExit(DesktopLog* log, int code) {
  if (log != nullptr) log->Close();
  std::fflush(nullptr);
  ::_exit(code);
}

std::unique_ptr<DesktopLog> InitDesktopLog(const std::filesystem::path& logs_dir) {
  applog::CaptureCrashOutput(logs_dir);
  applog::CaptureStdout(logs_dir);
  safego::Go("crash-backfill", [logs_dir] { BackfillCrashReport(logs_dir / "desktop-crash.log"); });
  auto writer = logbudget::Writer::New({.dir = logs_dir, .base = "desktop"});
  if (!writer) {
    RecordProcessError(kApplogInitError, writer.error());
    applog::Plain("zolt-desktop: desktop.log unavailable, keeping stderr-only logging: " + writer.error().Text());
    return nullptr;
  }
  return std::make_unique<DesktopLog>(std::move(*writer));
}

}  // namespace zolt::apphost
