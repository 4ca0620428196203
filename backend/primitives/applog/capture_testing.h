#pragma once
// Test-only: a sink that keeps what it receives, and a fixture that points the
// sink and plain output at it, fixes the clock and the time zone, and puts
// everything back afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/applog/level.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/applog/sink.h"
#include "testsupport/scoped_env.h"

namespace zolt::applog {

class CaptureSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    const std::lock_guard lock(mu_);
    writes_.emplace_back(line);
  }
  std::vector<std::string> Writes() const {
    const std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::string all;
    for (const std::string& write : Writes()) all += write;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// 2024-03-05 07:08:09.5 UTC; lines read "2024/03/05 07:08:09 ...".
inline std::chrono::system_clock::time_point FixedTimeForTest() {
  using namespace std::chrono;
  return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{500};
}

class CapturedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tz_.emplace("TZ", "UTC");
    ::tzset();
    SetClockForTest(&clock_);
    SetSink(&sink_);
    SetBackendThreshold(Level::kDebug);
  }
  void TearDown() override {
    SetBackendThreshold(Level::kInfo);
    SetPlainOutput(StderrSink());
    SetSink(&StderrSink());
    SetClockForTest(nullptr);
    tz_.reset();
    ::tzset();
  }

  clock::FakeClock clock_{FixedTimeForTest()};
  CaptureSink sink_;

 private:
  std::optional<testsupport::ScopedEnv> tz_;
};

}  // namespace zolt::applog
