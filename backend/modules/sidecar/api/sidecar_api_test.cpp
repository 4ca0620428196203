// The bound engine object as the page sees it: the JSON each member answers
// when called through the binding registry, over the real supervisor and the
// engine stand-in where an engine must run, and over a scripted port for the
// controls' failure paths.

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/contract/errors/panic.h"
#include "backend/modules/sidecar/api/page_testing.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"
#include "backend/modules/sidecar/supervisorport/supervisorport.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::api {
namespace {

using namespace std::chrono_literals;
using service::RegisteredSupervisorAdapters;
using sidecar::testing::ClosedPort;
using sidecar::testing::ScopedEnv;
using testsupport::TempHome;
using api::testing::Page;
using api::testing::PageAnswer;

// A supervisor on its own agent home and port whose engine is the stand-in.
struct Engine {
  Engine() {
    env.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env.Set("ZOLT_STANDIN_TEST", "1");
    env.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    port = ClosedPort();
    env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port));
    supervisor = Supervisor::New(home.agent_home());
  }
  ~Engine() { supervisor->Close(); }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port); }

  // Starts the engine and blocks until the supervisor reports a status that
  // `reached` accepts (false after a minute).
  bool StartAndWaitFor(std::function<bool(const SidecarStatus&)> reached) {
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      bool reached = false;
    };
    // Shared with the notifier's task, which may run after this call returns.
    auto seen = std::make_shared<Seen>();
    supervisor->SetStatusChangedNotifier([seen, reached](const SidecarStatus& s) {
      if (!reached(s)) return;
      const std::lock_guard lock(seen->mu);
      seen->reached = true;
      seen->cv.notify_all();
    });
    if (!supervisor->Start()) return false;
    std::unique_lock lock(seen->mu);
    return seen->cv.wait_for(lock, 60s, [&] { return seen->reached; });
  }

  ScopedEnv env;
  TempHome home;
  int port = 0;
  std::unique_ptr<Supervisor> supervisor;
};

template <typename T>
bool Is(const SidecarStatus& s) {
  return std::holds_alternative<T>(s);
}

TEST(SidecarAPIGatewayEndpoint, TokenOnlyWhileServingAndEmptyWithAuthenticationOff) {
  supervisorport::InstallSupervisorAdapters();
  const struct {
    const char* name;
    const char* behaviour;
    const char* stale_token;  // Left by an earlier engine; null: none.
    std::function<bool(const SidecarStatus&)> reached;
    // The token the page gets: "file" for the content of gateway.token.
    std::optional<std::string> token;
    int epoch;
  } cases[] = {
      {"running", "{}", nullptr, DaemonIsRunning, "file", 1},
      {"backoff: the engine exits with 1", R"({"exit_after_ms": 0, "exit_code": 1})", "stale-token\n",
       Is<StatusBackoff>, std::nullopt, 0},
      {"authentication off", R"({"auth_off": true})", nullptr, DaemonIsRunning, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    engine.home.Write("standin-engine/behaviour.json", c.behaviour);
    if (c.stale_token) engine.home.Write("gateway.token", c.stale_token);
    std::vector<std::string> phases;
    SidecarAPI api(RegisteredSupervisorAdapters().port(engine.supervisor.get()),
                   [&](std::string_view phase) { phases.emplace_back(phase); });
    Page page(api);
    ASSERT_TRUE(engine.StartAndWaitFor(c.reached));

    const PageAnswer answer = page.CallArgs("GatewayEndpoint");
    EXPECT_EQ(answer.error, "<none>");
    nlohmann::json token = nullptr;
    if (c.token == "file") {
      const std::optional<std::string> file = TempHome::Read(engine.home.agent_home() / "gateway.token");
      ASSERT_TRUE(file.has_value());
      ASSERT_FALSE(file->empty());
      token = *file;
    } else if (c.token) {
      token = *c.token;
    }
    EXPECT_EQ(answer.result.dump(),
              fmt::format(R"({{"cache_scope":"sidecar:{0}#{1}","http_base":"{0}","token":{2},"ws_url":"ws://127.0.0.1:{3}/ws"}})",
                          engine.Base(), c.epoch, token.dump(), engine.port));
    EXPECT_EQ(phases, (std::vector<std::string>{"endpoint_first_call", "endpoint_first_return"}));
  }
}

TEST(SidecarAPIEngine, RunningEngineStatusInstancesReadinessAndRestart) {
  supervisorport::InstallSupervisorAdapters();
  Engine engine;
  SidecarAPI api(RegisteredSupervisorAdapters().port(engine.supervisor.get()));
  Page page(api);
  ASSERT_TRUE(engine.StartAndWaitFor(DaemonIsRunning));
  const SidecarStatus running = engine.supervisor->Status();
  ASSERT_TRUE(Is<StatusRunning>(running));
  const int pid = std::get<StatusRunning>(running).pid;

  nlohmann::json status = page.CallArgs("SidecarStatus").result;
  // The engine's `--version` has a fixed 3 s budget, which a heavily loaded
  // machine can exhaust; the member is then left out, as for any failed probe.
  if (status.contains("binary_version")) {
    EXPECT_EQ(status["binary_version"], "zolt-cli " ZOLT_ENGINE_VERSION);
    status.erase("binary_version");
  }
  EXPECT_EQ(status.dump(),
            fmt::format(R"({{"bundled_version":"{}","kind":"running","pid":{}}})", CarriedEngineVersion(), pid));

  const nlohmann::json instances = page.CallArgs("SidecarInstances").result;
  ASSERT_TRUE(instances.is_array());
  ASSERT_FALSE(instances.empty());
  EXPECT_EQ(instances[0]["agent_dir"], engine.home.agent_home().string());
  EXPECT_EQ(instances[0]["endpoint"], engine.Base());
  EXPECT_EQ(instances[0]["pid"], pid);
  EXPECT_EQ(instances[0]["owned_by_this_app"], true);
  EXPECT_EQ(instances[0]["started_at_ms"].get<std::int64_t>() % 1000, 0);
  EXPECT_GT(instances[0]["started_at_ms"].get<std::int64_t>(), 1700000000000);

  EXPECT_EQ(page.CallArgs("SidecarProbeReadiness").result.dump(),
            fmt::format(R"({{"crate_name":"zolt-webui","diagnostic":"","endpoint":"{}","ok":true,"status_code":200}})",
                        engine.Base()));
  EXPECT_EQ(page.CallArgs("SidecarDataDirCollision").result.dump(), "null");

  const nlohmann::json info = page.CallArgs("SidecarInfo").result;
  EXPECT_EQ(info["agent_dir"], engine.home.agent_home().string());
  EXPECT_EQ(info["endpoint"], engine.Base());
  EXPECT_EQ(info["auth_off"], false);
  EXPECT_TRUE(info["gateway_secret_status"].is_object());

  const PageAnswer restarted = page.CallArgs("SidecarRestart");
  EXPECT_EQ(restarted.error, "<none>");
  EXPECT_NE(restarted.result["kind"], "");
  ASSERT_TRUE(engine.supervisor->WaitForRunning(60s));
  const SidecarStatus after = engine.supervisor->Status();
  ASSERT_TRUE(Is<StatusRunning>(after));
  EXPECT_NE(std::get<StatusRunning>(after).pid, pid);
}

TEST(SidecarAPIStatusDtoFor, EveryKindGivesThePageItsMembers) {
  supervisorport::InstallSupervisorAdapters();
  // An idle supervisor: no engine runs, so no version can be probed.
  TempHome home;
  ScopedEnv env;
  env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
  auto supervisor = Supervisor::New(home.agent_home());
  const clock::FakeClock clock(applog::FixedTimeForTest());
  const WallTime now = clock.Now();
  SidecarAPI api(RegisteredSupervisorAdapters().port(supervisor.get()), {}, clock);
  const std::string bundled = CarriedEngineVersion();
  ASSERT_FALSE(bundled.empty());

  const struct {
    const char* name;
    std::optional<SidecarStatus> status;
    std::string json;
  } cases[] = {
      {"no status value", std::nullopt, R"({"kind":"idle"})"},
      {"idle", StatusIdle{}, R"({"kind":"idle"})"},
      {"starting with pid 0 still writes it", StatusStarting{.pid = 0}, R"({"kind":"starting","pid":0})"},
      {"running without a version keeps the bundled one", StatusRunning{.pid = 7},
       fmt::format(R"({{"bundled_version":"{}","kind":"running","pid":7}})", bundled)},
      {"adopted has no pid", StatusRunningAdopted{},
       fmt::format(R"({{"bundled_version":"{}","kind":"running_adopted"}})", bundled)},
      {"boot shell since 90.9 s", StatusBootShell{.pid = 8, .since = now - 90900ms},
       R"({"kind":"boot_shell","pid":8,"waiting_secs":90})"},
      {"boot shell since the future", StatusBootShell{.pid = 8, .since = now + 1h},
       R"({"kind":"boot_shell","pid":8,"waiting_secs":0})"},
      {"unresponsive for 5 s", StatusUnresponsive{.pid = 9, .since = now - 5s},
       R"({"kind":"unresponsive","pid":9,"silent_secs":5})"},
      {"backoff without cause or exit code", StatusBackoff{.attempts = 0},
       R"({"attempts":0,"kind":"backoff","reason":""})"},
      {"backoff after the engine exited",
       StatusBackoff{.attempts = 2, .reason = "engine exited", .cause = "exited", .exit_code = 3, .self_heal = true},
       R"({"attempts":2,"backoff_cause":"exited","backoff_exit_code":3,"kind":"backoff","reason":"engine exited","self_heal":true})"},
      {"backoff for another cause drops the exit code",
       StatusBackoff{.attempts = 1, .reason = "r", .cause = "readiness_never_listened", .exit_code = 3},
       R"({"attempts":1,"backoff_cause":"readiness_never_listened","kind":"backoff","reason":"r"})"},
      {"gave up with only a log tail holding a bearer token",
       StatusGaveUp{.log_tail = "GET /api/health\nAuthorization: Bearer 0123456789abcdef0123\nexit 1"},
       R"({"kind":"gave_up","log_tail":"GET /api/health\nAuthorization: [redacted]\nexit 1","reason":""})"},
      {"gave up with every failure text",
       StatusGaveUp{.code = "readiness_timeout",
                    .detail = "d",
                    .endpoint = "http://127.0.0.1:1",
                    .timeout = "30s",
                    .diagnostic = "refused",
                    .listen_note = "never listened",
                    .log_tail = "tail",
                    .reason = "never ready"},
       R"({"failure_code":"readiness_timeout","failure_detail":"d","failure_diagnostic":"refused","failure_endpoint":"http://127.0.0.1:1","failure_listen_note":"never listened","failure_timeout":"30s","kind":"gave_up","log_tail":"tail","reason":"never ready"})"},
      {"incompatible with an empty reason", StatusIncompatible{}, R"({"kind":"incompatible","reason":""})"},
      {"binary missing", StatusBinaryMissing{}, R"({"kind":"binary_missing"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SidecarStatusDto dto = StatusDtoFor(api, c.status ? &*c.status : nullptr);
    EXPECT_EQ(nlohmann::json(dto).dump(), c.json);
  }

  // Without a registered converter every value reads as idle.
  service::RegisterSupervisorAdapters({});
  const SidecarStatus running = StatusRunning{.pid = 7};
  EXPECT_EQ(nlohmann::json(StatusDtoFor(api, &running)).dump(), R"({"kind":"idle"})");
}

// A port whose answers the test sets; it counts the controls it receives.
class ScriptedPort final : public service::Supervisor {
 public:
  std::filesystem::path AgentDir() const override { return agent_dir; }
  Result<std::string> BinaryVersion(const ctx::Context&) override { return version; }
  std::uint64_t BootEpoch() const override { return 0; }
  void ClearSafeBoot() override { ++safe_boot_clears; }
  std::optional<service::Collision> Collision() const override { return collision; }
  service::Endpoint Endpoint() const override { return {}; }
  std::vector<service::Event> Events() const override { return events; }
  std::vector<std::string> GovernedRestartPending() const override { return pending; }
  service::EgressGateway EgressStatus() const override { return egress; }
  Result<void> RestartEgressGateway() override {
    ++egress_restarts;
    egress = egress_after_restart;
    return egress_restart;
  }
  sidecar::egress::EgressDiagReport RecentEgressDecisions() const override { return decisions; }
  service::Info Info() const override { return info; }
  std::vector<service::Instance> Instances() const override { return instances; }
  service::Readiness ProbeReadiness() const override { return {}; }
  std::string RawEndpoint() const override { return {}; }
  void ResolveCollision() override { ++collisions_resolved; }
  Result<void> Restart() override {
    ++restarts;
    return restart;
  }
  bool SafeBootActive() const override { return safe_boot; }
  bool Serving() const override { return status.Serving(); }
  service::Status Status() const override {
    if (status_panics) throw Panic("status unreadable");
    return status;
  }
  bool WaitRunning(std::chrono::nanoseconds) const override { return false; }

  std::filesystem::path agent_dir;
  Result<std::string> version = std::string();
  std::optional<service::Collision> collision;
  std::vector<service::Event> events;
  std::vector<std::string> pending;
  service::Info info;
  std::vector<service::Instance> instances;
  Result<void> restart = Ok();
  bool safe_boot = false;
  service::Status status;
  bool status_panics = false;
  int safe_boot_clears = 0;
  int collisions_resolved = 0;
  int restarts = 0;
  service::EgressGateway egress;
  service::EgressGateway egress_after_restart;
  Result<void> egress_restart = Ok();
  int egress_restarts = 0;
  sidecar::egress::EgressDiagReport decisions;
};

TEST(SidecarAPIEgress, StatusRestartAndRecentDecisions) {
  SidecarAPI none(nullptr);
  EXPECT_EQ(nlohmann::json(none.EgressGatewayStatus()).dump(), R"({"degraded":false,"policy_active":false})");
  const auto unavailable = none.EgressGatewayRestart();
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Text(), "sidecar supervisor unavailable");
  EXPECT_EQ(nlohmann::json(none.EgressRecentDecisions()).dump(), R"({"available":false,"decisions":[]})");

  auto port = std::make_shared<ScriptedPort>();
  port->egress = {.policy_active = true, .degraded = true};
  port->egress_after_restart = {.policy_active = true, .degraded = false};
  port->decisions = {true, {{"a.test", "denied", "prompt_denied", "2026-01-02T03:04:05Z"}}};
  SidecarAPI api(port);
  EXPECT_EQ(nlohmann::json(api.EgressGatewayStatus()).dump(), R"({"degraded":true,"policy_active":true})");
  auto restarted = api.EgressGatewayRestart();
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(port->egress_restarts, 1);
  EXPECT_FALSE(restarted->degraded);
  port->egress_restart = Fail("engine restart failed");
  restarted = api.EgressGatewayRestart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().Text(), "engine restart failed");
  EXPECT_EQ(nlohmann::json(api.EgressRecentDecisions()).dump(),
            R"({"available":true,"decisions":[{"detail":"prompt_denied","domain":"a.test","recordedAt":"2026-01-02T03:04:05Z","verdict":"denied"}]})");
}

class SidecarAPIControls : public applog::CapturedLogTest {};

TEST_F(SidecarAPIControls, RetryFullBootClearsSafeBootEvenWhenTheRestartFails) {
  const struct {
    const char* name;
    Result<void> restart;
    std::string json;
    std::string error;
    std::string last_log;
  } cases[] = {
      {"restart fails", Fail("restart refused: old engine alive"), R"({"kind":""})",
       "restart refused: old engine alive",
       R"([be][error] sidecar_api: gateway restart failed err="restart refused: old engine alive")"},
      {"restart succeeds", Ok(),
       fmt::format(R"({{"bundled_version":"{}","kind":"running","pid":9,"safe_boot":true}})", CarriedEngineVersion()),
       "<none>",
       "[be][info] sidecar_api: gateway restarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_shared<ScriptedPort>();
    port->restart = c.restart;
    port->status = {.kind = "running", .pid = 9};
    port->safe_boot = true;
    SidecarAPI api(port);
    Page page(api);
    const std::size_t before = sink_.Writes().size();

    const PageAnswer answer = page.CallArgs("SidecarRetryFullBoot");
    EXPECT_EQ(answer.result.dump(), c.json);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(port->safe_boot_clears, 1);
    EXPECT_EQ(port->restarts, 1);
    const std::vector<std::string> writes = sink_.Writes();
    ASSERT_EQ(writes.size(), before + 3);
    EXPECT_NE(writes[before].find("[be][info] sidecar_api: full boot retry requested (退出安全模式)"),
              std::string::npos);
    EXPECT_NE(writes[before + 1].find("[be][info] sidecar_api: gateway restart requested (重启服务)"),
              std::string::npos);
    EXPECT_NE(writes[before + 2].find(c.last_log), std::string::npos) << writes[before + 2];
  }
}

TEST_F(SidecarAPIControls, ResolvingACollisionEvictsThenRestarts) {
  auto port = std::make_shared<ScriptedPort>();
  port->collision = service::Collision{.pid = 4321, .exe_path = "/opt/other/zolt-cli"};
  port->status = {.kind = "starting", .pid = 10};
  SidecarAPI api(port);
  Page page(api);
  EXPECT_EQ(page.CallArgs("SidecarDataDirCollision").result.dump(), R"({"exe_path":"/opt/other/zolt-cli","pid":4321})");

  const PageAnswer answer = page.CallArgs("SidecarResolveDataDirCollision");
  EXPECT_EQ(answer.error, "<none>");
  EXPECT_EQ(answer.result.dump(), R"({"kind":"starting","pid":10})");
  EXPECT_EQ(port->collisions_resolved, 1);
  EXPECT_EQ(port->restarts, 1);
  EXPECT_NE(sink_.All().find("[be][warn] sidecar_api: resolving gateway data-dir collision (evicting foreign "
                             "gateway, then restarting)"),
            std::string::npos);
}

TEST_F(SidecarAPIControls, APanicInTheFreshStatusLeavesTheRestartWithTheEmptyStatus) {
  auto port = std::make_shared<ScriptedPort>();
  port->status_panics = true;
  applog::SetPlainOutput(sink_);  // The guard reports a recovered panic as a plain line.
  SidecarAPI api(port);
  Page page(api);
  const PageAnswer answer = page.CallArgs("SidecarRestart");
  EXPECT_EQ(answer.result.dump(), R"({"kind":""})");
  EXPECT_EQ(answer.error, "<none>");
  EXPECT_EQ(port->restarts, 1);
  // The nested status call has a guard of its own, under its own label.
  EXPECT_NE(sink_.All().find("binding SidecarAPI.SidecarStatus recovered from panic: status unreadable"),
            std::string::npos)
      << sink_.All();
}

TEST_F(SidecarAPIControls, FailedVersionProbeCostsOnlyTheVersionAndOneWarning) {
  auto port = std::make_shared<ScriptedPort>();
  port->status = {.kind = "running_adopted"};
  port->version = Fail("version probe timed out");
  SidecarAPI api(port);
  Page page(api);
  EXPECT_EQ(page.CallArgs("SidecarStatus").result.dump(),
            fmt::format(R"({{"bundled_version":"{}","kind":"running_adopted"}})", CarriedEngineVersion()));
  EXPECT_NE(sink_.All().find(R"([be][warn] sidecar_api: binary version probe failed err="version probe timed out")"),
            std::string::npos)
      << sink_.All();
}

TEST(SidecarAPIReads, InstancesEventsInfoAndPendingAreCopiedForThePage) {
  auto port = std::make_shared<ScriptedPort>();
  TempHome home;
  port->agent_dir = home.agent_home();
  port->instances = {
      {.agent_dir = "/a", .endpoint = "http://127.0.0.1:1", .pid = 5, .started_at = 0, .version = "1.0", .owned_by_this_app = true},
      {.agent_dir = "/b", .endpoint = "http://127.0.0.1:2", .pid = 6, .started_at = 1700000000, .version = "", .owned_by_this_app = false},
  };
  port->events = {{.at = WallTime{} + 1234567us, .kind = "transition", .detail = "idle → starting (pid 5)"}};
  port->info = {.endpoint = "http://127.0.0.1:3",
                .port_redirected = true,
                .auth_off = true,
                .heartbeat_degraded = true,
                .safe_boot = true,
                .last_probe_diagnostic = "dial refused",
                .last_self_heal = service::SelfHeal{.at_ms = -5, .kind = "settings_reset", .file = "f", .original = "o"}};
  port->pending = {"proxy", "egress"};
  SidecarAPI api(port);
  Page page(api);

  EXPECT_EQ(page.CallArgs("SidecarInstances").result.dump(),
            R"([{"agent_dir":"/a","endpoint":"http://127.0.0.1:1","owned_by_this_app":true,"pid":5,"started_at_ms":0,"version":"1.0"},)"
            R"({"agent_dir":"/b","endpoint":"http://127.0.0.1:2","owned_by_this_app":false,"pid":6,"started_at_ms":1700000000000,"version":""}])");
  EXPECT_EQ(page.CallArgs("SidecarEvents").result.dump(),
            R"json([{"at_ms":1234,"detail":"idle → starting (pid 5)","kind":"transition"}])json");
  nlohmann::json info = page.CallArgs("SidecarInfo").result;
  EXPECT_EQ(info["gateway_secret_status"]["kind"], "missing");
  info.erase("gateway_secret_status");
  EXPECT_EQ(info.dump(), fmt::format(R"({{"agent_dir":"{}","auth_off":true,"endpoint":"http://127.0.0.1:3",)"
                                     R"("heartbeat_degraded":true,"last_probe_diagnostic":"dial refused",)"
                                     R"("last_self_heal":{{"at_ms":-5,"file":"f","kind":"settings_reset","original":"o"}},)"
                                     R"("port_redirected":true,"safe_boot":true}})",
                                     home.agent_home().string()));
  EXPECT_EQ(page.CallArgs("GovernedRestartPending").result.dump(), R"(["proxy","egress"])");
}

TEST(SidecarAPIReads, WithoutAPortReadsAreEmptyAndThePortMembersFailInternally) {
  SidecarAPI api(nullptr);
  Page page(api);
  const struct {
    const char* method;
    const char* json;
    bool fails;  // The guard's "failed internally" error, labelled "SidecarAPI.<method>".
  } cases[] = {
      {"GatewayEndpoint", R"({"http_base":"","token":null,"ws_url":""})", false},
      {"SidecarStatus", R"({"kind":""})", false},
      {"SidecarInfo", nullptr, false},  // Below.
      {"SidecarInstances", "[]", false},
      {"SidecarEvents", "[]", false},
      {"SidecarProbeReadiness", R"({"crate_name":"","diagnostic":"","endpoint":"","ok":false,"status_code":0})", false},
      {"SidecarDataDirCollision", "null", false},
      {"GovernedRestartPending", "[]", false},
      {"SidecarRestart", R"({"kind":""})", true},
      {"SidecarRetryFullBoot", R"({"kind":""})", true},
      {"SidecarResolveDataDirCollision", R"({"kind":""})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const PageAnswer answer = page.CallArgs(c.method);
    if (c.json) {
      EXPECT_EQ(answer.result.dump(), c.json);
    }
    if (c.fails) {
      EXPECT_TRUE(answer.error.starts_with(fmt::format("SidecarAPI.{} failed internally", c.method))) << answer.error;
    } else {
      EXPECT_EQ(answer.error, "<none>");
    }
  }
  // The empty record, its secret status the zero one.
  EXPECT_EQ(page.CallArgs("SidecarInfo").result.dump(),
            R"({"agent_dir":"","auth_off":false,"endpoint":"","gateway_secret_status":)" +
                nlohmann::json(gatewaysecret::GatewaySecretStatusDto{}).dump() +
                R"(,"heartbeat_degraded":false,"last_probe_diagnostic":"","port_redirected":false,"safe_boot":false})");
}

}  // namespace
}  // namespace zolt::sidecar::api
