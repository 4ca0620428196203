#include "backend/appwiring/quitguard/exit_guard.h"

#include <unistd.h>

#include <condition_variable>
#include <future>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::quitguard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNeverStarted = "quit committed but the teardown never started";
constexpr std::string_view kOverBudget = "teardown exceeded its budget";
constexpr std::chrono::seconds kReportWait{2};
constexpr std::size_t kDumpMax = 256 * 1024;

}  // namespace

// The two signals the watcher waits for.
struct ExitGuard::Watch {
  std::mutex mu;
  std::condition_variable changed;
  bool began = false;  // Guarded by mu.
  bool done = false;   // Guarded by mu.
};

ExitGuard::ExitGuard(Options options) : options_(std::move(options)), watch_(std::make_shared<Watch>()) {}

ctx::Context ExitGuard::Context() {
  const std::lock_guard lock(mu_);
  if (!leaving_) leaving_ = ctx::WithCancel(ctx::Context::Background());
  return leaving_->context;
}

void ExitGuard::Arm(std::chrono::nanoseconds budget) {
  bool was_armed = false;
  {
    const std::lock_guard lock(mu_);
    was_armed = armed_;
    armed_ = true;
    if (!leaving_) leaving_ = ctx::WithCancel(ctx::Context::Background());
    leaving_->cancel();
  }
  if (was_armed) return;
  safego::Go("quit-exit-guard", [watch = watch_, options = options_, budget] {
    std::string_view reason = kNeverStarted;
    Clock::time_point deadline = Clock::now() + budget;
    bool began_seen = false;
    {
      std::unique_lock lock(watch->mu);
      while (!watch->done) {
        if (watch->began && !began_seen) {
          began_seen = true;
          reason = kOverBudget;
          deadline = Clock::now() + budget;
          continue;
        }
        if (watch->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) break;
      }
      if (watch->done) return;
    }
    // The report may hang as the teardown did; the exit does not wait for it
    // longer than a moment.
    auto reported = std::make_shared<std::promise<void>>();
    std::future<void> finished = reported->get_future();
    safego::Go("quit-exit-guard-report", [reported, options, reason, budget] {
      if (options.report) {
        options.report(reason, budget);
      } else {
        DefaultReport(reason, budget, options.pending ? options.pending() : std::vector<std::string>{});
      }
      reported->set_value();
    });
    finished.wait_for(kReportWait);
    if (options.exit) {
      options.exit(0);
    } else {
      ::_exit(0);
    }
  });
}

void ExitGuard::BeginTeardown(std::chrono::nanoseconds budget) {
  {
    const std::lock_guard lock(watch_->mu);
    watch_->began = true;
  }
  watch_->changed.notify_all();
  Arm(budget);
}

void ExitGuard::Finish() {
  {
    const std::lock_guard lock(watch_->mu);
    watch_->done = true;
  }
  watch_->changed.notify_all();
}

void DefaultReport(std::string_view reason, std::chrono::nanoseconds budget, const std::vector<std::string>& pending) {
  applog::For("app").Error(fmt::format("{}; forcing exit so the app can be launched again", reason),
                           {{"budget", budget}});
  // The owners go out before the stack is resolved: resolving it can take
  // longer than the exit waits for the report.
  std::string owners = fmt::format("[quit-exit-guard] still running: pending owners [{}]", fmt::join(pending, " "));
  if (owners.size() > kDumpMax) owners.resize(kDumpMax);
  applog::Plain(owners);
  std::string stack = CurrentStack();
  if (stack.size() > kDumpMax - owners.size()) stack.resize(kDumpMax - owners.size());
  if (!stack.empty()) applog::Plain(stack);
}

}  // namespace zolt::quitguard
