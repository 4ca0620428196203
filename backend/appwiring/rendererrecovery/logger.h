#pragma once
// The recovery host: the log output the app hands to the window shell. It
// passes every log text on to the app's own output and, as the shell's
// NativeRendererHost, takes over failed browser processes under the main
// window: reloads the page for a failed renderer (through the Coordinator)
// and shows the recovery window (a Surface) when that does not work or the
// browser itself is gone.
//
//   auto recovery = Logger::New({.logger = app_output, .stopping = [&] { return quitting; },
//                                .quit = [&] { app.Quit(); }, .open_logs = OpenLogs,
//                                .surface = std::make_unique<GtkSurface>()});
//   options.logger = recovery;   // the shell finds the host through its output
//
// Each attach of a web view starts an incarnation; its coordinator counts
// generations from incarnation << 32, so the upper half of a generation names
// the incarnation it belongs to. NativeRendererStop ends recovery for good.
//
// Thread-safety: any thread. Lock order: the Logger's lock before the
// coordinator's and the surface's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "backend/appwiring/rendererrecovery/coordinator.h"
#include "backend/appwiring/rendererrecovery/surface.h"
#include "shell/recoveryhooks/host.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::rendererrecovery {

class Logger final : public shell::shelllog::Output,
                     public shell::recoveryhooks::NativeRendererHost,
                     public Host,
                     public std::enable_shared_from_this<Logger> {
 public:
  struct Options {
    std::shared_ptr<shell::shelllog::Output> logger;  // Receives every log text.
    std::function<bool()> stopping;                   // The app has begun to quit.
    std::function<void()> quit;
    std::function<Result<void>()> open_logs;
    std::unique_ptr<Surface> surface;
    Policy policy = kPolicy;
    Clock clock = SystemClock();
  };
  static std::shared_ptr<Logger> New(Options options);

  void Trace(std::string_view message) override { logger_->Trace(message); }
  void Debug(std::string_view message) override { logger_->Debug(message); }
  void Info(std::string_view message) override { logger_->Info(message); }
  void Warning(std::string_view message) override { logger_->Warning(message); }
  void Error(std::string_view message) override { logger_->Error(message); }
  void Print(std::string_view message) override { logger_->Print(message); }
  void Fatal(std::string_view message) override { logger_->Fatal(message); }

  std::uint64_t NativeRendererAttach(Navigate navigate) override;
  Result<void> NativeRendererCommit(std::uint64_t incarnation, std::uint64_t generation, Commit commit) override;
  bool NativeRendererFailed(std::uint64_t incarnation, int kind, Details details) override;
  void NativeRendererReady(std::uint64_t generation) override;
  void NativeRendererStop() override;

  void Failed(const Failure& failure, Current current) override;
  void Recovered(Current current) override;
  void Reload(std::uint64_t generation, Current current, Done done) override;

 private:
  explicit Logger(Options options);

  const std::shared_ptr<shell::shelllog::Output> logger_;
  const std::function<bool()> stopping_;
  const std::function<void()> quit_;
  const std::function<Result<void>()> open_logs_;
  const std::unique_ptr<Surface> surface_;
  const Policy policy_;
  const Clock clock_;

  std::mutex mu_;
  std::shared_ptr<Coordinator> coordinator_;  // Guarded by mu_: the current incarnation's.
  Navigate reload_;                           // Guarded by mu_.
  std::uint64_t incarnation_ = 0;             // Guarded by mu_.
  bool stopped_ = false;                      // Guarded by mu_.
};

}  // namespace zolt::rendererrecovery
