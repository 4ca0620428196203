// The supervisor with the engine stand-in: spawn, readiness, the supervise
// loop's outcomes, safe boot, the engine log and the teardown of the whole
// process tree.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/engine_executable.h"
#include "backend/adapters/sidecar/engine_log.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/safe_boot.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "backend/adapters/sidecar/tunables.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Launch;
using testing::Eventually;
using testing::ProcessAlive;
using testing::ReadLaunches;
using testing::ScopedEnv;
using testsupport::TempHome;
namespace fs = std::filesystem;

class SidecarSpawn : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    port_ = ClosedPort();
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port_));
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    MakeSupervisor(DefaultSupervisorOps());
  }
  // A supervisor with `ops` and the shortened tunables of these tests.
  void MakeSupervisor(SupervisorOps ops) {
    supervisor_ = Supervisor::New(home_.agent_home().string(), std::move(ops));
    Tunables& t = r().tunables;
    t.spawn_ready_timeout = 3s;
    t.spawn_ready_poll_interval = 40ms;
    t.backoff = {10ms, 20ms, 40ms, 80ms, 160ms};
    t.round_min_duration = 300ms;
    t.spawn_wait_delay = 500ms;
    t.transient_forgive_window = 600ms;
    t.gateway_graceful_stop_timeout = 2s;
  }
  void TearDown() override { supervisor_->Close(); }

  Record& r() { return supervisor_->record(); }

  void Behave(std::string_view json) { home_.Write("standin-engine/behaviour.json", json); }

  // Waits (generously) for a status that `pred` accepts.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::nanoseconds timeout = 30s) {
    std::unique_lock lock(r().mu);
    return r().cond.wait_for(lock, timeout, [&] { return pred(r().status); });
  }
  template <typename T>
  bool WaitForStatus(std::chrono::nanoseconds timeout = 30s) {
    return WaitFor([](const SidecarStatus& s) { return std::holds_alternative<T>(s); }, timeout);
  }
  SidecarStatus Status() {
    const std::lock_guard lock(r().mu);
    return r().status;
  }
  // Waits for a running engine other than `pid`; its pid, or 0.
  int WaitForRunningOtherThan(int pid) {
    int running = 0;
    WaitFor([&](const SidecarStatus& s) {
      const auto* run = std::get_if<StatusRunning>(&s);
      running = run != nullptr && run->pid != pid ? run->pid : 0;
      return running != 0;
    });
    return running;
  }
  // A fresh supervisor on the same agent home, which loads its safe-boot file.
  void Reopen() {
    supervisor_->Close();
    SetUp();
  }
  SafeBootState SavedSafeBoot() const { return LoadSafeBootState(home_.agent_home().string()); }
  std::vector<std::string> TransitionsTo(std::string_view prefix) {
    std::vector<std::string> out;
    for (const SidecarEvent& e : supervisor_->Events()) {
      const std::size_t arrow = e.detail.find("→ ");
      if (e.kind == kEventTransition && arrow != std::string::npos &&
          std::string_view(e.detail).substr(arrow + std::string_view("→ ").size()).starts_with(prefix)) {
        out.push_back(e.detail);
      }
    }
    return out;
  }
  int EventCount(std::string_view kind) {
    int n = 0;
    for (const SidecarEvent& e : supervisor_->Events()) n += e.kind == kind ? 1 : 0;
    return n;
  }
  fs::path RunsDir() const { return home_.agent_home() / "standin-engine" / "runs"; }
  std::vector<Launch> Launches() const { return ReadLaunches(RunsDir()); }

  ScopedEnv env_;
  TempHome home_;
  int port_ = 0;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SidecarSpawn, BringsTheEngineToRunningWithItsCommandLineHomeAndLog) {
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>());
  const int pid = std::get<StatusRunning>(Status()).pid;
  EXPECT_EQ(supervisor_->BootEpoch(), 1u);

  const auto launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  const Launch& l = launches[0];
  EXPECT_EQ(l.pid, pid);
  EXPECT_EQ(l.argv, (std::vector<std::string>{ZOLT_ENGINE_STANDIN, "gateway", "start", "--foreground"}));
  EXPECT_EQ(fs::path(l.cwd), fs::path(std::getenv("HOME")));
  EXPECT_TRUE(l.HasEnv(fmt::format("ZOLT_GATEWAY_BIND=127.0.0.1:{}", port_)));
  EXPECT_TRUE(l.HasEnv(fmt::format("ZOLT_GATEWAY_URL=http://127.0.0.1:{}", port_)));
  EXPECT_TRUE(l.HasEnv("ZOLT_AGENT_DIR=" + home_.agent_home().string()));
  EXPECT_FALSE(l.HasEnv("ZOLT_SAFE_BOOT=1"));
  EXPECT_FALSE(l.HasEnv("ZOLT_HUB_HEARTBEAT=false"));

  const std::string marker = r().CurrentLogRunMarker();
  EXPECT_TRUE(marker.starts_with(kRunMarkerPrefix)) << marker;
  supervisor_->Stop();
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(r().CurrentLogRunMarker(), "");
  const std::string log = testing::ReadAll(home_.agent_home() / "logs" / "sidecar.log");
  EXPECT_NE(log.find("\n" + marker + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("zolt gateway: listening on"), std::string::npos) << log;
  EXPECT_LT(log.find(marker), log.find("zolt gateway: listening on"));
}

TEST_F(SidecarSpawn, StopLeavesNoProcessOfTheTreeIncludingAGrandchildHoldingTheOutput) {
  Behave(R"({"grandchild_ms": -1})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>());
  const int pid = std::get<StatusRunning>(Status()).pid;
  const fs::path grandchild_file = RunsDir() / std::to_string(pid) / "grandchild.pid";
  ASSERT_TRUE(fs::exists(grandchild_file));
  const pid_t grandchild = std::stoi(testing::ReadAll(grandchild_file));
  ASSERT_TRUE(ProcessAlive(grandchild));
  supervisor_->Stop();
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_FALSE(ProcessAlive(grandchild));
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(Status()));
}

TEST_F(SidecarSpawn, TheServingWatchRunsOnceForEveryNewGeneration) {
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>());

  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto wait_calls = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return calls >= n; });
  };
  // Already serving: the first call comes at once.
  ASSERT_TRUE(supervisor_->OnEachServing("test-serving", [&] {
    const std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  }));
  ASSERT_TRUE(wait_calls(1));

  ASSERT_TRUE(supervisor_->Restart().has_value());
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(supervisor_->BootEpoch(), 2u);
  // Liveness flapping keeps the generation: no further call.
  {
    std::unique_lock lock(r().mu);
    ASSERT_TRUE(r().cond.wait_for(lock, 30s, [&] { return std::holds_alternative<StatusRunning>(r().status); }));
    const int pid = std::get<StatusRunning>(r().status).pid;
    r().SetStatusLocked(StatusUnresponsive{.pid = pid, .since = {}});
    r().SetStatusLocked(StatusRunning{.pid = pid});
  }
  std::this_thread::sleep_for(200ms);
  const std::lock_guard lock(mu);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(supervisor_->OnEachServing("test-serving", nullptr));
}

TEST_F(SidecarSpawn, ProbeReadinessReportsWhatTheEndpointAnswered) {
  struct Case {
    std::string name;
    std::optional<testsupport::Reply> reply;  // None: nothing listens.
    bool ok;
    int status;
    std::string crate;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {"refused", std::nullopt, false, 0, "", "连接被拒绝（端口未被监听——进程尚未绑定或已退出）"},
      {"not found", testsupport::Reply{.status = 404}, false, 404, "", "已监听但 /api/health 返回 HTTP 404（非 200）"},
      {"answered", testsupport::Reply{.body = R"({"crate_name":"zolt-webui"})"}, true, 200, "zolt-webui", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackServer server;
    int port = ClosedPort();
    if (c.reply) {
      server.AddRoute({.method = "GET", .path = "/api/health", .reply = *c.reply});
      ASSERT_TRUE(server.Start().has_value());
      port = server.port();
    }
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port));
    const auto probed = Supervisor::New(home_.agent_home().string())->ProbeReadiness();
    EXPECT_EQ(probed.ok, c.ok);
    EXPECT_EQ(probed.endpoint, fmt::format("http://127.0.0.1:{}", port));
    EXPECT_EQ(probed.status_code, c.status);
    EXPECT_EQ(probed.crate_name, c.crate);
    EXPECT_EQ(probed.diagnostic, c.diagnostic);
  }
}

TEST_F(SidecarSpawn, ACleanExitIsRespawnedAtOnceWithNothingCounted) {
  Behave(R"({"exit_after_ms": 200, "exit_code": 0})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  {
    std::unique_lock lock(r().mu);
    ASSERT_TRUE(r().cond.wait_for(lock, 30s, [&] {
      int exits = 0;
      for (const auto& e : r().events.Snapshot()) exits += e.kind == "exit" ? 1 : 0;
      return exits >= 3;
    }));
    EXPECT_EQ(r().attempts, 0);
  }
  EXPECT_TRUE(TransitionsTo("backoff").empty());
  EXPECT_GE(Launches().size(), 3u);
}

struct FailureCase {
  std::string name;
  std::string behaviour;
  std::string code;
  bool at_once;             // One launch, no back-off, nothing counted for safe boot.
  std::string detail{};     // Part of the give-up detail, for the give-ups at once.
  std::string tail = "zolt gateway:";  // Part of the log tail.
};

TEST_F(SidecarSpawn, FailingEnginesBackOffThenGiveUpWithTheirCode) {
  const std::vector<FailureCase> cases = {
      {"exit 1", R"({"exit_after_ms": 0, "exit_code": 1})", "spawn_failed", false},
      {"boot failure marker", R"({"boot_failure_code": "gateway_token_unreadable", "exit_after_ms": 0, "exit_code": 1})",
       "gateway_token_unreadable", false},
      {"newer schema", R"({"schema_refusal": true, "exit_after_ms": 0, "exit_code": 1})", "data_newer_than_kernel",
       true, "newer than supported"},
      {"missing shared library", R"({"missing_library": "libzolt-runtime.so.3"})", "kernel_runtime_missing", true,
       "exit status 127", "error while loading shared libraries: libzolt-runtime.so.3"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor_->Close();
    fs::remove_all(RunsDir());
    fs::remove(home_.agent_home() / kSafeBootFile);
    supervisor_ = Supervisor::New(home_.agent_home().string());
    SetUp();
    // These engines end at once; a loaded machine may take seconds to start
    // one, which must not count as a readiness timeout.
    r().tunables.spawn_ready_timeout = 20s;
    Behave(c.behaviour);
    ASSERT_TRUE(supervisor_->Start().has_value());
    ASSERT_TRUE(WaitForStatus<StatusGaveUp>(90s));
    const auto gave_up = std::get<StatusGaveUp>(Status());
    EXPECT_EQ(gave_up.code, c.code);
    EXPECT_FALSE(gave_up.reason.empty());
    EXPECT_NE(gave_up.log_tail.find(c.tail), std::string::npos) << gave_up.log_tail;
    const auto backoffs = TransitionsTo("backoff");
    if (c.at_once) {
      EXPECT_TRUE(backoffs.empty());
      EXPECT_EQ(Launches().size(), 1u);
      EXPECT_NE(gave_up.detail.find(c.detail), std::string::npos) << gave_up.detail;
      EXPECT_EQ(SavedSafeBoot().consecutive_unhealthy, 0);
    } else {
      // Attempts climb one by one to the last back-off step.
      ASSERT_GE(backoffs.size(), 4u);
      for (int i = 0; i < 4; ++i) EXPECT_NE(backoffs[i].find(fmt::format("backoff #{}", i + 1)), std::string::npos);
      EXPECT_GE(Launches().size(), 5u);
    }
  }
}

TEST_F(SidecarSpawn, NeverListeningIsKilledThenSelfHealsWithTheHeartbeatOffThenGivesUp) {
  // Long enough for a sanitizer build of the stand-in to start and record its
  // launch on a loaded machine before the readiness kill.
  r().tunables.spawn_ready_timeout = 2s;
  Behave(R"({"never_listen": true})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusGaveUp>(60s));
  const auto gave_up = std::get<StatusGaveUp>(Status());
  EXPECT_EQ(gave_up.code, "readiness_timeout");
  EXPECT_EQ(gave_up.timeout, "2s");
  EXPECT_EQ(gave_up.listen_note, "never_listened");
  EXPECT_EQ(gave_up.diagnostic, "conn_refused");
  EXPECT_TRUE(supervisor_->HeartbeatDegraded());
  EXPECT_GE(EventCount("readiness_kill"), 10);

  // The self-heal status came once, and every spawn after it ran without the heartbeat.
  int self_heals = 0;
  for (const auto& e : supervisor_->Events()) {
    self_heals += e.kind == kEventTransition && e.detail.find("→ backoff #0: 已暂停 Tollan 网络心跳") != std::string::npos;
  }
  EXPECT_EQ(self_heals, 1);
  // A launch killed before the stand-in recorded it is missing here; the
  // supervisor's own count of readiness kills is checked above.
  const auto launches = Launches();
  ASSERT_GE(launches.size(), 2u);
  EXPECT_FALSE(launches.front().HasEnv("ZOLT_HUB_HEARTBEAT=false"));
  EXPECT_TRUE(launches.back().HasEnv("ZOLT_HUB_HEARTBEAT=false"));
  const std::string log = testing::ReadAll(home_.agent_home() / "logs" / "sidecar.log");
  EXPECT_NE(log.find("端口在整个就绪窗口内从未接受连接（进程未监听）"), std::string::npos);
}

TEST_F(SidecarSpawn, ABootShellPastTheBudgetHoldsBootShellThenRuns) {
  // The boot shell must outlast the readiness budget, and the budget must cover
  // a slow start of the stand-in on a loaded machine.
  r().tunables.spawn_ready_timeout = 3s;
  Behave(R"({"boot_shell_ms": 6000})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusBootShell>());
  const int pid = std::get<StatusBootShell>(Status()).pid;
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(WaitForStatus<StatusRunning>());
  EXPECT_EQ(std::get<StatusRunning>(Status()).pid, pid);
  EXPECT_EQ(EventCount("rest_api_wait"), 2);
  EXPECT_EQ(EventCount("readiness_kill"), 0);
}

TEST_F(SidecarSpawn, ANonJsonHealthAnswerIsIncompatibleAndTheChildLives) {
  Behave(R"({"health_non_json": true})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusIncompatible>());
  int pid = 0;
  {
    const std::lock_guard lock(r().mu);
    ASSERT_NE(r().child, nullptr);
    pid = r().child->pid();
  }
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_NE(std::get<StatusIncompatible>(Status()).reason.find("缺少 Web 接口"), std::string::npos);
  EXPECT_FALSE(supervisor_->WaitForRunning(100ms));
  EXPECT_EQ(Launches().size(), 1u);
}

TEST_F(SidecarSpawn, AnEngineKilledAfterServingComesBackOnItsPortUnlessAListenerHoldsIt) {
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>());
  const int first = std::get<StatusRunning>(Status()).pid;
  // It answered the readiness probes, closing each served connection first:
  // those linger on its port after it is killed.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const int second = WaitForRunningOtherThan(first);
  ASSERT_NE(second, 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", port_);
  EXPECT_EQ(supervisor_->EndpointURL(), url);
  EXPECT_FALSE(supervisor_->PortRedirected());
  EXPECT_EQ(EventCount("port_redirect"), 0);
  const auto launches = Launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_TRUE(launches[1].HasEnv(fmt::format("ZOLT_GATEWAY_BIND=127.0.0.1:{}", port_)));

  // A listener on the port that answers nothing (its one-place backlog is
  // full, so connections time out) still moves the engine away.
  supervisor_->Stop();
  sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  sys::UniqueFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(supervisor_->Start().has_value());
  const int third = WaitForRunningOtherThan(second);
  ASSERT_NE(third, 0);
  EXPECT_TRUE(supervisor_->PortRedirected());
  const int moved = testing::EndpointPort(supervisor_->EndpointURL());
  EXPECT_NE(moved, port_);
  std::vector<std::string> redirects;
  for (const SidecarEvent& e : supervisor_->Events()) {
    if (e.kind == "port_redirect") redirects.push_back(e.detail);
  }
  EXPECT_EQ(redirects, std::vector<std::string>{fmt::format(
                           "default port {} occupied but not answering; redirected to free port {}", url, moved)});
}

TEST_F(SidecarSpawn, SafeBootStateOfAnotherEngineVersionIsClearedByTheFirstSpawn) {
  PersistSafeBootState(home_.agent_home().string(), SafeBootState{.active = true,
                                                                  .consecutive_unhealthy = 4,
                                                                  .cli_version = "1.1.0-beta.40",
                                                                  .entered_at_ms = 5,
                                                                  .updated_at_ms = 5});
  Reopen();
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>());
  EXPECT_FALSE(Launches().at(0).HasEnv("ZOLT_SAFE_BOOT=1"));
  EXPECT_FALSE(supervisor_->SafeBootActive());
  const SafeBootState saved = SavedSafeBoot();
  EXPECT_GT(saved.updated_at_ms, 5);
  EXPECT_EQ(saved, SafeBootState{.updated_at_ms = saved.updated_at_ms});
}

TEST_F(SidecarSpawn, AStableRunZeroesTheSafeBootCountAndKeepsItSticky) {
  PersistSafeBootState(home_.agent_home().string(),
                       SafeBootState{.active = true,
                                     .consecutive_unhealthy = 3,
                                     .cli_version = std::string(kCarriedEngineVersion),
                                     .entered_at_ms = 5,
                                     .updated_at_ms = 5});
  Reopen();
  r().tunables.safe_boot_stable_period = 300ms;
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>());
  EXPECT_TRUE(Launches().at(0).HasEnv("ZOLT_SAFE_BOOT=1"));
  ASSERT_TRUE(Eventually([&] { return SavedSafeBoot().consecutive_unhealthy == 0; }));
  const SafeBootState saved = SavedSafeBoot();
  EXPECT_TRUE(saved.active);
  EXPECT_EQ(saved.entered_at_ms, 5);
  EXPECT_TRUE(supervisor_->SafeBootActive());

  // A failure after the stable period starts a new series: it counts 1, not
  // one more than the count it finds (set here, as the stable reset already
  // cleared it).
  const int pid = std::get<StatusRunning>(Status()).pid;
  {
    const std::lock_guard lock(r().mu);
    r().safe_boot.consecutive_unhealthy = 3;
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The count is written before the back-off, long before the next stable reset.
  {
    std::unique_lock lock(r().mu);
    ASSERT_TRUE(r().cond.wait_for(lock, 30s, [&] {
      const std::vector<SidecarEvent> events = r().events.Snapshot();
      return std::any_of(events.begin(), events.end(), [](const SidecarEvent& e) {
        return e.kind == kEventTransition && e.detail.find("→ backoff") != std::string::npos;
      });
    }));
  }
  EXPECT_EQ(SavedSafeBoot().consecutive_unhealthy, 1);
  EXPECT_TRUE(SavedSafeBoot().active);
}

TEST_F(SidecarSpawn, ARunPastTheHealthyRunResetStartsANewRound) {
  r().tunables.healthy_run_reset = 200ms;
  Behave(R"({"exit_after_ms": 1000, "exit_code": 1})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  {
    std::unique_lock lock(r().mu);
    ASSERT_TRUE(r().cond.wait_for(lock, 60s, [&] {
      const std::vector<SidecarEvent> events = r().events.Snapshot();
      return std::count_if(events.begin(), events.end(), [](const SidecarEvent& e) {
               return e.kind == kEventTransition && e.detail.find("→ backoff") != std::string::npos;
             }) >= 3;
    }));
  }
  supervisor_->Stop();
  const auto backoffs = TransitionsTo("backoff");
  ASSERT_GE(backoffs.size(), 3u);
  EXPECT_NE(backoffs[0].find("→ backoff #1:"), std::string::npos) << backoffs[0];
  EXPECT_NE(backoffs[1].find("→ backoff #1:"), std::string::npos) << backoffs[1];
  // Two unhealthy runs make the third spawn a safe-boot spawn, whose long run
  // does not reset the round.
  EXPECT_TRUE(Launches().at(2).HasEnv("ZOLT_SAFE_BOOT=1"));
  EXPECT_NE(backoffs[2].find("→ backoff #2:"), std::string::npos) << backoffs[2];
}

TEST_F(SidecarSpawn, TwoQuickKillsMakeSafeBootStickyUntilAFullBootRetryClearsIt) {
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  int pid = 0;
  for (int kill = 0; kill < 2; ++kill) {
    pid = WaitForRunningOtherThan(pid);
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  pid = WaitForRunningOtherThan(pid);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(Launches().size(), 3u);
  EXPECT_TRUE(Launches()[2].HasEnv("ZOLT_SAFE_BOOT=1"));
  EXPECT_TRUE(supervisor_->SafeBootActive());
  EXPECT_EQ(EventCount("safe_boot_rescued"), 1);
  ASSERT_TRUE(Eventually([&] { return SavedSafeBoot().active; }));

  supervisor_->ClearSafeBoot();
  const SafeBootState cleared = SavedSafeBoot();
  EXPECT_GT(cleared.updated_at_ms, 0);
  EXPECT_EQ(cleared, SafeBootState{.updated_at_ms = cleared.updated_at_ms});
  EXPECT_EQ(testing::ReadAll(home_.agent_home() / kSafeBootFile), EncodeSafeBootState(cleared));
  std::vector<std::string> clears;
  for (const SidecarEvent& e : supervisor_->Events()) {
    if (e.kind == "safe_boot_clear") clears.push_back(e.detail);
  }
  EXPECT_EQ(clears, std::vector<std::string>{"explicit full-boot retry requested; safe-boot state cleared"});
  // The running engine stays a safe-boot engine until the next spawn.
  EXPECT_TRUE(supervisor_->SafeBootActive());
  EXPECT_TRUE(std::holds_alternative<StatusRunning>(Status()));

  ASSERT_TRUE(supervisor_->Restart().has_value());
  ASSERT_NE(WaitForRunningOtherThan(pid), 0);
  EXPECT_FALSE(Launches().back().HasEnv("ZOLT_SAFE_BOOT=1"));
  EXPECT_FALSE(supervisor_->SafeBootActive());
}

TEST_F(SidecarSpawn, AfterTwoUnhealthyRunsTheNextSpawnIsASafeBoot) {
  Behave(R"({"exit_after_ms": 0, "exit_code": 1})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusGaveUp>());
  const auto launches = Launches();
  ASSERT_GE(launches.size(), 3u);
  EXPECT_FALSE(launches[0].HasEnv("ZOLT_SAFE_BOOT=1"));
  EXPECT_FALSE(launches[1].HasEnv("ZOLT_SAFE_BOOT=1"));
  for (std::size_t i = 2; i < launches.size(); ++i) EXPECT_TRUE(launches[i].HasEnv("ZOLT_SAFE_BOOT=1")) << i;
  const SafeBootState saved = LoadSafeBootState(home_.agent_home().string());
  EXPECT_FALSE(saved.active);
  EXPECT_EQ(saved.consecutive_unhealthy, static_cast<int>(launches.size()));
  EXPECT_EQ(saved.cli_version, kCarriedEngineVersion);
}

TEST_F(SidecarSpawn, ASafeBootEngineThatBecomesReadyMakesSafeBootSticky) {
  PersistSafeBootState(home_.agent_home().string(),
                       SafeBootState{.consecutive_unhealthy = 2, .cli_version = std::string(kCarriedEngineVersion)});
  supervisor_ = Supervisor::New(home_.agent_home().string());
  SetUp();
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>());
  EXPECT_TRUE(Launches().at(0).HasEnv("ZOLT_SAFE_BOOT=1"));
  EXPECT_EQ(EventCount("safe_boot_rescued"), 1);
  supervisor_->Stop();
  {
    const std::lock_guard lock(r().mu);
    EXPECT_TRUE(r().safe_boot.active);
    EXPECT_GT(r().safe_boot.entered_at_ms, 0);
  }
}

TEST_F(SidecarSpawn, AnEngineThatBecomesReadyMarksTheBootPhase) {
  std::promise<std::string> marked;
  supervisor_->SetPhaseMark([&marked, once = std::make_shared<std::once_flag>()](std::string_view phase) {
    std::call_once(*once, [&] { marked.set_value(std::string(phase)); });
  });
  Behave("{}");
  std::future<std::string> phase = marked.get_future();
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_EQ(phase.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(phase.get(), "sidecar_ready");
  EXPECT_TRUE(std::holds_alternative<StatusRunning>(Status()));
  supervisor_->Stop();
}

TEST_F(SidecarSpawn, ABinarySwappedBeforeTheSpawnIsForgivenForAWhileAndNeverStarted) {
  const fs::path copy = home_.root() / "zolt-cli";
  fs::copy_file(ZOLT_ENGINE_STANDIN, copy);
  SupervisorOps ops = DefaultSupervisorOps();
  ops.executable.locate_for_test = [copy](EngineExecutable& executable) -> Result<std::string> {
    executable.SetExpectedSpawnDigest(std::string(64, '0'));
    return copy.string();
  };
  MakeSupervisor(std::move(ops));
  Behave("{}");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusGaveUp>());
  const auto gave_up = std::get<StatusGaveUp>(Status());
  EXPECT_EQ(gave_up.code, "spawn_failed");
  EXPECT_NE(gave_up.detail.find("zolt-cli changed on disk before spawn: got "), std::string::npos) << gave_up.detail;
  // Forgiven failures back off without counting; counting starts once the window passed.
  const auto backoffs = TransitionsTo("backoff");
  ASSERT_FALSE(backoffs.empty());
  EXPECT_NE(backoffs.front().find("backoff #0"), std::string::npos) << backoffs.front();
  EXPECT_FALSE(fs::exists(RunsDir()));
}

// --- The engine log, pure parts ---

TEST(SidecarEngineLog, ReadLogSinceReturnsAtMostTheLast16KiBSinceTheOffset) {
  TempHome home;
  const fs::path path = home.Write("logs/sidecar.log", std::string(100, 'a') + std::string(20000, 'b'));
  EXPECT_EQ(ReadLogSince(path.string(), 100).size(), 16384u);
  EXPECT_EQ(ReadLogSince(path.string(), 20000), std::string(100, 'b'));
  EXPECT_EQ(ReadLogSince(path.string(), 20100), "");
  EXPECT_EQ(ReadLogSince(path.string(), 50000), "");
  EXPECT_EQ(ReadLogSince(path.string(), -1), "");
  EXPECT_EQ(ReadLastLines(home.Write("t.log", "1\n2\n3\n4\n").string(), 2), "3\n4");
}

TEST(SidecarEngineLog, UnwritableLogsDirectoryMovesTheLogToTheTemporaryDirectory) {
  TempHome home;
  ScopedEnv env;
  env.Set("TMPDIR", (home.root() / "tmp").string());
  home.Write("logs", "a file where the directory should be");
  const std::string agent = home.agent_home().string();
  const OpenedLog opened = OpenSidecarLogWithFallback(agent);
  ASSERT_NE(opened.writer, nullptr);
  EXPECT_EQ(opened.path,
            (home.root() / "tmp" / "zolt-logs" / Sha256Hex(agent).substr(0, 8) / "sidecar.log").string());

  env.Set("TMPDIR", (home.agent_home() / "logs").string());  // A file: nothing is writable.
  const OpenedLog none = OpenSidecarLogWithFallback(agent);
  EXPECT_EQ(none.writer, nullptr);
  EXPECT_EQ(none.path, "");
  EXPECT_FALSE(WriteLogRunMarker(nullptr).marker.empty());
}

TEST(SidecarEngineLog, TheNewestKnownSelfHealLineWinsAndTheEngineWinsATie) {
  TempHome home;
  home.Write("recovery/self-heal.jsonl",
             "{\"at_ms\":5,\"kind\":\"settings_reset\",\"file\":\"settings.json\",\"original\":\"o\"}\n"
             "{\"at_ms\":6,\"kind\":\"unknown_kind\",\"file\":\"x\",\"original\":\"y\"}\n"
             "{\"at_ms\":7,\"kind\":\"settings_rest");
  const auto kernel = ReadLastKernelSelfHeal(home.agent_home().string());
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(kernel->kind, "settings_reset");
  EXPECT_EQ(NewerSelfHeal(kernel, StartupSelfHeal{.at_ms = 5, .kind = "sidecar_log_moved"})->kind, "settings_reset");
  EXPECT_EQ(NewerSelfHeal(kernel, StartupSelfHeal{.at_ms = 6, .kind = "sidecar_log_moved"})->kind,
            "sidecar_log_moved");
  EXPECT_EQ(StartupSelfHealDiagnosticsText(StartupSelfHeal{
                .at_ms = 1741064767000, .kind = "settings_reset", .file = "f", .original = "o"}),
            "\n## Startup self-heal (last)\n\n- kind: settings_reset\n- file: f\n- original: o\n- at: "
            "2025-03-04T05:06:07Z\n");
}

// --- Safe boot, pure parts ---

TEST(SidecarSafeBoot, ReceptorSupportStartsAt1_1_0Beta20) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.1.0-beta.65", true}, {"1.1.0-beta.20", true}, {"1.1.0-beta.19", false}, {"1.0.9", false},
      {"v1.1.0", true},        {"1.1.1", true},         {"2.0.0", true},          {"1.1.0-rc.1", false},
      {"1.1.0-beta", false},   {"", false},             {"1.1", false},           {" 1.2.0 ", true},
  };
  for (const auto& [version, want] : cases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(SafeBootReceptorSupported(version), want);
  }
}

TEST(SidecarSafeBoot, TheFileRoundTripsAndAZeroRecordHasNoEnteredKey) {
  TempHome home;
  const std::string agent = home.agent_home().string();
  EXPECT_EQ(EncodeSafeBootState(SafeBootState{.updated_at_ms = 9}),
            "{\n  \"active\": false,\n  \"consecutive_unhealthy\": 0,\n  \"cli_version\": \"\",\n  \"app_version\": "
            "\"\",\n  \"updated_at_ms\": 9\n}");
  const SafeBootState state{.active = true,
                            .consecutive_unhealthy = 3,
                            .cli_version = "1.1.0-beta.65",
                            .app_version = "2.0",
                            .entered_at_ms = 4,
                            .updated_at_ms = 5};
  PersistSafeBootState(agent, state);
  EXPECT_EQ(LoadSafeBootState(agent), state);
  EXPECT_EQ(fs::status(home.agent_home() / kSafeBootFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  home.Write(std::string(kSafeBootFile), "{not json");
  EXPECT_EQ(LoadSafeBootState(agent), SafeBootState{});
}

}  // namespace
}  // namespace zolt::sidecar
