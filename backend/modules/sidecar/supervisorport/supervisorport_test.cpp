// The adapter over the real supervisor, with the engine stand-in where an
// engine has to run: status flattening and redaction, the endpoint with and
// without its token, and the facts of Info, Events, Instances and readiness.

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/modules/sidecar/supervisorport/supervisorport.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::supervisorport {
namespace {

using namespace std::chrono_literals;
using service::RegisteredSupervisorAdapters;
using testing::ClosedPort;
using testing::ScopedEnv;
using testsupport::TempHome;

// A status as one line, so a table row reads as what it expects.
std::string Text(const service::Status& s) {
  std::string text = fmt::format("kind={} pid={} since={} attempts={} reason={} cause={} exit={} self_heal={}", s.kind,
                                 s.pid, s.since.time_since_epoch().count(), s.attempts, s.reason, s.cause,
                                 s.exit_code ? std::to_string(*s.exit_code) : "none", s.self_heal);
  const service::Failure& f = s.failure;
  if (!f.code.empty() || !f.detail.empty() || !f.endpoint.empty() || !f.timeout.empty() || !f.diagnostic.empty() ||
      !f.listen_note.empty() || !f.log_tail.empty()) {
    text += fmt::format(" failure=[{}|{}|{}|{}|{}|{}|{}]", f.code, f.detail, f.endpoint, f.timeout, f.diagnostic,
                        f.listen_note, f.log_tail);
  }
  return text;
}

TEST(SidecarSupervisorPort, StatusConverterFlattensEveryVariantAndRedactsItsTexts) {
  InstallSupervisorAdapters();
  const WallTime since = WallTime{} + 42s;
  const long long since_ticks = since.time_since_epoch().count();
  const struct {
    const char* name;
    SidecarStatus status;
    std::string flat;
  } cases[] = {
      {"idle", StatusIdle{}, "kind=idle pid=0 since=0 attempts=0 reason= cause= exit=none self_heal=false"},
      {"starting", StatusStarting{.pid = 11},
       "kind=starting pid=11 since=0 attempts=0 reason= cause= exit=none self_heal=false"},
      {"running", StatusRunning{.pid = 12},
       "kind=running pid=12 since=0 attempts=0 reason= cause= exit=none self_heal=false"},
      {"adopted", StatusRunningAdopted{},
       "kind=running_adopted pid=0 since=0 attempts=0 reason= cause= exit=none self_heal=false"},
      {"boot shell", StatusBootShell{.pid = 13, .since = since},
       fmt::format("kind=boot_shell pid=13 since={} attempts=0 reason= cause= exit=none self_heal=false", since_ticks)},
      {"unresponsive", StatusUnresponsive{.pid = 14, .since = since},
       fmt::format("kind=unresponsive pid=14 since={} attempts=0 reason= cause= exit=none self_heal=false",
                   since_ticks)},
      {"backoff after the engine exited keeps its code",
       StatusBackoff{.attempts = 2, .reason = "exited", .cause = "exited", .exit_code = 3, .self_heal = true},
       "kind=backoff pid=0 since=0 attempts=2 reason=exited cause=exited exit=3 self_heal=true"},
      {"backoff for another cause drops the exit code",
       StatusBackoff{.attempts = 1, .reason = "never listened", .cause = "readiness_never_listened", .exit_code = 3},
       "kind=backoff pid=0 since=0 attempts=1 reason=never listened cause=readiness_never_listened exit=none "
       "self_heal=false"},
      {"backoff exited without a code", StatusBackoff{.attempts = 4, .cause = "exited"},
       "kind=backoff pid=0 since=0 attempts=4 reason= cause=exited exit=none self_heal=false"},
      {"backoff reason with a bearer token",
       StatusBackoff{.attempts = 1, .reason = "got 401 for Bearer abcdef0123456789", .cause = "exited"},
       "kind=backoff pid=0 since=0 attempts=1 reason=got 401 for Bearer [redacted] cause=exited exit=none "
       "self_heal=false"},
      {"gave up with every failure text",
       StatusGaveUp{.code = "readiness_timeout",
                    .detail = "d",
                    .endpoint = "http://127.0.0.1:1",
                    .timeout = "30s",
                    .diagnostic = "dial refused",
                    .listen_note = "never listened",
                    .log_tail = "line 1\nAuthorization: Bearer s3cr3t-t0ken\nline 3",
                    .reason = "never ready"},
       "kind=gave_up pid=0 since=0 attempts=0 reason=never ready cause= exit=none self_heal=false "
       "failure=[readiness_timeout|d|http://127.0.0.1:1|30s|dial refused|never listened|line 1\n"
       "Authorization: [redacted]\nline 3]"},
      {"gave up with a token in its reason", StatusGaveUp{.code = "spawn_failed", .reason = "key sk-ant-abcdefghijklmnopqrstuvwxyz0123"},
       "kind=gave_up pid=0 since=0 attempts=0 reason=key [redacted] cause= exit=none self_heal=false "
       "failure=[spawn_failed||||||]"},
      {"incompatible", StatusIncompatible{.reason = "no build signature"},
       "kind=incompatible pid=0 since=0 attempts=0 reason=no build signature cause= exit=none self_heal=false"},
      {"binary missing", StatusBinaryMissing{},
       "kind=binary_missing pid=0 since=0 attempts=0 reason= cause= exit=none self_heal=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(RegisteredSupervisorAdapters().status(&c.status)), c.flat);
  }
}

TEST(SidecarSupervisorPort, AbsentValuesGiveNoPortTheEmptyKindAndTheZeroEndpoint) {
  InstallSupervisorAdapters();
  const service::SupervisorAdapters& slots = RegisteredSupervisorAdapters();
  EXPECT_EQ(slots.port(nullptr), nullptr);
  EXPECT_EQ(slots.status(nullptr).kind, "");
  const service::Endpoint zero = slots.endpoint(nullptr);
  EXPECT_EQ(nlohmann::json(zero).dump(), R"({"http_base":"","token":null,"ws_url":""})");
}

// A supervisor on its own home and port, its engine the stand-in.
class SidecarSupervisorPortEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSupervisorAdapters();
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    port_ = ClosedPort();
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port_));
    supervisor_ = Supervisor::New(home_.agent_home());
    port_object_ = RegisteredSupervisorAdapters().port(supervisor_.get());
    ASSERT_NE(port_object_, nullptr);
  }
  void TearDown() override { supervisor_->Close(); }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  void Behave(std::string_view json) { home_.Write("standin-engine/behaviour.json", json); }

  // Starts the engine and blocks until the supervisor reports a status of type T.
  template <typename T>
  void StartAndWaitFor() {
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      bool reached = false;
    };
    // Shared with the notifier's task, which may run after this call returns.
    auto seen = std::make_shared<Seen>();
    supervisor_->SetStatusChangedNotifier([seen](const SidecarStatus& s) {
      if (!std::holds_alternative<T>(s)) return;
      const std::lock_guard lock(seen->mu);
      seen->reached = true;
      seen->cv.notify_all();
    });
    ASSERT_TRUE(supervisor_->Start().has_value());
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 60s, [&] { return seen->reached; }));
  }

  ScopedEnv env_;
  TempHome home_;
  int port_ = 0;
  std::unique_ptr<Supervisor> supervisor_;
  std::shared_ptr<service::Supervisor> port_object_;
};

TEST_F(SidecarSupervisorPortEngine, ServingEngineGivesItsTokenVersionInstanceAndReadiness) {
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(port_object_->WaitRunning(60s));
  service::Supervisor& port = *port_object_;
  const std::optional<std::string> token = TempHome::Read(home_.agent_home() / "gateway.token");
  ASSERT_TRUE(token.has_value());

  EXPECT_TRUE(port.Serving());
  const service::Status status = port.Status();
  EXPECT_EQ(status.kind, "running");
  EXPECT_GT(status.pid, 0);
  EXPECT_EQ(nlohmann::json(port.Endpoint()),
            nlohmann::json({{"http_base", Base()},
                            {"ws_url", fmt::format("ws://127.0.0.1:{}/ws", port_)},
                            {"token", *token},
                            {"cache_scope", fmt::format("sidecar:{}#1", Base())}}));
  // As the engine prints it; its fixed 3 s budget may run out on a heavily
  // loaded machine, and the supervisor's error is then passed on unchanged.
  auto version = port.BinaryVersion(ctx::Context::Background());
  if (version) {
    EXPECT_EQ(*version, "zolt-cli " ZOLT_ENGINE_VERSION);
  } else {
    EXPECT_NE(version.error().Text().find("context deadline exceeded"), std::string::npos) << version.error().Text();
  }

  const service::Readiness ready = port.ProbeReadiness();
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.endpoint, Base());
  EXPECT_EQ(ready.status_code, 200);
  EXPECT_EQ(ready.crate_name, "zolt-webui");
  EXPECT_EQ(ready.diagnostic, "");

  const std::vector<service::Instance> instances = port.Instances();
  ASSERT_FALSE(instances.empty());
  EXPECT_EQ(instances[0].agent_dir, home_.agent_home().string());
  EXPECT_EQ(instances[0].endpoint, Base());
  EXPECT_EQ(instances[0].pid, status.pid);
  EXPECT_GT(instances[0].started_at, 1700000000);
  EXPECT_EQ(instances[0].version, ZOLT_ENGINE_VERSION);
  EXPECT_TRUE(instances[0].owned_by_this_app);

  const service::Info info = port.Info();
  EXPECT_EQ(info.endpoint, Base());
  EXPECT_FALSE(info.auth_off);
  EXPECT_FALSE(info.port_redirected);
  EXPECT_FALSE(port.Collision().has_value());
  EXPECT_TRUE(port.GovernedRestartPending().empty());
}

TEST_F(SidecarSupervisorPortEngine, NotServingDropsTheTokenThatTheRegisteredResolverStillGives) {
  // The engine takes a minute to listen, so it stays starting; a token file
  // of an earlier engine is still there.
  Behave(R"({"listen_delay_ms": 60000})");
  home_.Write("gateway.token", "earlier-token\n");
  StartAndWaitFor<StatusStarting>();

  const std::string scope = fmt::format("sidecar:{}#0", Base());
  const nlohmann::json without_token = {{"http_base", Base()},
                                        {"ws_url", fmt::format("ws://127.0.0.1:{}/ws", port_)},
                                        {"token", nullptr},
                                        {"cache_scope", scope}};
  EXPECT_FALSE(port_object_->Serving());
  EXPECT_EQ(nlohmann::json(port_object_->Endpoint()), without_token);
  nlohmann::json with_token = without_token;
  with_token["token"] = "earlier-token";
  EXPECT_EQ(nlohmann::json(RegisteredSupervisorAdapters().endpoint(supervisor_.get())), with_token);
}

TEST_F(SidecarSupervisorPortEngine, AuthOffEngineIsReportedInInfo) {
  Behave(R"({"auth_off": true})");
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(port_object_->WaitRunning(60s));
  EXPECT_TRUE(port_object_->Info().auth_off);
  EXPECT_EQ(port_object_->Endpoint().token, std::optional<std::string>(""));
}

TEST_F(SidecarSupervisorPortEngine, IdleSupervisorReportsItsDefaultsAndCopiesTheLastSelfHeal) {
  home_.Write("recovery/self-heal.jsonl",
              R"({"at_ms": 1700000000123, "kind": "settings_restored", "file": "settings.json", "original": "x.bak"})"
              "\n");
  const service::Info info = port_object_->Info();
  EXPECT_EQ(info.endpoint, Base());
  EXPECT_EQ(port_object_->RawEndpoint(), Base());
  EXPECT_FALSE(info.auth_off);  // No endpoint file: a token is expected.
  EXPECT_FALSE(info.safe_boot);
  EXPECT_FALSE(info.heartbeat_degraded);
  EXPECT_EQ(info.last_probe_diagnostic, "");
  ASSERT_TRUE(info.last_self_heal.has_value());
  EXPECT_EQ(info.last_self_heal->at_ms, 1700000000123);
  EXPECT_EQ(info.last_self_heal->kind, "settings_restored");
  EXPECT_EQ(info.last_self_heal->file, "settings.json");
  EXPECT_EQ(info.last_self_heal->original, "x.bak");

  EXPECT_EQ(port_object_->Status().kind, "idle");
  EXPECT_EQ(port_object_->AgentDir(), home_.agent_home());
  auto version = port_object_->BinaryVersion(ctx::Context::Background());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, "");  // No executable in use yet.
}

TEST_F(SidecarSupervisorPortEngine, EventDetailsLeaveRedacted) {
  {
    Record& r = supervisor_->record();
    const std::lock_guard lock(r.mu);
    r.RecordEventLocked("transition", "retry with https://alice:pw@127.0.0.1:1 and Bearer abcdef0123456789");
  }
  port_object_->ClearSafeBoot();
  const std::vector<service::Event> events = port_object_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "transition");
  EXPECT_EQ(events[0].detail, "retry with https://[redacted]@127.0.0.1:1 and Bearer [redacted]");
  EXPECT_EQ(events[1].kind, "safe_boot_clear");
  EXPECT_NE(events[1].at, WallTime{});
}

}  // namespace
}  // namespace zolt::sidecar::supervisorport
