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

void CoalescedJob::Request(LegTasks& tasks, const std::string& name, const std::function<void()>& job) {
  pending_.store(true);
  if (running_.exchange(true)) return;
  if (!tasks.Start(name, [this, job] { Drain(job); })) running_.store(false);
}

void CoalescedJob::Drain(const std::function<void()>& job) {
  for (;;) {
    if (pending_.exchange(false)) {
      job();
      continue;
    }
    running_.store(false);
    // A request that came after the last look but before the flag dropped
    // found the job running and started nothing: take it up here.
    if (!pending_.load()) return;
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
  }
}

}  // namespace zolt::sidecar::lockfiles
