#pragma once
// Test-only: a page that records the scripts it is given.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "shell/pagesink/page_sink.h"

namespace zolt::shell::pagesink {

class RecordingPage final : public PageSink {
 public:
  void ExecJS(std::string script) override {
    const std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
    changed_.notify_all();
  }
  std::vector<std::string> Scripts() const {
    const std::lock_guard lock(mu_);
    return scripts_;
  }
  // Waits (at most a minute, so a fault fails instead of hanging) until at
  // least `count` scripts arrived; returns what arrived.
  std::vector<std::string> WaitFor(std::size_t count) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return scripts_.size() >= count; });
    return scripts_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> scripts_;
};

}  // namespace zolt::shell::pagesink
