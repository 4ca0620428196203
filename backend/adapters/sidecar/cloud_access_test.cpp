// Cloud computer access against the real supervisor and the engine stand-in
// it spawns: the switches each spawn's environment carries, and the restarts
// a change of access causes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/private_channel_testing.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class CloudAccess : public testing::PrivateChannelTest {
 protected:
  void SetUp() override {
    PrivateChannelTest::SetUp();
    supervisor_->SetCloudComputerAccess([access = access_] { return access->load(); });
  }
  // The pids of the stand-ins spawned so far, oldest first.
  std::vector<int> Spawns() {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home_.agent_home() / "standin-engine" / "runs", ec)) {
      pids.push_back(std::stoi(entry.path().filename().string()));
    }
    std::ranges::sort(pids);
    return pids;
  }
  // The cloud switches in the launch environment of the stand-in `pid`.
  std::vector<std::string> Switches(int pid) {
    std::ifstream in(home_.agent_home() / "standin-engine" / "runs" / std::to_string(pid) / "launch.json");
    std::vector<std::string> out;
    const json launch = json::parse(in, nullptr, false);
    if (!launch.is_object()) return out;
    for (const std::string entry : launch.at("env")) {
      if (entry.starts_with("ZOLT_CLOUD_DESKTOP=") || entry.starts_with("ZOLT_CLOUD_WORKSTATION=")) {
        out.push_back(entry);
      }
    }
    std::ranges::sort(out);
    return out;
  }
  int RunningPid() {
    const SidecarStatus status = supervisor_->Status();
    const auto* running = std::get_if<StatusRunning>(&status);
    return running ? running->pid : 0;
  }
  bool Pending() {
    const std::lock_guard lock(supervisor_->record().mu);
    return supervisor_->record().cloud_computer_restart_pending;
  }
  std::size_t Logged(std::string_view text) {
    const auto writes = sink_.Writes();
    return std::ranges::count_if(writes, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  std::shared_ptr<std::atomic<bool>> access_ = std::make_shared<std::atomic<bool>>(false);
  const std::vector<std::string> kBoth = {"ZOLT_CLOUD_DESKTOP=1", "ZOLT_CLOUD_WORKSTATION=1"};
};

TEST_F(CloudAccess, AVerdictBeforeAnySpawnDoesNothing) {
  access_->store(true);
  EXPECT_FALSE(supervisor_->RearmCloudComputerAccess());
  ASSERT_GT(Run(), 0);
  // The first spawn simply records what it got; that is what is wanted.
  EXPECT_EQ(Switches(pid_), kBoth);
  EXPECT_FALSE(supervisor_->RearmCloudComputerAccess());
  EXPECT_EQ(Spawns().size(), 1u);
  EXPECT_EQ(Logged("cloud computer access changed"), 0u);
}

TEST_F(CloudAccess, AccessTurnedOnRestartsOnceWithTheTools) {
  ASSERT_GT(Run(), 0);
  const int first = pid_;
  EXPECT_TRUE(Switches(first).empty());
  EXPECT_FALSE(supervisor_->RearmCloudComputerAccess());  // Nothing changed.

  access_->store(true);
  EXPECT_TRUE(supervisor_->RearmCloudComputerAccess());
  ASSERT_TRUE(testing::Eventually([&] { return !Pending() && RunningPid() != 0 && RunningPid() != first; }, 60s));
  const std::vector<int> spawns = Spawns();
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_EQ(Switches(spawns.back()), kBoth);
  EXPECT_EQ(Logged("cloud computer access changed: restarting the daemon"), 1u);
  const auto writes = sink_.Writes();
  const auto changed = std::ranges::find_if(writes, [](const std::string& l) {
    return l.find("cloud computer access changed") != std::string::npos;
  });
  ASSERT_NE(changed, writes.end());
  const bool spawned_with_desktop = std::any_of(changed, writes.end(), [](const std::string& l) {
    return l.find("cloud computer tools at kernel spawn") != std::string::npos && l.find("desktop=true") != std::string::npos;
  });
  EXPECT_TRUE(spawned_with_desktop);
}

TEST_F(CloudAccess, FlipsWhileARestartIsPendingFoldIntoOneCheck) {
  ASSERT_GT(Run(), 0);
  const int first = pid_;
  access_->store(true);
  ASSERT_TRUE(supervisor_->RearmCloudComputerAccess());
  // Off and on again while the restart is under way: no second task.
  access_->store(false);
  EXPECT_FALSE(supervisor_->RearmCloudComputerAccess());
  access_->store(true);
  EXPECT_FALSE(supervisor_->RearmCloudComputerAccess());
  EXPECT_TRUE(Pending());

  ASSERT_TRUE(testing::Eventually([&] { return !Pending() && RunningPid() != 0 && RunningPid() != first; }, 60s));
  // Let the follow-up check run its course.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(testing::Eventually([&] { return !Pending() && RunningPid() != 0; }, 60s));
  const std::vector<int> spawns = Spawns();
  EXPECT_GE(spawns.size(), 2u);
  EXPECT_LE(spawns.size(), 3u);  // At most two restarts.
  EXPECT_EQ(Switches(spawns.back()), kBoth);
  EXPECT_EQ(Logged("cloud computer access changed: restarting the daemon"), spawns.size() - 1);
}

}  // namespace
}  // namespace zolt::sidecar
