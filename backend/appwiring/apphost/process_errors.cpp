#include "backend/appwiring/apphost/process_errors.h"

#include <fcntl.h>

#include <string>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::apphost {

void RecordProcessError(std::string_view kind, const Error& err) {
  applog::For("app").Error("process error", {{"kind", kind}, {"err", err}});
}

void RecordProcessPanic(const Error& value, std::string_view stack) {
  applog::For("app").Error("process panic", {{"panic", value}, {"stack", stack}});
}

void BackfillCrashReport(const std::filesystem::path& crash_log) {
  const auto info = sys::Stat(crash_log);
  if (!info || info->st_size == 0) return;
  // The crash file only grows between trims; its size and change time name
  // what was reported.
  const std::string seen = std::to_string(info->st_size) + " " + std::to_string(info->st_mtim.tv_sec) + "." +
                           std::to_string(info->st_mtim.tv_nsec);
  const std::filesystem::path marker = crash_log.string() + ".reported";
  if (auto reported = sys::Open(marker, O_RDONLY)) {
    if (auto text = reported->ReadAll(); text && *text == seen) return;
  }
  applog::For("app").Warn("crash from an earlier run",
                          {{"path", crash_log.string()}, {"bytes", static_cast<std::int64_t>(info->st_size)}});
  auto written = atomicfile::AtomicWriteFunc(marker, [&](sys::File& temp) { return temp.Write(seen); },
                                             {.private_file = true});
  if (!written) applog::For("app").Warn("crash report marker not written", {{"err", written.error()}});
}

}  // namespace zolt::apphost
