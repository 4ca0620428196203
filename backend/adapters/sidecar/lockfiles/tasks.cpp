#include "backend/adapters/sidecar/lockfiles/tasks.h"

#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::lockfiles {

bool LegTasks::Start(std::string name, std::function<void()> fn) {
  {
    const std::lock_guard lock(mu_);
    if (closed_) return false;
    running_++;
  }
  safego::Go(std::move(name), [this, fn = std::move(fn)] {
    struct Done {
      LegTasks* tasks;
      ~Done() {
        const std::lock_guard lock(tasks->mu_);
        tasks->running_--;
        tasks->changed_.notify_all();
      }
    } done{this};
    fn();
  });
  return true;
}

bool LegTasks::Sleep(std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  if (delay > std::chrono::nanoseconds::zero()) changed_.wait_for(lock, delay, [&] { return closed_; });
  return !closed_;
}

bool LegTasks::closed() const {
  const std::lock_guard lock(mu_);
  return closed_;
}

void LegTasks::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace zolt::sidecar::lockfiles
