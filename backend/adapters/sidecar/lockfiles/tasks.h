#pragma once
// The background tasks of one lock-file leg: started by name, their waits
// cut short and awaited together when the leg closes. Thread-safety: any
// thread; its lock is innermost.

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

}  // namespace zolt::sidecar::lockfiles
