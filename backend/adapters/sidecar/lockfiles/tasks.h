#pragma once
// The background tasks of one lock-file leg: started by name, their waits
// cut short and awaited together when the leg closes. Thread-safety: any
// thread; its lock is innermost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace zolt::sidecar::lockfiles {

class LegTasks {
 public:
  // Starts `fn` on a named task; false (nothing started) once closed. `fn`
  // keeps alive what it uses.
  bool Start(std::string name, std::function<void()> fn);
  // Waits `delay` (nothing for zero or less); false once closed.
  bool Sleep(std::chrono::nanoseconds delay);
  bool closed() const;
  // Ends every Sleep at once and waits until each task has returned.
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;  // Guarded by mu_.
  int running_ = 0;      // Guarded by mu_.
};

// One job run on a task of its own, one run at a time: any number of
// requests during a run cause exactly one more. Thread-safety: any thread.
class CoalescedJob {
 public:
  // Requests a run of `job`; starts the task through `tasks` when none runs.
  // `job` keeps alive what it uses.
  void Request(LegTasks& tasks, const std::string& name, const std::function<void()>& job);
  // A run is requested or under way.
  bool Busy() const { return pending_.load() || running_.load(); }

 private:
  void Drain(const std::function<void()>& job);

  std::atomic<bool> pending_{false};
  std::atomic<bool> running_{false};
};

}  // namespace zolt::sidecar::lockfiles
