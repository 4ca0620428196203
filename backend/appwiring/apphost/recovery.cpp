#include "backend/appwiring/apphost/recovery.h"

#include <shared_mutex>
#include <utility>

#include "backend/appwiring/apphost/app.h"
#include "backend/platform/sysopen/sysopen.h"
#include "backend/primitives/sys/file.h"

namespace zolt::apphost {

std::shared_ptr<rendererrecovery::Logger> NewRecoveryLogger(RecoveryOptions options) {
  return rendererrecovery::Logger::New(
      {.logger = std::move(options.output),
       .stopping = std::move(options.stopping),
       .quit = std::move(options.quit),
       .open_logs = [logs_dir = std::move(options.logs_dir)] { return OpenLogsFolder(logs_dir); },
       .surface = std::make_unique<rendererrecovery::GtkSurface>()});
}

Result<void> OpenLogsFolder(const std::filesystem::path& logs_dir) {
  TRY_CTX(sys::MkdirAll(logs_dir, 0700), "[logs] ensure logs dir");
  return sysopen::OpenWithDefaultApp(logs_dir.string());
}

}  // namespace zolt::apphost
