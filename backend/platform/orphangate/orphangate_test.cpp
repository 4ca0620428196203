#include "backend/platform/orphangate/orphangate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sysproc/procfs.h"
#include "testsupport/temp_home.h"

extern char** environ;

namespace zolt::orphangate {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kFakeImage = fs::path(ZOLT_FAKE_RUNTIME_PATH).filename().string();

// Starts the stand-in as a direct child of this test; returns its pid.
pid_t SpawnFake(const std::vector<std::string>& args, int stdout_fd = -1) {
  std::vector<std::string> all{ZOLT_FAKE_RUNTIME_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts a stand-in whose launching host has already exited, as a previous
// instance's browser would be; returns the left-behind process's pid.
pid_t SpawnOrphan(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  args.insert(args.begin(), "--fake-detach");
  const pid_t host = SpawnFake(args, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  Reap(host);
  return static_cast<pid_t>(std::stol(out));
}

bool Running(pid_t pid) {
  auto stat = sysproc::ReadProcStat(pid);
  return stat && !stat->Exited();
}

class OrphanGateTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    // After an instance exits its processes go to init; a subreaper here
    // would adopt the stand-ins instead and pass for their live host.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    profile_ = home_.root() / "profile";
    fs::create_directories(profile_);
  }
  void TearDown() override {
    for (pid_t pid : kill_) ::kill(pid, SIGKILL);
    CapturedLogTest::TearDown();
  }
  Options Short() const {
    return {.profile_dir = profile_, .runtime_image = kFakeImage, .budget = milliseconds(600), .poll = milliseconds(20)};
  }

  testsupport::TempHome home_;
  fs::path profile_;
  std::vector<pid_t> kill_;
};

TEST_F(OrphanGateTest, WaitsUntilTheLeftBehindRendererExits) {
  Options options = Short();
  options.budget = std::chrono::seconds(10);
  options.poll = milliseconds(250);
  const pid_t orphan = SpawnOrphan({"--type=renderer", "--user-data-dir=" + profile_.string(), "--fake-life-ms=1000"});
  kill_.push_back(orphan);
  Gate gate(options);
  ASSERT_TRUE(Running(orphan));
  gate.Await();
  EXPECT_FALSE(Running(orphan));
  const std::string log = sink_.All();
  EXPECT_NE(log.find("waiting for it to exit before creating the window"), std::string::npos) << log;
  EXPECT_NE(log.find("processes=" + std::to_string(orphan) + ":renderer"), std::string::npos) << log;
  EXPECT_NE(log.find("the previous WebView2 runtime exited; creating the window"), std::string::npos) << log;
  EXPECT_LT(gate.RemainingForTest(), options.budget);
  EXPECT_GT(gate.RemainingForTest(), milliseconds(0));
}

TEST_F(OrphanGateTest, SpendsTheBudgetOnARendererThatNeverExitsAndThenStopsLooking) {
  const pid_t orphan = SpawnOrphan({"--type=renderer", "--user-data-dir=" + profile_.string()});
  kill_.push_back(orphan);
  Gate gate(Short());
  gate.Await();
  ASSERT_TRUE(Running(orphan));
  EXPECT_LE(gate.RemainingForTest(), milliseconds(0));
  const std::string first = sink_.All();
  EXPECT_NE(first.find("[warn] webview2: the previous WebView2 runtime is still running after the wait budget; "
                       "creating the window anyway user_data_folder=" + profile_.string() + " processes=" +
                       std::to_string(orphan) + ":renderer waited_ms="),
            std::string::npos)
      << first;

  gate.Await();
  const std::string second = sink_.All().substr(first.size());
  EXPECT_EQ(second,
            "2024/03/05 07:08:09 [be][info] webview2: this launch has spent its WebView2 wait budget; creating the "
            "window without checking again budget_ms=600\n");
}

TEST_F(OrphanGateTest, DoesNotWaitForProcessesThatAreNotLeftBehindOnThisProfile) {
  const fs::path other = home_.root() / "profile-other";
  struct Case {
    const char* name;
    bool orphaned;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"live launching host", false, {"--type=renderer", "--user-data-dir=" + profile_.string()}},
      {"another profile", true, {"--type=renderer", "--user-data-dir=" + other.string()}},
      {"no profile switch", true, {"--type=renderer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = c.orphaned ? SpawnOrphan(c.args) : SpawnFake(c.args);
    kill_.push_back(pid);
    ASSERT_TRUE(Running(pid));
    const std::size_t before = sink_.All().size();
    Gate gate(Short());
    gate.Await();
    EXPECT_EQ(gate.RemainingForTest(), milliseconds(600));
    EXPECT_EQ(sink_.All().substr(before), "");
    ::kill(pid, SIGKILL);
    if (!c.orphaned) Reap(pid);
  }
}

TEST(OrphanGateWithin, MatchesTheFolderAndWhatLiesBelowIt) {
  struct Case {
    const char* dir;
    const char* folder;
    bool within;
  };
  const Case cases[] = {
      {"/h/profile", "/h/profile", true},  {"/h/profile/", "/h/profile", true},
      {"/h/profile", "/h/profile/", true}, {"/h/profile/Default", "/h/profile", true},
      {"/h/profile2", "/h/profile", false}, {"/h/profile-other/x", "/h/profile", false},
      {"/h", "/h/profile", false},         {"/h/profile", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Within(c.dir, c.folder), c.within) << c.dir << " in " << c.folder;
}

std::vector<std::string> Lines(std::uint32_t pid) {
  switch (pid) {
    case 10: return {"chromium", "--user-data-dir=\"/h/profile/\""};
    case 11: return {"chromium", "--type=zygote", "--user-data-dir=/h/profile"};
    case 12: return {"chromium", "--type=renderer", "--user-data-dir=/h/profile"};
    case 20: return {"chromium", "--type=renderer", "--user-data-dir=/h/profile"};
    case 30: return {"chromium", "--type=gpu-process", "--user-data-dir=/h/profile"};
    default: return {};
  }
}

TEST(OrphanGateOrphans, FollowsTheBrowserChainToItsLaunchingHost) {
  const std::vector<ProcessRow> table = {
      // A browser adopted by init, its zygote and renderer.
      {12, 11, 300, false, "chromium"},
      {10, 1, 100, false, "chromium"},
      {11, 10, 200, false, "chromium"},
      // A renderer whose parent pid now belongs to a newer process.
      {20, 21, 100, false, "chromium"},
      {21, 5, 900, false, "bash"},
      // A browser whose host still runs.
      {30, 31, 500, false, "chromium"},
      {31, 5, 400, false, "zolt"},
      {5, 1, 10, false, "systemd"},
  };
  const std::vector<RuntimeProcess> got = Orphans("chromium", "/h/profile", table, &Lines);
  std::vector<std::string> described;
  for (const RuntimeProcess& p : got) described.push_back(std::to_string(p.pid) + ":" + p.kind);
  EXPECT_EQ(described, (std::vector<std::string>{"10:browser", "11:zygote", "12:renderer", "20:renderer"}));
}

}  // namespace
}  // namespace zolt::orphangate
