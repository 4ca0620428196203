#include "backend/appwiring/shutdown/coordinator.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::shutdown {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kDefaultGrace = std::chrono::milliseconds(800);
constexpr std::chrono::nanoseconds kDefaultBudget = std::chrono::seconds(2);
constexpr std::string_view kSidecarOwner = "sidecar_process_group";

enum : int { kRunning = 0, kFinished = 1, kCancelRequested = 2 };

// One owner's side of a run. Shared with the owner's task, which may outlive
// the run when the owner is abandoned at the budget.
struct Slot {
  std::atomic<int> state{kRunning};
  std::atomic<bool> cancel_requested{false};
  std::optional<ctx::Canceler> cancel;
  // Written by the owner's task under Shared::mu.
  std::optional<OwnerResult> completion;
};

struct Shared {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::size_t> completed;  // Guarded by mu: indexes not yet taken by the run.
  std::vector<Slot> slots;
  explicit Shared(std::size_t n) : slots(n) {}
};

void RunOwner(const std::shared_ptr<Shared>& shared, std::size_t index, const Owner& owner,
              const ctx::Context& context) {
  OwnerResult result;
  result.name = owner.name;
  result.critical = owner.critical;
  const Clock::time_point start = Clock::now();
  try {
    result.err = owner.run(context);
  } catch (const Panic& panic) {
    result.err = errors::WrapText(fmt::format("owner panic: {}", panic.value().Text()), panic.value());
  } catch (const std::exception& e) {
    // Only the value is kept: symbolizing the stack would hold up a teardown
    // that is racing its budget.
    result.err = errors::New(fmt::format("owner panic: {}", e.what()));
  } catch (...) {
    result.err = errors::New("owner panic: unknown exception");
  }
  result.elapsed = Clock::now() - start;
  result.done = true;
  Slot& slot = shared->slots[index];
  int running = kRunning;
  slot.state.compare_exchange_strong(running, kFinished);
  {
    const std::lock_guard lock(shared->mu);
    slot.completion = std::move(result);
    shared->completed.push_back(index);
  }
  shared->changed.notify_all();
}

}  // namespace

std::string_view Classify(const std::optional<Error>& err, bool cancel_requested) {
  if (cancel_requested) return kCancelled;
  if (!err) return kCompleted;
  if (errors::Is(*err, ctx::ErrCanceled) || errors::Is(*err, ctx::ErrDeadlineExceeded)) return kCancelled;
  return kError;
}

Coordinator::Coordinator(Options options)
    : grace_(options.grace > std::chrono::nanoseconds::zero() ? options.grace : kDefaultGrace),
      budget_(options.budget > std::chrono::nanoseconds::zero() ? options.budget : kDefaultBudget) {
  if (budget_ < grace_) budget_ = grace_;
}

std::vector<OwnerResult> Coordinator::Run(const ctx::Context& parent, const std::vector<Owner>& owners) const {
  const ctx::Cancelable run = ctx::WithCancel(parent);
  auto shared = std::make_shared<Shared>(owners.size());
  std::vector<OwnerResult> results(owners.size());
  std::vector<bool> recorded(owners.size(), false);
  std::size_t remaining = 0;

  for (std::size_t i = 0; i < owners.size(); ++i) {
    results[i].name = owners[i].name;
    results[i].critical = owners[i].critical;
    if (!owners[i].run) {
      results[i].outcome = kSkipped;
      recorded[i] = true;
      continue;
    }
    const ctx::Cancelable own = ctx::WithCancel(run.context);
    shared->slots[i].cancel = own.cancel;
    ++remaining;
    safego::Go("shutdown-" + owners[i].name,
               [shared, i, owner = owners[i], context = own.context] { RunOwner(shared, i, owner, context); });
  }

  // Caller holds shared->mu. Takes every completion the owner tasks have
  // handed over; the queue is filled under the same lock that sets the slot.
  auto record_completed = [&] {
    while (!shared->completed.empty()) {
      const std::size_t i = shared->completed.front();
      shared->completed.pop_front();
      if (recorded[i]) continue;
      Slot& slot = shared->slots[i];
      OwnerResult& result = results[i];
      result = std::move(*slot.completion);
      result.cancel_requested = slot.cancel_requested.load();
      result.outcome = Classify(result.err, result.cancel_requested);
      recorded[i] = true;
      --remaining;
    }
  };

  const Clock::time_point start = Clock::now();
  const Clock::time_point grace_at = start + grace_;
  const Clock::time_point budget_at = start + budget_;
  bool grace_passed = false;
  std::unique_lock lock(shared->mu);
  while (true) {
    record_completed();
    if (remaining == 0) break;
    const Clock::time_point next = grace_passed ? budget_at : grace_at;
    if (Clock::now() < next) {
      shared->changed.wait_until(lock, next);
      continue;
    }
    if (!grace_passed) {
      grace_passed = true;
      for (std::size_t i = 0; i < owners.size(); ++i) {
        Slot& slot = shared->slots[i];
        if (owners[i].critical || !slot.cancel) continue;
        int running = kRunning;
        if (!slot.state.compare_exchange_strong(running, kCancelRequested)) continue;
        slot.cancel_requested = true;
        (*slot.cancel)();
      }
      continue;
    }
    for (Slot& slot : shared->slots) {
      if (slot.cancel) (*slot.cancel)();
    }
    record_completed();
    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (recorded[i]) continue;
      results[i].timed_out = true;
      results[i].cancel_requested = true;
      results[i].outcome = kTimedOut;
      recorded[i] = true;
    }
    break;
  }
  lock.unlock();
  run.cancel();
  return results;
}

Summary Report(const applog::Logger& log, const std::vector<OwnerResult>& results) {
  Summary summary;
  for (const OwnerResult& result : results) {
    if (result.timed_out) summary.pending.push_back(result.name);
    if (result.err) log.Warn("shutdown owner incomplete", {{"owner", result.name}, {"err", *result.err}});
    if (result.name == kSidecarOwner) summary.sidecar_stopped = result.done && !result.timed_out && !result.err;
    log.Info("shutdown owner complete",
             {{"owner", result.name},
              {"result", result.outcome.empty() ? std::string(kCompleted) : result.outcome},
              {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count()}});
  }
  if (!summary.pending.empty()) {
    log.Warn("shutdown budget exceeded", {{"pending", fmt::format("[{}]", fmt::join(summary.pending, " "))}});
  }
  return summary;
}

}  // namespace zolt::shutdown
