#include "backend/adapters/execpath/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/sysproc_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::execpath {
namespace {

using sysproc::testing::ScopedEnv;
using testsupport::kChildWait;

// A flag one thread raises and another waits for, with a bound.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kChildWait, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

class ProbeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProbeClockForTest(&clock_);
    ResetProbesForTest();
  }
  void TearDown() override {
    SetProbeClockForTest(nullptr);
    SetProbeTimeoutForTest({});
    SetProbeWaitHookForTest({});
    ResetProbesForTest();
  }

  std::string Tool(const std::string& name, const std::string& body) {
    const auto path = home_.Write("bin/" + name, "#!/bin/sh\necho run >> \"$PROBE_COUNT\"\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path.string();
  }
  int Runs() const {
    const std::string text = testsupport::TempHome::Read(count_).value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  testsupport::TempHome home_;
  clock::FakeClock clock_{clock::WallTime{}};
  std::filesystem::path count_ = home_.root() / "count";
  ScopedEnv count_env_{"PROBE_COUNT", count_.string()};
  ScopedEnv path_{"PATH", (home_.agent_home() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(ProbeToolTest, AnswersWhetherTheToolRunsAndCachesTheAnswer) {
  const std::string good = Tool("goodtool", "exit 0");
  Tool("badtool", "exit 1");
  const Availability found = ProbeTool(ctx::Context::Background(), "goodtool");
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.path, good);
  const Availability failing = ProbeTool(ctx::Context::Background(), "badtool");
  EXPECT_FALSE(failing.installed);
  EXPECT_FALSE(failing.path.empty());
  const Availability missing = ProbeTool(ctx::Context::Background(), "no-such-tool");
  EXPECT_FALSE(missing.installed);
  EXPECT_TRUE(missing.path.empty());
  EXPECT_EQ(Runs(), 2);
  // Fresh answers start no process; an empty name starts none either.
  EXPECT_TRUE(ProbeTool(ctx::Context::Background(), "goodtool").installed);
  EXPECT_FALSE(ProbeTool(ctx::Context::Background(), "badtool").installed);
  EXPECT_FALSE(ProbeTool(ctx::Context::Background(), "").installed);
  EXPECT_EQ(Runs(), 2);
}

TEST_F(ProbeToolTest, SimultaneousCallersShareOneRun) {
  const auto started = home_.root() / "started";
  const auto gate = home_.root() / "gate";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ScopedEnv started_env("PROBE_STARTED", started.string());
  ScopedEnv gate_env("PROBE_GATE", gate.string());
  Tool("slowtool", "echo up > \"$PROBE_STARTED\"\ncat \"$PROBE_GATE\" > /dev/null\nexit 0");
  // Opened first without waiting, so the tool's write finds a reader.
  const int started_fd = ::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(started_fd, 0);

  Signal waiting;
  SetProbeWaitHookForTest([&](std::string_view name) {
    if (name == "slowtool") waiting.Raise();
  });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Availability> results;
  auto probe = [&] {
    Availability result = ProbeTool(ctx::Context::Background(), "slowtool");
    std::lock_guard lock(mu);
    results.push_back(result);
    cv.notify_all();
  };
  safego::Go("test-probe-first", probe);
  pollfd p{.fd = started_fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kChildWait.count())), 1) << "the first probe never ran the tool";
  safego::Go("test-probe-second", probe);
  ASSERT_TRUE(waiting.Wait()) << "the second caller did not wait for the first probe";
  // Lets the tool finish.
  const int gate_fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(gate_fd, 0);
  ::close(gate_fd);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kChildWait, [&] { return results.size() == 2; }));
    for (const Availability& result : results) EXPECT_TRUE(result.installed);
  }
  ::close(started_fd);
  EXPECT_EQ(Runs(), 1);
  EXPECT_TRUE(ProbeTool(ctx::Context::Background(), "slowtool").installed);
  EXPECT_EQ(Runs(), 1);
}

TEST_F(ProbeToolTest, AToolThatOutlivesTheLimitIsNotInstalledForThirtySeconds) {
  SetProbeTimeoutForTest(std::chrono::milliseconds(200));
  Tool("hangtool", "exec sleep 600");
  EXPECT_FALSE(ProbeTool(ctx::Context::Background(), "hangtool").installed);
  EXPECT_EQ(Runs(), 1);
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(ProbeTool(ctx::Context::Background(), "hangtool").installed);
  EXPECT_EQ(Runs(), 1);
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(ProbeTool(ctx::Context::Background(), "hangtool").installed);
  EXPECT_EQ(Runs(), 2);
}

}  // namespace
}  // namespace zolt::execpath
