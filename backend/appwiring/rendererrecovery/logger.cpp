#include "backend/appwiring/rendererrecovery/logger.h"

#include <utility>

#include "backend/primitives/applog/logger.h"

namespace zolt::rendererrecovery {
namespace {

const applog::Logger& Log() {
  static const applog::Logger log = applog::For("renderer_recovery");
  return log;
}

}  // namespace

std::shared_ptr<Logger> Logger::New(Options options) {
  return std::shared_ptr<Logger>(new Logger(std::move(options)));
}

Logger::Logger(Options options)
    : logger_(std::move(options.logger)),
      stopping_(std::move(options.stopping)),
      quit_(std::move(options.quit)),
      open_logs_(std::move(options.open_logs)),
      surface_(std::move(options.surface)),
      policy_(options.policy),
      clock_(std::move(options.clock)) {}

std::uint64_t Logger::NativeRendererAttach(Navigate navigate) {
  std::lock_guard lock(mu_);
  if (stopped_) return 0;
  if (coordinator_) {
    coordinator_->Stop();
    surface_->Hide();
  }
  ++incarnation_;
  reload_ = std::move(navigate);
  coordinator_ = Coordinator::New(policy_, *this, stopping_, clock_);
  coordinator_->SetGeneration(incarnation_ << 32);
  return incarnation_;
}

Result<void> Logger::NativeRendererCommit(std::uint64_t incarnation, std::uint64_t generation, Commit commit) {
  std::lock_guard lock(mu_);
  if (stopped_ || incarnation != incarnation_ || !coordinator_) return Fail("native recovery host retired");
  return coordinator_->CommitNative(generation, commit);
}

bool Logger::NativeRendererFailed(std::uint64_t incarnation, int kind, Details details) {
  std::shared_ptr<Coordinator> coordinator;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || incarnation == 0 || incarnation != incarnation_) return false;
    coordinator = coordinator_;
  }
  if (!coordinator) return false;
  const auto [reason, exit_code] = details();
  Log().Error("native process failed", {{"kind", kind}, {"reason", reason}, {"exit_code", exit_code}});
  if (kind != 0 && kind != 1 && kind != 3) return false;
  coordinator->Failure({.kind = kind, .reason = reason, .exit_code = exit_code});
  return true;
}

void Logger::NativeRendererReady(std::uint64_t generation) {
  std::shared_ptr<Coordinator> coordinator;
  {
    std::lock_guard lock(mu_);
    coordinator = coordinator_;
  }
  if (coordinator) coordinator->Ready(generation);
}

void Logger::NativeRendererStop() {
  std::shared_ptr<Coordinator> coordinator;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++incarnation_;
    surface_->Hide();
    coordinator = coordinator_;
  }
  if (coordinator) coordinator->Stop();
}

void Logger::Reload(std::uint64_t generation, Current current, Done done) {
  Navigate reload;
  bool dropped;
  {
    std::lock_guard lock(mu_);
    // A reload of an earlier incarnation has nothing further: its coordinator
    // was stopped and its time-out cancelled.
    dropped = stopped_ || (generation >> 32) != incarnation_;
    if (!dropped) reload = reload_;
  }
  if (dropped) {
    done(Ok());
    return;
  }
  // Without a reload function the time-out ends the attempt.
  if (reload) reload(generation, std::move(current), std::move(done));
}

void Logger::Failed(const Failure& failure, Current current) {
  if (!current()) return;
  Log().Error("native recovery unavailable",
              {{"kind", failure.kind}, {"reason", failure.reason}, {"exit_code", failure.exit_code}});
  std::shared_ptr<Coordinator> coordinator;
  std::uint64_t incarnation;
  {
    std::lock_guard lock(mu_);
    coordinator = coordinator_;
    incarnation = incarnation_;
  }
  std::weak_ptr<Logger> weak = weak_from_this();
  std::weak_ptr<Coordinator> weak_coordinator = coordinator;
  auto authorized = [weak, weak_coordinator, incarnation, current] {
    if (!current()) return false;
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->mu_);
    return !self->stopped_ && self->coordinator_ == weak_coordinator.lock() && self->incarnation_ == incarnation;
  };
  auto retry = [authorized, weak_coordinator, failure] {
    if (!authorized()) return;
    if (auto coordinator = weak_coordinator.lock()) coordinator->Retry(failure);
  };
  surface_->Show({.authorized = authorized,
                  .retry = retry,
                  .quit = quit_,
                  .open_logs = open_logs_,
                  .can_retry = failure.kind == 1 || failure.kind == 3});
}

void Logger::Recovered(Current current) {
  const std::uint64_t generation = surface_->Generation();
  if (current() && surface_->HideIfCurrent(generation)) Log().Info("application document recovered");
}

}  // namespace zolt::rendererrecovery
