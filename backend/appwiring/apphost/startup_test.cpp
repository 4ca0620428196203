// The shell's start-up hook over a real event hub: the app's page events, the
// marks, and the engine stack started on a real supervisor whose engine is
// the stand-in.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/app_testing.h"
#include "backend/appwiring/apphost/shell_testing.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/primitives/applog/capture_testing.h"
#include "shell/events/events.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::apphost {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempHome;

constexpr auto kWait = 1min;

using Shell = ShellForTest;

// The phase names in the captured log, in order.
std::vector<std::string> PhaseNames(const std::string& log) {
  std::vector<std::string> names;
  constexpr std::string_view kPhase = "phase name=";
  for (std::size_t at = log.find(kPhase); at != std::string::npos; at = log.find(kPhase, at)) {
    at += kPhase.size();
    names.push_back(log.substr(at, log.find(' ', at) - at));
  }
  return names;
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const std::vector<std::string> kStackMarks = {
    "boot_sidecar_notifiers_wired", "boot_legacy_daemon_booted_out", "boot_code_runs_swept",
    "boot_lark_routing_repaired",   "boot_code_events_repaired",     "boot_routines_migrated",
    "boot_weixin_config_ensured",   "boot_im_listen_synced",         "preboot_config_seeded",
    "builtin_mcp_reconciled",       "sidecar_start_issued"};

class StartupTest : public applog::CapturedLogTest {};

TEST_F(StartupTest, WithoutASupervisorTheEngineStackLeavesNoMark) {
  Shell shell;
  App app(false);  // Not booted: the runtime record holds no supervisor.
  app.Startup(shell.ctx);

  const std::vector<std::string> names = PhaseNames(sink_.All());
  EXPECT_TRUE(Has(names, "startup_entered")) << sink_.All();
  EXPECT_TRUE(Has(names, "window_created_hidden"));
  EXPECT_TRUE(Has(names, "startup_completed"));
  for (const std::string& mark : kStackMarks) EXPECT_FALSE(Has(names, mark)) << mark;
  const std::vector<std::string> calls = shell.frontend.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "WindowSetMinSize 480 640"), calls.end());
}

// A home whose engine is the stand-in on a port of its own.
struct EngineHome {
  EngineHome() {
    env.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env.Set("ZOLT_STANDIN_TEST", "1");
    env.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::PickUnusedLoopbackPort().value_or(0)));
    // No managed OfficeCLI install from the release mirrors.
    env.Set("ZOLT_MANAGED_SETTINGS", home.Write("managed-settings.json", kOfficeStartupOff).string());
  }
  ScopedEnv env;
  TempHome home;
};

bool HasKind(const std::vector<json>& events, std::string_view kind) {
  for (const json& args : events) {
    if (args.is_array() && args.size() == 1 && args[0].value("kind", "") == kind) return true;
  }
  return false;
}

TEST_F(StartupTest, StartsTheEngineAndSendsItsStatusToThePage) {
  EngineHome engine;
  Shell shell;
  shell.Watch("sidecar:status-changed");
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  const std::shared_ptr<sidecar::Supervisor> supervisor = app.runtime().supervisor.Get();
  ASSERT_NE(supervisor, nullptr);
  ASSERT_NE(app.runtime().sidecar_api.Get(), nullptr);

  app.Startup(shell.ctx);
  EXPECT_TRUE(shell.WaitForEvent("sidecar:status-changed", [](const auto& e) { return HasKind(e, "running"); }))
      << sink_.All();
  EXPECT_TRUE(supervisor->WaitForRunning(kWait));
  // The page got the same record through its script channel.
  bool page_notified = false;
  for (const std::string& script : shell.frontend.Scripts()) {
    page_notified |= script.find("sidecar:status-changed") != std::string::npos;
  }
  EXPECT_TRUE(page_notified);

  // The stack's marks, in the order of its steps, between the hook's own.
  std::vector<std::string> names = PhaseNames(sink_.All());
  std::vector<std::string> ordered;
  for (const std::string& name : names) {
    if (name == "startup_entered" || name == "startup_completed" || Has(kStackMarks, name)) ordered.push_back(name);
  }
  std::vector<std::string> want = {"startup_entered"};
  want.insert(want.end(), kStackMarks.begin(), kStackMarks.end());
  want.push_back("startup_completed");
  EXPECT_EQ(ordered, want);
  supervisor->Close();
}

TEST_F(StartupTest, AnEngineMovedOffItsTakenPortSendsItsNewAddressToThePage) {
  EngineHome engine;
  // A stranger listens on the engine's port, so the engine must move.
  const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stranger, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stranger, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(stranger, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  engine.env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ntohs(address.sin_port)));

  Shell shell;
  shell.Watch("sidecar:endpoint-changed");
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  const std::shared_ptr<sidecar::Supervisor> supervisor = app.runtime().supervisor.Get();
  app.Startup(shell.ctx);
  std::string moved_to;
  EXPECT_TRUE(shell.WaitForEvent("sidecar:endpoint-changed", [&](const std::vector<json>& events) {
    for (const json& args : events) {
      if (args.is_array() && args.size() == 1 && args[0].is_string() && args[0] != taken) {
        moved_to = args[0];
        return true;
      }
    }
    return false;
  })) << sink_.All();
  EXPECT_TRUE(supervisor->WaitForRunning(kWait));
  EXPECT_EQ(supervisor->EndpointURL(), moved_to);
  supervisor->Close();
  ::close(stranger);
}

// The engine's MCP registry as the engine stand-in holds it; null when unreadable.
json McpState(const sidecar::Supervisor& supervisor) {
  const gatewayauth::LoopbackAddress target = gatewayauth::LoopbackTarget(supervisor);
  auto request = gatewayauth::NewRequest(ctx::Context::Background(), target.base_url, target.token, "GET",
                                         "/api/standin/mcp-state", std::nullopt);
  if (!request) return nullptr;
  auto answer = gatewayauth::Send(gatewayauth::NoProxyClient(10s), std::move(*request), 1 << 20);
  if (!answer || answer->status_code != 200) return nullptr;
  return json::parse(answer->body, nullptr, false);
}

TEST_F(StartupTest, RegistersTheSessionsProfileInTheEnginesRegistry) {
  EngineHome engine;
  Shell shell;
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  const std::shared_ptr<sidecar::Supervisor> supervisor = app.runtime().supervisor.Get();
  app.Startup(shell.ctx);
  ASSERT_TRUE(supervisor->WaitForRunning(kWait)) << sink_.All();
  const std::string url = app.runtime().session_mcp.Get()->URL();
  json state;
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    state = McpState(*supervisor);
    if (state.is_object() && state["servers"].contains("zolt-sessions") && state["reloads"].get<int>() > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(state.is_object() && state["servers"].contains("zolt-sessions")) << state.dump() << sink_.All();
  EXPECT_EQ(state["servers"]["zolt-sessions"]["url"], url);
  EXPECT_EQ(state["servers"]["zolt-sessions"]["transport"], "streamable-http");
  EXPECT_GE(state["reloads"].get<int>(), 1);
  // No verified payload in this build: nothing is seeded.
  EXPECT_FALSE(state["servers"].contains("pdf"));
  EXPECT_FALSE(state["servers"].contains("playwright"));
  supervisor->Close();
}

TEST_F(StartupTest, AStartThatFailsIsLoggedAndStartUpGoesOn) {
  EngineHome engine;
  Shell shell;
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  const std::shared_ptr<sidecar::Supervisor> supervisor = app.runtime().supervisor.Get();
  supervisor->Close();  // Start refuses a closed supervisor.

  app.Startup(shell.ctx);
  const std::string log = sink_.All();
  EXPECT_NE(log.find("supervisor.Start failed"), std::string::npos) << log;
  EXPECT_NE(log.find("gateway supervisor closed"), std::string::npos) << log;
  const std::vector<std::string> names = PhaseNames(log);
  EXPECT_TRUE(Has(names, "sidecar_start_issued"));
  EXPECT_TRUE(Has(names, "startup_completed"));
}

// A file where the launcher directory belongs: even root cannot prepare it.
TEST_F(StartupTest, ALarkLauncherThatCannotBePreparedIsLoggedAndStartUpGoesOn) {
  EngineHome engine;
  Shell shell;
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  const std::shared_ptr<sidecar::Supervisor> supervisor = app.runtime().supervisor.Get();
  supervisor->Close();  // No engine: only start-up itself is under test.
  engine.home.Write("runtime/lark-cli-launcher", "not a directory");

  app.Startup(shell.ctx);
  const std::string log = sink_.All();
  EXPECT_NE(log.find("lark-cli: fail-closed launcher preparation failed"), std::string::npos) << log;
  const std::vector<std::string> names = PhaseNames(log);
  EXPECT_TRUE(Has(names, "boot_lark_launcher_prepared"));
  EXPECT_TRUE(Has(names, "startup_completed"));
  EXPECT_EQ(TempHome::Read(engine.home.agent_home() / "runtime" / "lark-cli-launcher"), "not a directory");
}

TEST_F(StartupTest, StartUpPreparesTheLarkLauncherInTheAgentHome) {
  EngineHome engine;
  Shell shell;
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  app.runtime().supervisor.Get()->Close();

  app.Startup(shell.ctx);
  const std::string log = sink_.All();
  EXPECT_EQ(log.find("launcher preparation failed"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_regular_file(engine.home.agent_home() / "runtime" / "lark-cli-launcher" / "lark-cli"));
}

TEST(RendererIdentity, OnlyTwoLeadingNumbersNameARenderer) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    json args;
    std::optional<double> renderer;
  } cases[] = {
      {"two numbers", json::array({7, 3}), 7},
      {"more arguments", json::array({7.5, 0, "x"}), 7.5},
      {"one argument", json::array({7}), std::nullopt},
      {"no argument", json::array(), std::nullopt},
      {"a string first", json::array({"7", 3}), std::nullopt},
      {"a string second", json::array({7, "3"}), std::nullopt},
      {"NaN first", json::array({nan, 3}), std::nullopt},
      {"NaN second", json::array({7, nan}), std::nullopt},
      {"null", json::array({nullptr, 3}), std::nullopt},
      {"not a list", json::object({{"a", 1}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RendererIdentity(c.args), c.renderer);
  }
}

// Waits until the claimed renderer is `want`.
bool WaitForClaim(App& app, std::optional<double> want) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (app.enterprise_signals().ClaimedRenderer() != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Startup, RendererEventsClaimAndReleaseTheReadyRenderer) {
  Shell shell;
  App app(false);
  app.Startup(shell.ctx);

  shell.hub.Emit("zolt:enterprise-session-renderer-ready", json::array({7, 1}));
  EXPECT_TRUE(WaitForClaim(app, 7));
  // Another renderer cannot claim while 7 holds it; a pagehide of 7 frees it.
  EXPECT_FALSE(app.enterprise_signals().ReplayForRenderer(0, 9));
  shell.hub.Emit("zolt:renderer-pagehide", json::array({7, 0}));
  EXPECT_TRUE(WaitForClaim(app, std::nullopt));
  shell.hub.Emit("zolt:enterprise-session-renderer-ready", json::array({9, 2}));
  EXPECT_TRUE(WaitForClaim(app, 9));
}

TEST(Startup, ExternalEntriesWaitForThePageAndOnlyTheNewestWaits) {
  Shell shell;
  shell.Watch("zolt:external-entry");
  App app(false);
  // The launch's own links arrive before the boot; only the newest waits.
  app.EnqueueExternalEntryArgs({"--zolt-start-hidden", "zolt://chat"}, "initial_launch");
  app.EnqueueExternalEntryArgs({"zolt://code?cwd=repo", "zolt://focus"}, "initial_launch");
  app.Startup(shell.ctx);
  app.HandleSecondInstanceLaunch({"--zolt-start-hidden", "zolt://chat/groups"});

  shell.hub.Emit("zolt:external-entry-ready", json::array());
  ASSERT_TRUE(shell.WaitForEvent("zolt:external-entry", [](const std::vector<json>& seen) { return !seen.empty(); }));
  // Once ready, a later launch's link goes straight to the page.
  app.HandleSecondInstanceLaunch({"zolt://chat/groups/r:1"});
  ASSERT_TRUE(
      shell.WaitForEvent("zolt:external-entry", [](const std::vector<json>& seen) { return seen.size() >= 2; }));
  const std::lock_guard lock(shell.mu);
  const std::vector<json>& seen = shell.seen["zolt:external-entry"];
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dump(),
            R"([{"kind":"error","reason":"invalid_workspace","source":"initial_launch","target":"code","version":1}])");
  EXPECT_EQ(seen[1].dump(),
            R"([{"kind":"route","path":"/chat/groups?room=r%3A1","source":"second_instance","surface":"chat","version":1}])");
}

TEST(App, BrowserPaneWindowStateFollowsTheShell) {
  Shell shell;
  App app(false);
  EXPECT_EQ(app.BrowserPaneWindowState(), "visible") << "no context yet";
  app.Startup(shell.ctx);
  EXPECT_EQ(app.BrowserPaneWindowState(), "visible");
  app.SetShellHidden(true);
  EXPECT_EQ(app.BrowserPaneWindowState(), "hidden");
  app.SetShellHidden(false);
  EXPECT_EQ(app.BrowserPaneWindowState(), "visible");
}

TEST(App, ATollanEnvironmentWhoseRestartFailsNamesItself) {
  TempHome home;
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  app.runtime().supervisor.Get()->Close();
  buildenv::Environment staging;
  staging.name = "staging";
  auto applied = app.ApplyTollanEnvironment(staging);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().Text().starts_with("kernel could not be restarted onto staging: gateway supervisor closed"))
      << applied.error().Text();
  EXPECT_TRUE(errors::Is(applied.error(), sidecar::ErrSupervisorClosed));
}

TEST(App, BootRestrictsAStoredGatewayTokenOthersCouldRead) {
  TempHome home;
  const std::filesystem::path token = home.Write("gateway-token", "secret-token\n");
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
  App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  struct stat info {};
  ASSERT_EQ(::stat(token.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  app.runtime().supervisor.Get()->Close();
}

}  // namespace
}  // namespace zolt::apphost
