#pragma once
// Test helpers for code that logs plain lines and reports panics: PlainCapture
// collects the plain log lines, PanicRecorder stands in as the panic handler.
// Each installs itself on construction and puts the default back on
// destruction. For tests only.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/applog/sink.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::safego::testing {

// Collects plain lines without their time stamp and final line feed.
class PlainCapture final : public applog::Sink {
 public:
  PlainCapture() { applog::SetPlainOutput(*this); }
  ~PlainCapture() override { applog::SetPlainOutput(applog::StderrSink()); }
  PlainCapture(const PlainCapture&) = delete;
  PlainCapture& operator=(const PlainCapture&) = delete;

  void Write(std::string_view line) override {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (HasStamp(line)) line.remove_prefix(kStampSize);
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // "YYYY/MM/DD HH:MM:SS "
  static constexpr std::string_view kStampShape = "dddd/dd/dd dd:dd:dd ";
  static constexpr std::size_t kStampSize = kStampShape.size();

  static bool HasStamp(std::string_view line) {
    if (line.size() < kStampSize) return false;
    for (std::size_t i = 0; i < kStampSize; ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (kStampShape[i] == 'd' ? !digit : line[i] != kStampShape[i]) return false;
    }
    return true;
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

// Records every report that reaches the panic handler.
class PanicRecorder {
 public:
  struct Report {
    Error value;
    std::string stack;
  };

  PanicRecorder() : state_(std::make_shared<State>()) {
    // The handler shares the state, so a late report never touches a dead recorder.
    SetPanicHandler([state = state_](const Error& value, std::string_view stack) {
      std::lock_guard lock(state->mu);
      state->reports.push_back({value, std::string(stack)});
      state->changed.notify_all();
    });
  }
  ~PanicRecorder() { SetPanicHandler(nullptr); }
  PanicRecorder(const PanicRecorder&) = delete;
  PanicRecorder& operator=(const PanicRecorder&) = delete;

  std::vector<Report> Reports() const {
    std::lock_guard lock(state_->mu);
    return state_->reports;
  }

  // Waits until at least `count` reports arrived (giving up after a minute, so a
  // lost report fails the test instead of hanging it) and returns them all.
  std::vector<Report> WaitFor(std::size_t count) const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, std::chrono::minutes(1), [&] { return state_->reports.size() >= count; });
    return state_->reports;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Report> reports;  // Guarded by mu.
  };
  std::shared_ptr<State> state_;
};

}  // namespace zolt::safego::testing
