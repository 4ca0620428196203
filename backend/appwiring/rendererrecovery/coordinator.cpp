#include "backend/appwiring/rendererrecovery/coordinator.h"

#include <utility>

#include "backend/primitives/ctx/context.h"

namespace zolt::rendererrecovery {

Clock SystemClock() {
  return {.now = [] { return std::chrono::steady_clock::now(); },
          .after = [](std::chrono::milliseconds delay, std::function<void()> fn) -> Cancel {
            return ctx::AfterDelay(delay, std::move(fn));
          }};
}

std::shared_ptr<Coordinator> Coordinator::New(Policy policy, Host& host, std::function<bool()> stopping,
                                              Clock clock) {
  return std::shared_ptr<Coordinator>(new Coordinator(policy, host, std::move(stopping), std::move(clock)));
}

Coordinator::Coordinator(Policy policy, Host& host, std::function<bool()> stopping, Clock clock)
    : policy_(policy), host_(host), stopping_(std::move(stopping)), clock_(std::move(clock)) {}

void Coordinator::SetGeneration(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  generation_ = generation;
}

void Coordinator::Failure(const rendererrecovery::Failure& failure) { Take(failure, /*manual=*/false); }

void Coordinator::Retry(const rendererrecovery::Failure& failure) { Take(failure, /*manual=*/true); }

void Coordinator::Take(const rendererrecovery::Failure& failure, bool manual) {
  std::unique_lock lock(mu_);
  if (stopped_ || (stopping_ && stopping_())) {
    CancelLocked();
    return;
  }
  if (manual && pending_) return;
  const auto now = clock_.now();
  if (manual || !last_failure_ || now - *last_failure_ >= policy_.cooldown) attempts_ = 0;
  last_failure_ = now;
  CancelLocked();
  const std::uint64_t generation = generation_;
  Current current = CurrentFor(generation);
  if ((failure.kind == 1 || failure.kind == 3) && attempts_ < policy_.attempts) {
    ++attempts_;
    pending_ = true;
    std::weak_ptr<Coordinator> weak = weak_from_this();
    timer_ = clock_.after(policy_.timeout, [weak, generation, failure] {
      if (auto self = weak.lock()) self->Finish(generation, failure, /*success=*/false);
    });
    lock.unlock();
    host_.Reload(generation, std::move(current), [weak, generation, failure](Result<void> result) {
      if (result) return;
      if (auto self = weak.lock()) self->Finish(generation, failure, /*success=*/false);
    });
    return;
  }
  lock.unlock();
  host_.Failed(failure, std::move(current));
}

void Coordinator::Finish(std::uint64_t generation, const rendererrecovery::Failure& failure, bool success) {
  std::unique_lock lock(mu_);
  if (generation != generation_ || !pending_) return;
  CancelLocked();
  Current current = CurrentFor(generation_);
  lock.unlock();
  if (success) {
    host_.Recovered(std::move(current));
  } else {
    host_.Failed(failure, std::move(current));
  }
}

void Coordinator::Ready(std::uint64_t generation) { Finish(generation, {}, /*success=*/true); }

void Coordinator::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  CancelLocked();
}

Result<void> Coordinator::CommitNative(std::uint64_t generation, const std::function<Result<void>()>& commit) {
  std::lock_guard lock(mu_);
  if (stopped_ || !pending_ || committed_ || generation != generation_ || (stopping_ && stopping_())) {
    return Fail("native recovery authorization expired");
  }
  Result<void> committed = commit();
  if (committed) committed_ = true;
  return committed;
}

Current Coordinator::CurrentFor(std::uint64_t generation) {
  return [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    return self && self->IsCurrent(generation);
  };
}

bool Coordinator::IsCurrent(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  return !stopped_ && generation == generation_ && !(stopping_ && stopping_());
}

void Coordinator::CancelLocked() {
  ++generation_;
  pending_ = false;
  committed_ = false;
  if (timer_) {
    timer_();
    timer_ = nullptr;
  }
}

}  // namespace zolt::rendererrecovery
