// The supervise loop before a spawn, with the engine stand-in: adopting the
// engine another desktop process launched, moving away from a stranger on the
// gateway port, and reclaiming a stale engine of ours.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/endpoint_file.h"
#include "backend/adapters/sidecar/health_probe.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/reap.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "backend/adapters/sidecar/tunables.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/child_process.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Eventually;
using testing::Launch;
using testing::ProcessAlive;
using testing::ReadLaunches;
using testing::ScopedEnv;
using testsupport::ChildProcess;
using testsupport::GonePid;
using testsupport::TempHome;
namespace fs = std::filesystem;

void Shorten(Tunables& t) {
  t.spawn_ready_timeout = 15s;
  t.spawn_ready_poll_interval = 40ms;
  t.adopt_poll_interval = 50ms;
  t.backoff = {10ms, 20ms, 40ms, 80ms, 160ms};
  t.spawn_wait_delay = 500ms;
  t.gateway_graceful_stop_timeout = 2s;
}

// Another desktop process: supervises an engine on the agent home in args[0]
// until its standard input ends, then closes its supervisor.
ZOLT_CHILD_ROUTINE(DesktopHoldingEngine) {
  auto supervisor = Supervisor::New(args.at(0));
  Shorten(supervisor->record().tunables);
  if (!supervisor->Start()) return 3;
  if (!supervisor->WaitForRunning(60s)) return 4;
  testsupport::AnnounceForTest("running");
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  supervisor->Close();
  return 0;
}

// A desktop process that starts supervising the agent home in args[0] when a
// byte arrives on its standard input (the barrier), prints "running" or
// "adopted" once the engine serves, and closes its supervisor when its
// standard input ends.
ZOLT_CHILD_ROUTINE(DesktopStartingAtTheBarrier) {
  auto supervisor = Supervisor::New(args.at(0));
  Shorten(supervisor->record().tunables);
  testsupport::AnnounceForTest("ready");
  char byte = 0;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return 5;
  if (!supervisor->Start()) return 3;
  if (!supervisor->WaitForRunning(60s)) return 4;
  const bool adopted = std::holds_alternative<StatusRunningAdopted>(supervisor->Status());
  std::printf("%s\n", adopted ? "adopted" : "running");
  std::fflush(stdout);
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  supervisor->Close();
  return 0;
}

// An engine that has taken its port but does not listen yet: binds a loopback
// port without listening, writes the port to the file named by args[0] and
// waits to be killed.
ZOLT_CHILD_ROUTINE(BindLoopbackPortOnly) {
  const sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::ofstream(args.at(0)) << ntohs(addr.sin_port);
  testsupport::AnnounceForTest("bound");
  testsupport::BlockUntilKilled();
}

// A connection that keeps one port of the shrunken ephemeral range taken.
sys::UniqueFd ConnectTo(int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// A stranger on the gateway port of the agent home in args[0], in a network
// namespace of its own where no loopback port is left to move to. Prints the
// give-up code, its reason and the number of port redirects. Exit 77 when this
// system does not allow the namespace or the port range to be set up.
ZOLT_CHILD_ROUTINE(StrangerWithNoFreeLoopbackPort) {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  {
    const sys::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &lo) != 0) return 77;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &lo) != 0) return 77;
  }
  testsupport::LoopbackServer stranger;
  stranger.AddRoute({.path = "/", .prefix = true, .reply = {.body = "hello from another program"}});
  if (!stranger.Start()) return 77;
  testsupport::LoopbackServer filler;
  if (!filler.Start()) return 77;
  // Eight ephemeral ports beside the two taken, each then held by a
  // connection to the filler: no port can be bound any more, while the probes
  // can still connect out through them (another destination each).
  const int top = std::max<int>(stranger.port(), filler.port());
  const int first = top + 8 <= 65535 ? top + 1 : std::min<int>(stranger.port(), filler.port()) - 8;
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << first << ' ' << first + 7;
    range.close();
    if (!range) return 77;
  }
  std::vector<sys::UniqueFd> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(ConnectTo(filler.port()));
    if (!held.back().valid()) return 77;
  }
  if (PickUnusedLoopbackPort()) return 77;

  ScopedEnv env;
  env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(stranger.port()));
  auto supervisor = Supervisor::New(args.at(0));
  Shorten(supervisor->record().tunables);
  if (!supervisor->Start()) return 3;
  if (supervisor->WaitForRunning(60s)) return 4;
  const SidecarStatus status = supervisor->Status();
  const auto* gave_up = std::get_if<StatusGaveUp>(&status);
  if (gave_up == nullptr) return 6;
  int redirects = 0;
  for (const SidecarEvent& e : supervisor->Events()) redirects += e.kind == "port_redirect" ? 1 : 0;
  std::printf("%s\n%s\n%d\n", gave_up->code.c_str(), gave_up->reason.c_str(), redirects);
  std::fflush(stdout);
  supervisor->Close();
  return 0;
}

class SidecarAdoption : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    UsePort(ClosedPort());
  }
  void TearDown() override {
    if (supervisor_) supervisor_->Close();
  }

  // The default gateway port of the supervisors made after this call.
  void UsePort(int port) {
    port_ = port;
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port));
  }
  std::string DefaultURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

  Supervisor& MakeSupervisor(SupervisorOps ops = DefaultSupervisorOps()) {
    return MakeSupervisor(home_, std::move(ops));
  }
  Supervisor& MakeSupervisor(const TempHome& home, SupervisorOps ops = DefaultSupervisorOps()) {
    supervisor_ = Supervisor::New(home.agent_home().string(), std::move(ops));
    Shorten(r().tunables);
    return *supervisor_;
  }
  Record& r() { return supervisor_->record(); }

  template <typename T>
  bool WaitForStatus(std::chrono::nanoseconds timeout = 60s) {
    std::unique_lock lock(r().mu);
    return r().cond.wait_for(lock, timeout, [&] { return std::holds_alternative<T>(r().status); });
  }
  SidecarStatus Status() {
    const std::lock_guard lock(r().mu);
    return r().status;
  }
  std::vector<std::string> EventDetails(std::string_view kind) {
    std::vector<std::string> out;
    for (const SidecarEvent& e : supervisor_->Events()) {
      if (e.kind == kind) out.push_back(e.detail);
    }
    return out;
  }
  std::vector<Launch> Launches(const TempHome& home) const {
    return ReadLaunches(home.agent_home() / "standin-engine" / "runs");
  }

  // Starts the stand-in by hand as an engine of `home` bound to `bind`, the
  // way a desktop would, and waits until `host` accepts on `port`.
  ChildProcess StartEngineByHand(const TempHome& home, const std::string& bind, std::string_view host, int port) {
    ScopedEnv engine_env;
    engine_env.Set("ZOLT_AGENT_DIR", home.agent_home().string());
    engine_env.Set("ZOLT_GATEWAY_BIND", bind);
    auto child = testsupport::SpawnProgram(ZOLT_ENGINE_STANDIN, {"gateway", "start", "--foreground"});
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(Eventually([&] { return TcpReachable(host, port, 200ms); })) << "engine never listened on " << bind;
    return std::move(*child);
  }

  ScopedEnv env_;
  TempHome home_;
  int port_ = 0;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SidecarAdoption, ASecondDesktopProcessAdoptsTheRunningEngine) {
  auto desktop = testsupport::SpawnChildRoutine("DesktopHoldingEngine", {home_.agent_home().string()},
                                                {.pipe_stdin = true});
  ASSERT_TRUE(desktop.has_value()) << desktop.error().Text();
  ASSERT_TRUE(desktop->WaitAnnouncement("running").has_value());
  const auto first = Launches(home_);
  ASSERT_EQ(first.size(), 1u);
  const pid_t engine = first[0].pid;

  // The launching desktop recorded the engine as its own.
  auto record = ReadSupervisorPidfile(home_.agent_home());
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(record->supervisor_pid, desktop->pid());
  EXPECT_EQ(record->child_pid, engine);
  EXPECT_EQ(record->port, port_);
  EXPECT_EQ(record->binary_digest, BinaryFileDigest(ZOLT_ENGINE_STANDIN).value());
  EXPECT_NE(record->child_start_token, 0u);

  MakeSupervisor();
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunningAdopted>()) << StatusEventLabel(Status());
  EXPECT_EQ(supervisor_->EndpointURL(), DefaultURL());
  EXPECT_FALSE(supervisor_->PortRedirected());
  EXPECT_EQ(supervisor_->BootEpoch(), 1u);
  EXPECT_EQ(Launches(home_).size(), 1u) << "a second engine was started";
  // Still adopted a few watch rounds later; the record still names the other desktop.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(std::holds_alternative<StatusRunningAdopted>(Status())) << StatusEventLabel(Status());
  EXPECT_EQ(ReadSupervisorPidfile(home_.agent_home())->supervisor_pid, desktop->pid());

  // The adopter does not stop an engine another live desktop owns.
  supervisor_->Close();
  EXPECT_TRUE(ProcessAlive(engine));

  desktop->CloseStdin();
  auto ended = desktop->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0) << ended->Text();
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(engine); }));
  EXPECT_FALSE(fs::exists(PidfilePath(home_.agent_home())));
}

TEST_F(SidecarAdoption, AStrangerOnTheGatewayPortMovesTheEngineToAFreePort) {
  testsupport::LoopbackServer stranger;
  stranger.AddRoute({.path = "/", .prefix = true, .reply = {.body = "hello from another program"}});
  ASSERT_TRUE(stranger.Start().has_value());
  UsePort(stranger.port());

  MakeSupervisor();
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>()) << StatusEventLabel(Status());
  const std::string url = supervisor_->EndpointURL();
  const int moved = testing::EndpointPort(url);
  EXPECT_NE(moved, port_);
  EXPECT_EQ(url, fmt::format("http://127.0.0.1:{}", moved));
  EXPECT_TRUE(supervisor_->PortRedirected());
  EXPECT_EQ(EventDetails("port_redirect"),
            std::vector<std::string>{fmt::format("stranger on {}; redirected to free port {}", DefaultURL(), moved)});

  // The engine was told exactly the new port and bound it.
  const auto launches = Launches(home_);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].HasEnv(fmt::format("ZOLT_GATEWAY_BIND=127.0.0.1:{}", moved)));
  const auto endpoint =
      nlohmann::json::parse(testing::ReadAll(home_.agent_home() / "gateway.endpoint.json"), nullptr, false);
  ASSERT_TRUE(endpoint.is_object());
  EXPECT_EQ(NormalizeDesktopGatewayURL(endpoint.value("http_base", "")), url);
  // The stranger was asked who it is, and kept its port.
  EXPECT_TRUE(stranger.WaitForRequests(1, 5s));
  EXPECT_EQ(stranger.requests().at(0).Path(), "/api/health");
}

TEST_F(SidecarAdoption, AStrangerWithNoFreeLoopbackPortToMoveToGivesUpWithoutALaunch) {
  auto child = testsupport::SpawnChildRoutine("StrangerWithNoFreeLoopbackPort", {home_.agent_home().string()},
                                              {.capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  const auto out = child->ReadStdout();
  const auto ended = child->Wait();
  ASSERT_TRUE(ended.has_value()) << ended.error().Text();
  if (ended->code == 77) GTEST_SKIP() << "no private network namespace with a shrunken port range here";
  ASSERT_EQ(ended->code, 0) << ended->Text();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, fmt::format("{}\n无法分配后台服务端口（系统未返回任何空闲 loopback 端口）。\n0\n", kFailurePortAllocFailed));
  EXPECT_FALSE(fs::exists(home_.agent_home() / "standin-engine" / "runs")) << "an engine was launched";
}

TEST_F(SidecarAdoption, AStaleRecordWhosePidWasReusedApprovesNeitherAdoptionNorDiscovery) {
  // A plain HTTP server on the recorded port...
  testsupport::LoopbackServer plain;
  plain.AddRoute({.path = "/", .prefix = true, .reply = {.body = "a plain HTTP server"}});
  ASSERT_TRUE(plain.Start().has_value());
  UsePort(plain.port());
  // ...and the recorded engine pid held by an unrelated process since.
  auto unrelated = testsupport::SpawnProgram("/bin/sleep", {"60"});
  ASSERT_TRUE(unrelated.has_value());
  const auto token = processliveness::StartToken(unrelated->pid());
  ASSERT_TRUE(token.has_value());
  const std::string digest = BinaryFileDigest(ZOLT_ENGINE_STANDIN).value();
  // What a desktop that is gone recorded for its engine when that pid was it,
  // and the endpoint file that engine left.
  const SupervisorPidfile record{.supervisor_pid = GonePid(),
                                 .child_pid = unrelated->pid(),
                                 .port = port_,
                                 .binary_digest = digest,
                                 .started_at = 1,
                                 .child_start_token = *token + 1};
  ASSERT_TRUE(WriteSupervisorPidfileRecord(home_.agent_home().string(), record).has_value());
  home_.Write("gateway.endpoint.json",
              nlohmann::json{{"schema_version", 1},
                             {"http_base", DefaultURL()},
                             {"pid", unrelated->pid()},
                             {"started_at", 1},
                             {"version", "1.1.0-beta.65"},
                             {"token_file", (home_.agent_home() / "gateway.token").string()}}
                  .dump());

  EXPECT_FALSE(ApprovedAdoptionRecord(home_.agent_home().string(), port_, digest).has_value());
  EXPECT_EQ(DiscoveredOwnEndpoint(home_.agent_home()), "");

  MakeSupervisor();
  const auto instances = supervisor_->GatewayInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].pid, unrelated->pid());
  EXPECT_FALSE(instances[0].owned_by_this_app);
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>()) << StatusEventLabel(Status());
  const int moved = testing::EndpointPort(supervisor_->EndpointURL());
  EXPECT_EQ(EventDetails("port_redirect"),
            std::vector<std::string>{fmt::format("stranger on {}; redirected to free port {}", DefaultURL(), moved)});
  for (const std::string& transition : EventDetails(std::string(kEventTransition))) {
    EXPECT_EQ(transition.find("running_adopted"), std::string::npos) << transition;
  }
  EXPECT_TRUE(ProcessAlive(unrelated->pid()));
}

TEST_F(SidecarAdoption, TwoDesktopsStartingTogetherEndWithOneEngineThatTheOtherAdopts) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const TempHome home;
    UsePort(ClosedPort());
    std::vector<ChildProcess> desktops;
    for (int i = 0; i < 2; ++i) {
      auto desktop = testsupport::SpawnChildRoutine("DesktopStartingAtTheBarrier", {home.agent_home().string()},
                                                    {.pipe_stdin = true, .capture_stdout = true});
      ASSERT_TRUE(desktop.has_value()) << desktop.error().Text();
      ASSERT_TRUE(desktop->WaitAnnouncement("ready").has_value());
      desktops.push_back(std::move(*desktop));
    }
    for (ChildProcess& desktop : desktops) ASSERT_TRUE(desktop.WriteStdin("g").has_value());

    std::vector<std::string> outcomes;
    pid_t running_desktop = 0;
    for (ChildProcess& desktop : desktops) {
      const auto line = desktop.ReadStdoutLine();
      ASSERT_TRUE(line.has_value()) << line.error().Text();
      outcomes.push_back(*line);
      if (*line == "running") running_desktop = desktop.pid();
    }
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"adopted", "running"}));

    std::vector<pid_t> alive;
    for (const Launch& launch : Launches(home)) {
      if (ProcessAlive(launch.pid)) alive.push_back(launch.pid);
    }
    ASSERT_EQ(alive.size(), 1u) << "engines alive on one agent home";
    const auto record = ReadSupervisorPidfile(home.agent_home());
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    EXPECT_EQ(record->supervisor_pid, running_desktop);
    EXPECT_EQ(record->child_pid, alive[0]);
    const auto endpoint = ReadGatewayEndpointFile(home.agent_home());
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->pid, alive[0]);
    EXPECT_EQ(NormalizeDesktopGatewayURL(endpoint->http_base), DefaultURL());

    // The adopter first, so the engine's owner is the last to go.
    std::stable_partition(desktops.begin(), desktops.end(),
                          [&](const ChildProcess& desktop) { return desktop.pid() != running_desktop; });
    for (ChildProcess& desktop : desktops) {
      desktop.CloseStdin();
      const auto ended = desktop.Wait();
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->code, 0) << ended->Text();
    }
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(alive[0]); }));
  }
}

TEST_F(SidecarAdoption, APortHeldByTheEngineAnotherLiveDesktopJustLaunchedIsWaitedForNotLeft) {
  const fs::path port_file = home_.root() / "engine-port";
  auto engine = testsupport::SpawnChildRoutine("BindLoopbackPortOnly", {port_file.string()});
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  ASSERT_TRUE(engine->WaitAnnouncement("bound").has_value());
  UsePort(std::stoi(testing::ReadAll(port_file)));
  auto desktop = testsupport::SpawnProgram("/bin/sleep", {"60"});
  ASSERT_TRUE(desktop.has_value());
  SupervisorPidfile record = NewSupervisorPidfileRecord(port_, engine->pid(), "");
  record.supervisor_pid = desktop->pid();
  ASSERT_TRUE(WriteSupervisorPidfileRecord(home_.agent_home().string(), record).has_value());

  applog::CaptureSink log;
  applog::SetSink(&log);
  MakeSupervisor();
  ASSERT_TRUE(supervisor_->Start().has_value());
  const bool waited = Eventually([&] { return log.All().find("waiting for it to answer") != std::string::npos; });
  applog::SetSink(&applog::StderrSink());
  ASSERT_TRUE(waited);
  EXPECT_TRUE(EventDetails("port_redirect").empty());
  EXPECT_TRUE(std::holds_alternative<StatusIdle>(Status())) << StatusEventLabel(Status());

  // Once that engine is gone, the port is taken as it is.
  ASSERT_TRUE(engine->Kill().has_value());
  ASSERT_TRUE(engine->Wait().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>()) << StatusEventLabel(Status());
  EXPECT_EQ(supervisor_->EndpointURL(), DefaultURL());
  EXPECT_TRUE(EventDetails("port_redirect").empty());
  const auto launches = Launches(home_);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].HasEnv(fmt::format("ZOLT_GATEWAY_BIND=127.0.0.1:{}", port_)));
}

TEST_F(SidecarAdoption, AnEngineOfOursReachableOnlyOnIPv6IsAStranger) {
  if (testsupport::LoopbackServer v6({.ipv6 = true}); !v6.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  TempHome other;
  other.Write("standin-engine/behaviour.json", R"({"ipv6_only": true})");
  const int port = ClosedPort();
  ChildProcess engine = StartEngineByHand(other, fmt::format("127.0.0.1:{}", port), "::1", port);
  ASSERT_FALSE(TcpReachable("127.0.0.1", port, 200ms));
  UsePort(port);

  MakeSupervisor();
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusRunning>()) << StatusEventLabel(Status());
  EXPECT_TRUE(supervisor_->PortRedirected());
  EXPECT_NE(testing::EndpointPort(supervisor_->EndpointURL()), port);
  ASSERT_EQ(EventDetails("port_redirect").size(), 1u);
  EXPECT_TRUE(EventDetails("port_redirect")[0].starts_with(fmt::format("stranger on {};", DefaultURL())));
  EXPECT_TRUE(ProcessAlive(engine.pid()));
}

TEST_F(SidecarAdoption, AStaleEngineOfOursIsReclaimedOnlyWhenItsDesktopIsGone) {
  struct Case {
    std::string name;
    bool desktop_alive;
  };
  for (const Case& c : {Case{"desktop gone: reclaimed", false}, Case{"desktop alive: left alone", true}}) {
    SCOPED_TRACE(c.name);
    const TempHome home;
    UsePort(ClosedPort());
    ChildProcess stale = StartEngineByHand(home, fmt::format("127.0.0.1:{}", port_), "127.0.0.1", port_);
    // Listening is not answering: on a loaded machine an engine that has not
    // answered yet is taken for a stranger, which is another case.
    ASSERT_TRUE(Eventually([&] {
      return ClassifyListenerBuild(DefaultURL(), ProbeBudget{.tcp = 5s, .http = 10s}).verdict == ListenerVerdict::kOurs;
    }));

    // The desktop that launched it: a live process, or one that has ended.
    auto desktop = testsupport::SpawnProgram("/bin/sleep", {"60"});
    ASSERT_TRUE(desktop.has_value());
    const pid_t desktop_pid = desktop->pid();
    if (!c.desktop_alive) {
      ASSERT_TRUE(desktop->Kill().has_value());
      ASSERT_TRUE(desktop->Wait().has_value());
    }
    // No digest: the record can never be adopted, only reclaimed.
    SupervisorPidfile record = NewSupervisorPidfileRecord(port_, stale.pid(), "");
    record.supervisor_pid = desktop_pid;
    ASSERT_NE(record.child_start_token, 0u);
    ASSERT_TRUE(WriteSupervisorPidfileRecord(home.agent_home().string(), record).has_value());

    MakeSupervisor(home);
    ASSERT_TRUE(supervisor_->Start().has_value());
    ASSERT_TRUE(WaitForStatus<StatusRunning>()) << StatusEventLabel(Status());
    if (c.desktop_alive) {
      EXPECT_TRUE(ProcessAlive(stale.pid()));
      EXPECT_TRUE(supervisor_->PortRedirected());
      EXPECT_TRUE(EventDetails("reclaim").empty());
      EXPECT_EQ(EventDetails("port_redirect").size(), 1u);
    } else {
      auto ended = stale.Wait(10s);
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->signal, SIGKILL);
      EXPECT_FALSE(supervisor_->PortRedirected());
      EXPECT_EQ(supervisor_->EndpointURL(), DefaultURL());
      EXPECT_EQ(EventDetails("reclaim"), std::vector<std::string>{fmt::format(
                                             "killed our own stale daemon on {}; respawning fresh", DefaultURL())});
      // The fresh engine's record replaced the stale one.
      auto now = ReadSupervisorPidfile(home.agent_home());
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->child_pid, std::get<StatusRunning>(Status()).pid);
    }
    supervisor_->Close();
    supervisor_.reset();
  }
}

TEST_F(SidecarAdoption, AnOwnedEngineThatCannotBeProvenOursBlocksTheLaunch) {
  ChildProcess stale = StartEngineByHand(home_, fmt::format("127.0.0.1:{}", port_), "127.0.0.1", port_);
  SupervisorOps ops = DefaultSupervisorOps();
  ops.record.reap_owned_daemon = [](const std::string&, int) { return ReapOutcome::kBlocked; };
  MakeSupervisor(std::move(ops));
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(WaitForStatus<StatusGaveUp>()) << StatusEventLabel(Status());
  const std::string reason = fmt::format(
      "owned gateway on {} has legacy or unverifiable process identity; fully quit the old gateway before retrying",
      DefaultURL());
  const auto gave_up = std::get<StatusGaveUp>(Status());
  EXPECT_EQ(gave_up.code, kFailureReclaimBlocked);
  EXPECT_EQ(gave_up.reason, reason);
  EXPECT_EQ(EventDetails("reclaim_blocked"), std::vector<std::string>{reason});
  EXPECT_TRUE(Launches(home_).size() == 1u) << "only the hand-started engine ran";
  EXPECT_TRUE(ProcessAlive(stale.pid()));
}

TEST_F(SidecarAdoption, AForeignGatewayOnThisAgentHomeIsReportedAndKilledOnlyOnRequest) {
  ChildProcess foreign = StartEngineByHand(home_, fmt::format("127.0.0.1:{}", port_), "127.0.0.1", port_);
  ASSERT_TRUE(Eventually([&] { return fs::exists(home_.agent_home() / "zolt-gateway.pid"); }));
  MakeSupervisor();
  ASSERT_TRUE(supervisor_->ResolveBinaryForCommand().has_value());

  const auto collision = supervisor_->DetectDataDirCollision();
  ASSERT_TRUE(collision.has_value());
  EXPECT_EQ(collision->pid, foreign.pid());
  EXPECT_TRUE(ProcessAlive(foreign.pid())) << "detection must not kill";

  // Same executable as this supervisor's engine: provably an engine of ours.
  EXPECT_TRUE(supervisor_->ResolveDataDirCollision());
  auto ended = foreign.Wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(fs::exists(home_.agent_home() / "zolt-gateway.pid"));
  EXPECT_EQ(EventDetails("reclaim"),
            std::vector<std::string>{
                "killed a foreign Zolt gateway sharing this data dir (session-crosstalk risk); pidfile cleared"});
  EXPECT_FALSE(supervisor_->DetectDataDirCollision().has_value());
}

}  // namespace
}  // namespace zolt::sidecar
