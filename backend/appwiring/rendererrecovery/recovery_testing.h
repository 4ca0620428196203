#pragma once
// Test-only: a hand-driven clock with one-shot timers, and a surface that
// records what recovery asks of the window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/appwiring/rendererrecovery/coordinator.h"
#include "backend/appwiring/rendererrecovery/surface.h"

namespace zolt::rendererrecovery {

class ManualClockForTest {
 public:
  Clock clock() {
    return {.now = [this] {
              std::lock_guard lock(mu_);
              return now_;
            },
            .after = [this](std::chrono::milliseconds delay, std::function<void()> fn) -> Cancel {
              std::lock_guard lock(mu_);
              auto timer = std::make_shared<Timer>(Timer{now_ + delay, std::move(fn), false});
              timers_.push_back(timer);
              return [this, timer] {
                std::lock_guard cancel_lock(mu_);
                timer->cancelled = true;
              };
            }};
  }
  // Moves the clock on and runs the timers that came due, outside the lock.
  void Advance(std::chrono::milliseconds by) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      for (auto& timer : timers_) {
        if (!timer->cancelled && timer->fn && timer->when <= now_) due.push_back(std::exchange(timer->fn, nullptr));
      }
    }
    for (auto& fn : due) fn();
  }
  int Armed() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& timer : timers_) n += !timer->cancelled && timer->fn ? 1 : 0;
    return n;
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point when;
    std::function<void()> fn;
    bool cancelled;
  };
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::vector<std::shared_ptr<Timer>> timers_;
};

// Keeps the surface generation as the window does and records every show.
class RecordingSurfaceForTest final : public Surface {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<SurfaceActions> shown;
    int hides = 0;
    std::uint64_t generation = 0;
    bool up = false;
  };
  explicit RecordingSurfaceForTest(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void Show(SurfaceActions actions) override {
    std::lock_guard lock(shared_->mu);
    ++shared_->generation;
    shared_->up = true;
    shared_->shown.push_back(std::move(actions));
  }
  void Hide() override {
    std::lock_guard lock(shared_->mu);
    ++shared_->generation;
    ++shared_->hides;
    shared_->up = false;
  }
  bool HideIfCurrent(std::uint64_t generation) override {
    std::lock_guard lock(shared_->mu);
    if (generation != shared_->generation) return false;
    ++shared_->generation;
    ++shared_->hides;
    shared_->up = false;
    return true;
  }
  std::uint64_t Generation() override {
    std::lock_guard lock(shared_->mu);
    return shared_->generation;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zolt::rendererrecovery
