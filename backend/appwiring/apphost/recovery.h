#pragma once
// Renderer recovery as the app wires it: the log output the app hands to the
// window shell, which is also the shell's recovery host (see
// rendererrecovery::Logger), with the app's quit, the quit context as its
// stopping test and the logs folder behind "Open logs".
//
//   options.logger = apphost::NewRecoveryLogger({.output = output, .logs_dir = home / "logs",
//       .stopping = [quit = app.QuitContext()] { return quit.Done(); }, .quit = [&app] { app.Quit(); }});

#include <filesystem>
#include <functional>
#include <memory>

#include "backend/appwiring/rendererrecovery/logger.h"
#include "backend/contract/errors/result.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::apphost {

struct RecoveryOptions {
  std::shared_ptr<shell::shelllog::Output> output;  // The app's own log output.
  std::filesystem::path logs_dir;
  std::function<bool()> stopping;  // The app has begun to quit.
  std::function<void()> quit;
};

// The recovery window is GTK on the display the main window uses.
std::shared_ptr<rendererrecovery::Logger> NewRecoveryLogger(RecoveryOptions options);

// Makes sure the logs folder exists and opens it in the file manager.
// Errors: "[logs] ensure logs dir: <cause>", the opener's.
Result<void> OpenLogsFolder(const std::filesystem::path& logs_dir);

}  // namespace zolt::apphost
