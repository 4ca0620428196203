// The engine's feature switches, hub, managed tools, caller identity,
// telemetry and online authorization, as the engine stand-in recorded its
// launch environment.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/contract/clock/clock.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/spawnenv/node_env.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "backend/adapters/sidecar/tunables.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sha256/sha256.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Launch;
using testing::ReadLaunches;
using testing::ScopedEnv;
using testsupport::TempHome;
namespace fs = std::filesystem;

// Digests instead of contents: a mismatch of two copies of a test binary
// must not print the binaries.
std::string DigestOf(const fs::path& path) {
  const std::optional<std::string> content = TempHome::Read(path);
  return content ? sha256::Sha256Hex(*content) : "absent";
}

std::optional<std::string> Get(const Launch& l, std::string_view name) {
  for (const std::string& e : l.env) {
    if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> PathDirs(const Launch& l) {
  std::vector<std::string> out;
  const std::string path = Get(l, "PATH").value_or("");
  std::size_t at = 0;
  for (;;) {
    const auto colon = path.find(':', at);
    out.push_back(path.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) return out;
    at = colon + 1;
  }
}

class SidecarFeatureEnv : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
    for (const char* name : {"ZOLT_SAFE_BOOT", "ZOLT_HUB_HEARTBEAT", "ZOLT_HUB_URL", "TOLLAN_HUB_URL", "RUST_BACKTRACE",
                             "ZOLT_ADMIN_BASE_URL", "ZOLT_MEMORY_EMBEDDER", "ZOLT_OTLP_ENDPOINT"}) {
      env_.Set(name, std::nullopt);
    }
    home_.Write("standin-engine/behaviour.json", "{}");
  }
  void TearDown() override {
    if (supervisor_) supervisor_->Close();
    spawnenv::SetManagedPolicyResolver({});
    spawnenv::SetManagedPolicyPeek({});
    CapturedLogTest::TearDown();
  }

  Supervisor& New(SupervisorOps ops = DefaultSupervisorOps()) {
    if (supervisor_) supervisor_->Close();
    supervisor_ = Supervisor::New(home_.agent_home(), std::move(ops));
    Tunables& t = supervisor_->record().tunables;
    t.spawn_ready_timeout = 20s;
    t.spawn_ready_poll_interval = 40ms;
    t.backoff = {10ms, 20ms, 40ms, 80ms, 160ms};
    t.gateway_graceful_stop_timeout = 2s;
    return *supervisor_;
  }
  std::vector<Launch> Launches() const { return ReadLaunches(home_.agent_home() / "standin-engine" / "runs"); }
  // Starts (or restarts) the engine and returns its recorded launch.
  Launch Run() {
    const std::size_t before = Launches().size();
    const bool running = DaemonIsRunning(supervisor_->Status());
    EXPECT_TRUE(running ? supervisor_->Restart().has_value() : supervisor_->Start().has_value());
    EXPECT_TRUE(testing::Eventually([&] { return Launches().size() > before; }, 60s));
    EXPECT_TRUE(supervisor_->WaitForRunning(60s));
    const auto launches = Launches();
    return launches.empty() ? Launch{} : launches.back();
  }
  void Govern(std::map<std::string, std::string> values) {
    auto answer = [values](std::string_view key) {
      const auto it = values.find(std::string(key));
      return it == values.end() ? spawnenv::PolicyAnswer{}
                                : spawnenv::PolicyAnswer{.value = it->second, .governed = true};
    };
    spawnenv::SetManagedPolicyResolver(answer);
    spawnenv::SetManagedPolicyPeek(answer);
  }

  ScopedEnv env_;
  TempHome home_;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SidecarFeatureEnv, TheSwitchTable) {
  env_.Set("playwright_mcp_x", "1");
  Govern({{"swarmBudgetMaxRunMinutes", "90"},
          {"memoryEmbedder", " OpenAI "},
          {"allowedAgentEngines", R"(["a"," a","b,c","*"])"}});
  New();
  supervisor_->SetDaemonTelemetryEnv("http://127.0.0.1:4318", "authorization=Bearer otlp-secret", "");
  Launch l = Run();
  for (const char* name : {"ZOLT_SWARM_RECURSIVE", "ZOLT_SWARM_CONTINUOUS", "ZOLT_SWARM_LAN", "ZOLT_SWARM_BUDGET"}) {
    EXPECT_EQ(Get(l, name), "0") << name;
  }
  EXPECT_EQ(Get(l, "ZOLT_STREAM_CUT_CONTINUATION"), "1");
  EXPECT_EQ(Get(l, "ZOLT_SWARM_COLLABORATION"), std::nullopt);
  EXPECT_EQ(Get(l, "ZOLT_SWARM_BUDGET_MAX_RUN_SECONDS"), "5400");
  EXPECT_EQ(Get(l, "ZOLT_MEMORY_EMBEDDER"), "openai");
  EXPECT_EQ(Get(l, "ZOLT_MEMORY_EMBEDDER_LOCK"), "openai");
  EXPECT_EQ(Get(l, "ZOLT_AGENT_ENGINES_ALLOWED"), "a");
  EXPECT_EQ(Get(l, "playwright_mcp_x"), std::nullopt);
  EXPECT_EQ(Get(l, "ZOLT_MCP_SESSION_SHARED_PROFILE_SERVERS"), "playwright");
  EXPECT_EQ(Get(l, "ZOLT_WIDGET_PREVIEW"), "1");
  EXPECT_EQ(Get(l, "ZOLT_PHASE_DETAIL"), "on");
  EXPECT_EQ(Get(l, "ZOLT_TRIGGERS_PATH"), (home_.agent_home() / "triggers.jsonl").string());
  EXPECT_EQ(Get(l, "WEXTORN_HOME"), (home_.agent_home() / "wextorn").string());
  EXPECT_EQ(Get(l, "RUST_BACKTRACE"), "1");
  EXPECT_EQ(Get(l, "ZOLT_OTLP_ENDPOINT"), "http://127.0.0.1:4318");
  EXPECT_EQ(Get(l, "ZOLT_OTLP_HEADERS"), "authorization=Bearer otlp-secret");
  EXPECT_EQ(Get(l, "ZOLT_OTLP_SAMPLE_RATIO"), std::nullopt);
  EXPECT_EQ(sink_.All().find("otlp-secret"), std::string::npos);

  Govern({{"allowedAgentEngines", R"(["*"])"}, {"chatLocalFileReadAllowed", "false"}});
  New().SetPreSwitch([](std::string_view name, bool fallback) {
    return name == "chat-local-file-read" || name == "image-relay" ? true : fallback;
  });
  l = Run();
  EXPECT_EQ(Get(l, "ZOLT_AGENT_ENGINES_ALLOWED"), "zolt");
  EXPECT_EQ(Get(l, "ZOLT_CHAT_LOCAL_FILE_READ"), std::nullopt);
  EXPECT_EQ(Get(l, "ZOLT_IMAGE_RELAY"), "1");
  EXPECT_EQ(Get(l, "ZOLT_MEMORY_EMBEDDER"), "hash");
  EXPECT_EQ(Get(l, "ZOLT_SWARM_BUDGET_MAX_RUN_SECONDS"), std::nullopt);
}

TEST_F(SidecarFeatureEnv, TheHub) {
  env_.Set("TOLLAN_HUB_URL", "https://staging.hub.example");
  New();
  supervisor_->SetTollanHubResolution({.value = "https://h/"});
  Launch l = Run();
  EXPECT_EQ(Get(l, "TOLLAN_HUB_URL"), "https://staging.hub.example");
  EXPECT_EQ(Get(l, "ZOLT_HUB_URL"), std::nullopt);
  EXPECT_EQ(supervisor_->InjectedHubURL(), "");

  env_.Set("TOLLAN_HUB_URL", std::nullopt);
  l = Run();
  EXPECT_EQ(Get(l, "ZOLT_HUB_URL"), "https://h");
  EXPECT_EQ(Get(l, "TOLLAN_HUB_URL"), "https://h");
  EXPECT_EQ(supervisor_->InjectedHubURL(), "https://h");
}

TEST_F(SidecarFeatureEnv, TheNodeRuntime) {
  // The program is taken to live in <root>/app; its parent's resources ship
  // the runtime.
  const noderuntime::testing::ShippedFromForTest shipped(home_.root() / "app");
  const fs::path runtime = home_.root() / "resources/weixin-bridge/runtime";
  noderuntime::testing::WriteRuntime(runtime);
  env_.Set("PATH", "/usr/bin:/bin");
  New();
  Launch l = Run();
  const fs::path bin = home_.agent_home() / "runtime" / "bin";
  const std::vector<std::string> dirs = PathDirs(l);
  const auto at = std::find(dirs.begin(), dirs.end(), bin.string());
  EXPECT_NE(at, dirs.end());
  EXPECT_GT(at - dirs.begin(), std::find(dirs.begin(), dirs.end(), "/bin") - dirs.begin());
  EXPECT_EQ(Get(l, "ZOLT_NODE_RUNTIME_EXE"), (runtime / "node").string());
  EXPECT_EQ(Get(l, "ZOLT_NODE_RUNTIME_NPM_CLI"), (runtime / "lib/node_modules/npm/bin/npm-cli.js").string());
  EXPECT_EQ(supervisor_->NodeRuntimeStatus(), (spawnenv::NodeRuntimeStatus{.code = "ready", .usable = true}));

  // A newer runtime is shipped, in the program's own resources, while the
  // engine runs.
  noderuntime::testing::WriteRuntime(home_.root() / "app/resources/weixin-bridge/runtime");
  EXPECT_EQ(supervisor_->NodeRuntimeStatus(),
            (spawnenv::NodeRuntimeStatus{.code = "restart_required", .recovery = "restart"}));

  // Without PATH, and with the Lark launcher blocked so that nothing adds
  // one, the shims cannot reach the engine.
  env_.Set("PATH", std::nullopt);
  fs::remove(home_.agent_home() / "runtime/lark-cli-launcher/lark-cli");
  home_.Write("runtime/lark-cli-launcher/lark-cli/blocker", "");
  l = Run();
  EXPECT_EQ(Get(l, "PATH"), std::nullopt);
  EXPECT_EQ(supervisor_->NodeRuntimeStatus(), (spawnenv::NodeRuntimeStatus{.code = "path_unavailable"}));

  supervisor_->Stop();
  EXPECT_EQ(supervisor_->NodeRuntimeStatus(), std::nullopt);
}

TEST_F(SidecarFeatureEnv, TheLarkLauncher) {
  env_.Set("PATH", "/usr/bin:/bin");
  New();
  Launch l = Run();
  const fs::path dir = home_.agent_home() / "runtime" / "lark-cli-launcher";
  EXPECT_EQ(PathDirs(l).front(), dir.string());
  EXPECT_EQ(Get(l, "LARKSUITE_CLI_CONFIG_DIR"), (home_.agent_home() / "plugins/lark-cli/config").string());
  EXPECT_EQ(DigestOf(dir / "lark-cli"), DigestOf(fs::read_symlink("/proc/self/exe")));

  // A launcher changed in place, even at the same size, is noticed at the
  // next spawn and put back.
  {
    std::fstream launcher(dir / "lark-cli", std::ios::in | std::ios::out | std::ios::binary);
    launcher.write("tampered", 8);
  }
  l = Run();
  EXPECT_EQ(DigestOf(dir / "lark-cli"), DigestOf(fs::read_symlink("/proc/self/exe")));

  // The launcher cannot be put in place: no PATH directory of the engine
  // holds a lark-cli.
  const fs::path tools = home_.root() / "tools";
  home_.Write((tools / "lark-cli").string(), "#!/bin/sh\n");
  fs::permissions(tools / "lark-cli", fs::perms::owner_all);
  fs::remove(dir / "lark-cli");
  home_.Write((dir / "lark-cli" / "blocker").string(), "");
  env_.Set("PATH", tools.string() + ":/usr/bin:/bin");
  l = Run();
  EXPECT_EQ(PathDirs(l),
            (std::vector<std::string>{"/usr/bin", "/bin", (home_.agent_home() / "ffmpeg" / "bin").string()}));
  for (const std::string& d : PathDirs(l)) EXPECT_FALSE(fs::is_regular_file(fs::path(d) / "lark-cli")) << d;
}

TEST_F(SidecarFeatureEnv, TheCallerIdentityIsAllOrNothing) {
  const std::vector<std::string> allow = {"http://127.0.0.1:7/mcp"};
  std::vector<std::string> fields;
  for (int i = 0; i < 33; ++i) fields.push_back(fmt::format("f{}", i));
  struct Case {
    std::string name;
    std::string audience;
    std::vector<std::string> fields;
    bool identity;
    bool context_fields;
  };
  const std::vector<Case> cases = {
      {"query", "http://127.0.0.1:7/mcp?a=1", {"trace"}, false, false},
      {"userinfo", "http://u@127.0.0.1:7/mcp", {"trace"}, false, false},
      {"non-loopback host", "http://example.com:7/mcp", {"trace"}, false, false},
      {"ftp", "ftp://127.0.0.1:7/mcp", {"trace"}, false, false},
      {"localhost in capitals", "http://LOCALHOST.:7/mcp", {"trace"}, true, true},
      {"33 context fields", "http://127.0.0.1:7/mcp", fields, true, false},
  };
  env_.Set("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET", "inherited");
  New();
  for (const Case& c : cases) {
    supervisor_->SetDesktopMcpCallerIdentity("caller-secret", c.audience, allow, c.fields);
    const Launch l = Run();
    EXPECT_EQ(Get(l, "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET"),
              c.identity ? std::optional<std::string>("caller-secret") : std::nullopt)
        << c.name;
    EXPECT_EQ(Get(l, "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE"),
              c.identity ? std::optional<std::string>(c.audience) : std::nullopt)
        << c.name;
    EXPECT_EQ(Get(l, "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_ALLOWLIST"),
              c.identity ? std::optional<std::string>(allow[0]) : std::nullopt)
        << c.name;
    EXPECT_EQ(Get(l, "ZOLT_DESKTOP_MCP_CALLER_CONTEXT_FIELDS"),
              c.context_fields ? std::optional<std::string>("trace") : std::nullopt)
        << c.name;
  }
  EXPECT_EQ(sink_.All().find("caller-secret"), std::string::npos);
}

TEST_F(SidecarFeatureEnv, RearmingOnlineAuthorizationRestartsTheEngineOnce) {
  New();
  supervisor_->SetOnlineAuthzAdminBaseURL("https://admin.one.example");
  Launch l = Run();
  EXPECT_EQ(Get(l, "ZOLT_ADMIN_BASE_URL"), "https://admin.one.example");
  const pid_t first = l.pid;

  EXPECT_TRUE(supervisor_->RearmOnlineAuthz("https://admin.two.example"));
  ASSERT_TRUE(testing::Eventually([&] { return Launches().size() == 2; }, 60s));
  ASSERT_TRUE(supervisor_->WaitForRunning(60s));
  l = Launches().back();
  EXPECT_NE(l.pid, first);
  EXPECT_EQ(Get(l, "ZOLT_ADMIN_BASE_URL"), "https://admin.two.example");
  // The debt was paid by the new generation.
  EXPECT_FALSE(supervisor_->RearmOnlineAuthz("https://admin.two.example"));

  // A change while stopped is kept for the next start.
  supervisor_->Stop();
  EXPECT_FALSE(supervisor_->RearmOnlineAuthz(""));
  l = Run();
  EXPECT_EQ(Get(l, "ZOLT_ADMIN_BASE_URL"), "");
}

TEST_F(SidecarFeatureEnv, ARestartFailingBeforeItsCommitIsRetriedFiveTimes) {
  SupervisorOps ops = DefaultSupervisorOps();
  std::atomic<int> attempts{0};
  ops.record.online_authz_restart = [&](Record&, const std::function<bool()>&, bool* committed) -> Result<void> {
    ++attempts;
    *committed = false;
    return Fail(std::string("port still held"));
  };
  New(std::move(ops));
  (void)Run();
  clock::FakeClock fake(clock::WallTime{});
  const auto origin = fake.Steady();
  std::vector<std::chrono::seconds> fired;  // When each retry ran, on the fake clock.
  {
    const std::lock_guard lock(supervisor_->record().mu);
    supervisor_->record().online_authz_retry_after = [&](std::chrono::nanoseconds delay, std::function<void()> action) {
      fake.Advance(delay);
      fired.push_back(std::chrono::duration_cast<std::chrono::seconds>(fake.Steady() - origin));
      action();
    };
  }
  EXPECT_TRUE(supervisor_->RearmOnlineAuthz("https://admin.example"));
  ASSERT_TRUE(testing::Eventually([&] { return testing::CountOf(sink_.All(), "daemon restart failed") == 6; }, 30s));
  EXPECT_EQ(attempts.load(), 6);
  // Retries waited 2, 4, 8, 16 and 32 s after each failure: the fake clock
  // reads their sum at each.
  EXPECT_EQ(fired, (std::vector<std::chrono::seconds>{2s, 6s, 14s, 30s, 62s}));
  EXPECT_EQ(testing::CountOf(sink_.All(), "daemon restart failed before its commit; retrying"), 5);
  for (int retry = 1; retry <= 5; ++retry) {
    EXPECT_NE(sink_.All().find(fmt::format("retry={}", retry)), std::string::npos) << retry;
  }
}

}  // namespace
}  // namespace zolt::sidecar
