// Start, Stop, Restart and Close: generations, proof of teardown, and the
// refusal to start a second engine while the first may live.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/engine_child.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::ScopedEnv;
using testsupport::ChildProcess;
using testsupport::GonePid;
using testsupport::TempHome;

// A child that listens on a loopback port of its own, writes the port to the
// file named by its argument and waits to be killed.
ZOLT_CHILD_ROUTINE(ListenOnLoopback) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 3;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::ofstream(args.at(0)) << ntohs(addr.sin_port);
  testsupport::AnnounceForTest("listening");
  testsupport::BlockUntilKilled();
}

struct Listener {
  ChildProcess child;
  int port = 0;
};

Listener StartListener(const TempHome& home) {
  const std::filesystem::path port_file = home.root() / fmt::format("port-{}", ::getpid());
  auto child = testsupport::SpawnChildRoutine("ListenOnLoopback", {port_file.string()});
  EXPECT_TRUE(child.has_value());
  EXPECT_TRUE(child->WaitAnnouncement("listening").has_value());
  return {std::move(*child), std::stoi(testing::ReadAll(port_file))};
}

void WritePidfile(const TempHome& home, std::int64_t child_pid, int port) {
  home.Write("desktop-supervisor.pid",
             fmt::format("{{\n  \"supervisor_pid\": 1,\n  \"child_pid\": {},\n  \"port\": {},\n  \"started_at\": 1\n}}",
                         child_pid, port));
}

// A fixture with a temporary home, an executable the supervisor can locate
// (the override variable, release integrity being off here), the engine port
// moved to `port` and the supervisor's waits shortened.
class SidecarLifecycle : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
  }

  // A supervisor whose endpoint is a loopback port nobody listens on.
  std::unique_ptr<Supervisor> NewSupervisor(SupervisorOps ops = DefaultSupervisorOps()) {
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
    auto s = Supervisor::New(home_.agent_home(), std::move(ops));
    s->record().tunables.supervise_exit_wait = 5s;
    s->record().tunables.gateway_graceful_stop_timeout = 2s;
    return s;
  }

  static std::optional<StatusGaveUp> GaveUp(const Supervisor& s) {
    const SidecarStatus status = s.Status();
    if (const auto* gave_up = std::get_if<StatusGaveUp>(&status)) return *gave_up;
    return std::nullopt;
  }

  static int Count(const std::vector<SidecarEvent>& events, std::string_view kind) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
  }

  ScopedEnv env_;
  TempHome home_;
};

TEST_F(SidecarLifecycle, RestartIsRefusedWhileTheRecordedEngineLivesOrItsPortAccepts) {
  const struct {
    const char* name;
    bool pid_alive;
    bool port_open;
  } cases[] = {
      {"process alive, port accepting", true, true},
      {"process gone, port accepting", false, true},
      {"process alive, port closed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScopedEnv env;
    Listener listener = StartListener(home);
    auto sleeper = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"sleep", "600000"});
    ASSERT_TRUE(sleeper.has_value());
    const int port = c.port_open ? listener.port : ClosedPort();
    const std::int64_t recorded_pid = c.pid_alive ? sleeper->pid() : GonePid();
    WritePidfile(home, recorded_pid, port);
    env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port));
    auto s = Supervisor::New(home.agent_home());

    auto restarted = s->Restart();
    ASSERT_FALSE(restarted.has_value());
    EXPECT_TRUE(errors::Is(restarted.error(), ErrRestartRefused));
    const std::optional<StatusGaveUp> gave_up = GaveUp(*s);
    ASSERT_TRUE(gave_up.has_value());
    EXPECT_EQ(gave_up->code, "teardown_blocked");
    EXPECT_EQ(gave_up->reason, ErrRestartRefused.Text());
    EXPECT_FALSE(s->WaitForRunning(60s));  // At once: supervision gave up.

    // Start refuses too, naming the reason, and launches nothing.
    auto started = s->Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(errors::Is(started.error(), ErrTeardownBlocked));
    EXPECT_EQ(started.error().Text(), ErrTeardownBlocked.Text() + ": " + ErrRestartRefused.Text());
    EXPECT_TRUE(s->BinaryPath().empty());

    // Once the recorded process and the listener are gone, the restart goes ahead.
    ASSERT_TRUE(listener.child.Kill().has_value());
    ASSERT_TRUE(listener.child.Wait().has_value());
    ASSERT_TRUE(sleeper->Kill().has_value());
    ASSERT_TRUE(sleeper->Wait().has_value());
    auto again = s->Restart();
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_TRUE(std::holds_alternative<StatusIdle>(s->Status()));
    EXPECT_EQ(s->BinaryPath(), ZOLT_ENGINE_STANDIN);
    EXPECT_TRUE(s->Start().has_value());  // Already supervising: nothing to refuse.
    EXPECT_EQ(Count(s->Events(), "restart"), 2);
    s->Close();
  }
  EXPECT_NE(sink_.All().find("restart teardown unverified but previous gateway is provably gone; respawning"),
            std::string::npos);
  EXPECT_NE(sink_.All().find("restart teardown could not be verified"), std::string::npos);
}

TEST_F(SidecarLifecycle, StartLaunchesOneGenerationAndStopEndsIt) {
  std::atomic<int> loops{0};
  SupervisorOps ops = DefaultSupervisorOps();
  ops.record.supervise_loop_for_test = [&](Record& r, std::uint64_t gen) {
    ++loops;
    std::unique_lock lock(r.mu);
    r.cond.wait(lock, [&] { return r.SupersededOrStoppedLocked(gen); });
  };
  auto s = NewSupervisor(std::move(ops));
  Record& r = s->record();
  ASSERT_TRUE(s->Start().has_value());
  ASSERT_TRUE(s->Start().has_value());
  EXPECT_EQ(s->BinaryPath(), ZOLT_ENGINE_STANDIN);
  s->Stop();
  EXPECT_EQ(loops.load(), 1);
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(s->Status()));
  {
    const std::lock_guard lock(r.mu);
    EXPECT_FALSE(r.supervisor_active);
    EXPECT_FALSE(r.gateway_teardown_pending);
  }
  s->Stop();
  EXPECT_EQ(Count(s->Events(), "stop"), 2);
  // A stopped supervisor starts a new generation.
  ASSERT_TRUE(s->Start().has_value());
  s->Close();
  EXPECT_EQ(loops.load(), 2);
}

TEST_F(SidecarLifecycle, StopBeforeStartProvesTheTeardownThroughThePidfile) {
  auto s = NewSupervisor();
  s->Stop();
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(s->Status()));
  const std::vector<SidecarEvent> events = s->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "stop");
  EXPECT_EQ(events[0].detail, "shutdown requested");
  EXPECT_TRUE(s->Start().has_value());
  s->Close();
}

TEST_F(SidecarLifecycle, StopThatCannotReapTheRecordedEngineLeavesTheTeardownPending) {
  auto sleeper = testsupport::SpawnProgram(testsupport::ChildProgramPath(), {"sleep", "600000"});
  ASSERT_TRUE(sleeper.has_value());
  WritePidfile(home_, sleeper->pid(), ClosedPort());
  auto s = NewSupervisor();
  s->Stop();
  const std::optional<StatusGaveUp> gave_up = GaveUp(*s);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(gave_up->code, "teardown_blocked");
  EXPECT_EQ(gave_up->reason, "gateway teardown did not prove the previous process tree and supervisor fully exited");
  EXPECT_TRUE(std::filesystem::exists(home_.agent_home() / "desktop-supervisor.pid"));
  {
    const std::lock_guard lock(s->record().mu);
    EXPECT_FALSE(s->record().apple_calendar_restart_recovery_pending);
  }
  auto started = s->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(errors::Is(started.error(), ErrTeardownBlocked));
}

TEST_F(SidecarLifecycle, StopKillsTheChildTreeAndKeepsARecordThatChanged) {
  auto s = NewSupervisor();
  Record& r = s->record();
  sysproc::Cmd cmd = sysproc::Command(testsupport::ChildProgramPath(), {"spawn-children", "2"});
  auto tree = sysproc::NewProcessTree(&cmd, {});
  ASSERT_TRUE(tree.has_value());
  ASSERT_TRUE(cmd.Start().has_value());
  ASSERT_TRUE((*tree)->Attach().has_value());
  auto handle = sysproc::OsProcessHandle(cmd);
  ASSERT_TRUE(handle.has_value());
  const SupervisorPidfile record{.supervisor_pid = ::getpid(), .child_pid = cmd.Pid(), .port = 9700, .started_at = 1};
  WritePidfile(home_, cmd.Pid(), 9700);
  {
    const std::lock_guard lock(r.mu);
    r.child = std::make_shared<SupervisedChild>(SupervisedChild{std::move(*handle)});
    r.child_tree = *tree;
    r.child_pidfile = record;
  }
  auto second = sysproc::OsProcessHandle(cmd);
  ASSERT_TRUE(second.has_value());

  s->Stop();
  EXPECT_TRUE(second->Exited());
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(s->Status()));
  // The on-disk record differs from the child's (supervisor pid), so it stays.
  EXPECT_TRUE(std::filesystem::exists(home_.agent_home() / "desktop-supervisor.pid"));
  {
    const std::lock_guard lock(r.mu);
    EXPECT_FALSE(r.gateway_teardown_pending);
    EXPECT_EQ(r.child, nullptr);
  }
  EXPECT_NE(sink_.All().find("Stop preserved a replacement or unreadable gateway ownership record"),
            std::string::npos);
  ASSERT_TRUE(cmd.Wait().has_value());
  (*tree)->Release();
}

TEST_F(SidecarLifecycle, StopRemovesThePidfileThatStillHoldsTheChildsRecord) {
  auto s = NewSupervisor();
  Record& r = s->record();
  sysproc::Cmd cmd = sysproc::Command(testsupport::ChildProgramPath(), {"sleep", "600000"});
  ASSERT_TRUE(cmd.Start().has_value());
  auto handle = sysproc::OsProcessHandle(cmd);
  ASSERT_TRUE(handle.has_value());
  WritePidfile(home_, cmd.Pid(), 9700);
  const SupervisorPidfile record{.supervisor_pid = 1, .child_pid = cmd.Pid(), .port = 9700, .started_at = 1};
  {
    const std::lock_guard lock(r.mu);
    r.child = std::make_shared<SupervisedChild>(SupervisedChild{std::move(*handle)});
    r.child_pidfile = record;
  }
  s->Stop();
  EXPECT_FALSE(std::filesystem::exists(home_.agent_home() / "desktop-supervisor.pid"));
  {
    const std::lock_guard lock(r.mu);
    EXPECT_FALSE(r.gateway_teardown_pending);
  }
  const auto status = cmd.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Success());
}

TEST_F(SidecarLifecycle, StopWhoseSuperviseTaskLingersLeavesTheTeardownPending) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first generation lingers until released; later ones end with their
  // generation.
  std::atomic<bool> first{true};
  SupervisorOps ops = DefaultSupervisorOps();
  ops.record.supervise_loop_for_test = [released, &first](Record& r, std::uint64_t gen) {
    if (first.exchange(false)) {
      released.wait();
      return;
    }
    std::unique_lock lock(r.mu);
    r.cond.wait(lock, [&] { return r.SupersededOrStoppedLocked(gen); });
  };
  auto s = NewSupervisor(std::move(ops));
  Record& r = s->record();
  r.tunables.supervise_exit_wait = 50ms;
  ASSERT_TRUE(s->Start().has_value());
  s->Stop();
  const std::optional<StatusGaveUp> gave_up = GaveUp(*s);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(gave_up->code, "teardown_blocked");
  EXPECT_EQ(gave_up->detail, "gateway teardown did not prove the previous process tree and supervisor fully exited");
  auto started = s->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(),
            ErrTeardownBlocked.Text() +
                ": gateway teardown did not prove the previous process tree and supervisor fully exited");
  release.set_value();
  // A restart whose teardown is proven clears the block and launches.
  r.tunables.supervise_exit_wait = 60s;
  ASSERT_TRUE(s->Restart().has_value());
  {
    const std::lock_guard lock(r.mu);
    EXPECT_FALSE(r.gateway_teardown_pending);
    EXPECT_TRUE(r.supervisor_active);
  }
  s->Close();
}

TEST_F(SidecarLifecycle, StartWithoutAnExecutableReportsItMissingAndTriesAgainNextTime) {
  const std::filesystem::path empty_path = home_.root() / "empty-bin";
  std::filesystem::create_directories(empty_path);
  env_.Set("ZOLT_CLI_BIN", std::nullopt);
  env_.Set("PATH", empty_path.string());
  auto s = NewSupervisor();
  auto started = s->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(),
            "no zolt-cli binary: expected embedded zolt-cli bytes in this build, ZOLT_CLI_BIN env var, or PATH lookup");
  EXPECT_TRUE(std::holds_alternative<StatusBinaryMissing>(s->Status()));
  EXPECT_FALSE(s->WaitForRunning(60s));
  {
    const std::lock_guard lock(s->record().mu);
    EXPECT_FALSE(s->record().supervisor_active);
  }
  // Restart reports the same, leaving the status idle.
  auto restarted = s->Restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(s->Status()));

  env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
  EXPECT_TRUE(s->Start().has_value());
  s->Close();
}

TEST_F(SidecarLifecycle, RestartIfAskedNotToChangesNothing) {
  auto s = NewSupervisor();
  auto restarted = s->RestartIf([] { return false; });
  ASSERT_TRUE(restarted.has_value());
  EXPECT_FALSE(*restarted);
  EXPECT_TRUE(s->Events().empty());

  std::promise<void> notified;
  s->SetRestartedNotifier([&] { notified.set_value(); });
  restarted = s->RestartIf([] { return true; });
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(*restarted);
  EXPECT_EQ(notified.get_future().wait_for(60s), std::future_status::ready);
  const std::vector<SidecarEvent> events = s->Events();
  ASSERT_EQ(Count(events, "restart"), 1);
  s->Close();
}

TEST_F(SidecarLifecycle, APanickingSuperviseLoopGivesUpOnlyForTheCurrentGeneration) {
  // The first generation's loop panics at once; the second one panics only
  // after its generation was stopped, which then changes nothing.
  std::promise<void> stopped;
  std::shared_future<void> stopped_future = stopped.get_future().share();
  std::atomic<int> loops{0};
  SupervisorOps ops = DefaultSupervisorOps();
  ops.record.supervise_loop_for_test = [stopped_future, &loops](Record&, std::uint64_t) {
    if (loops++ == 0) throw Panic(std::string("loop exploded"));
    stopped_future.wait();
    throw Panic(std::string("late"));
  };
  auto s = NewSupervisor(std::move(ops));
  Record& r = s->record();
  ASSERT_TRUE(s->Start().has_value());
  EXPECT_FALSE(s->WaitForRunning(60s));
  std::optional<StatusGaveUp> gave_up = GaveUp(*s);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(gave_up->code, "internal_panic");
  EXPECT_EQ(gave_up->reason, "internal supervisor error: loop exploded");
  EXPECT_NE(sink_.All().find("supervise loop panicked; degrading to gave-up instead of crashing the app"),
            std::string::npos);

  // A loop that panics after its generation was stopped changes nothing.
  r.tunables.supervise_exit_wait = 10ms;
  ASSERT_TRUE(s->Restart().has_value());
  s->Stop();
  std::optional<ctx::Cancelable> done;
  {
    const std::lock_guard lock(r.mu);
    done = r.supervise_done;
  }
  ASSERT_TRUE(done.has_value());
  stopped.set_value();
  ASSERT_TRUE(done->context.WaitFor(60s));  // The task has run its guard.
  gave_up = GaveUp(*s);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(gave_up->code, "teardown_blocked");
}

TEST_F(SidecarLifecycle, CloseEndsEverythingAndWakesAWaitingStart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SupervisorOps ops = DefaultSupervisorOps();
  ops.record.supervise_loop_for_test = [released](Record&, std::uint64_t) { released.wait(); };
  auto s = NewSupervisor(std::move(ops));
  Record& r = s->record();
  r.tunables.supervise_exit_wait = 60s;
  ASSERT_TRUE(s->Start().has_value());
  std::thread stopper([&] { s->Stop(); });
  {
    std::unique_lock lock(r.mu);
    r.cond.wait(lock, [&] { return r.stop_in_progress; });
  }
  auto start = std::async(std::launch::async, [&] { return s->Start(); });
  std::thread closer([&] { s->Close(); });
  const auto started = start.get();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(errors::Is(started.error(), ErrSupervisorClosed));
  release.set_value();
  stopper.join();
  closer.join();

  auto after = s->Start();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errors::Is(after.error(), ErrSupervisorClosed));
  auto restart = s->Restart();
  ASSERT_FALSE(restart.has_value());
  EXPECT_TRUE(errors::Is(restart.error(), ErrSupervisorClosed));
  auto version = s->BinaryVersion(ctx::Context::Background());
  ASSERT_FALSE(version.has_value());
  EXPECT_TRUE(errors::Is(version.error(), ErrSupervisorClosed));
}

}  // namespace
}  // namespace zolt::sidecar
