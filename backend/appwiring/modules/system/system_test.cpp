// The real composition root booted over a temporary agent home, its objects
// called the way the page calls them: through the binding registry's
// dispatcher.
#include "backend/appwiring/modules/system/system.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/modules/sidecar/supervisorport/supervisorport.h"
#include "backend/modules/system/credentials/credentials.h"
#include "backend/modulewiring/boot.h"
#include "backend/modulewiring/module_testing.h"
#include "backend/primitives/applog/capture_testing.h"
#include "shell/bindings/bindings.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::appwiring {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempHome;

constexpr auto kWait = 1min;
// A release build's fixed engine digest; any 64 hex digits turn release integrity on.
constexpr std::string_view kReleaseDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Release integrity is process-wide: on for the guard's life.
struct ReleaseBuild {
  explicit ReleaseBuild(bool on) {
    if (on) sidecar::SetExpectedEngineDigest(kReleaseDigest);
  }
  ~ReleaseBuild() { sidecar::SetExpectedEngineDigest(""); }
};

// The root booted as the app host boots it, over a home whose engine is the
// stand-in on a port of its own, and the page's road to the bound objects.
class BootedRoot {
 public:
  BootedRoot() {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::PickUnusedLoopbackPort().value_or(0)));
    for (const char* name : {"ZOLT_TOLLAN_WEB_BASE", "ZOLT_TOLLAN_ENV", "ZOLT_HUB_URL", "TOLLAN_HUB_URL"}) {
      env_.Set(name, std::nullopt);
    }
    sidecar::supervisorport::InstallSupervisorAdapters();
    deps_.version = "1.2.3";
    deps_.boot = {home_.agent_home(), std::shared_ptr<sidecar::Supervisor>(sidecar::Supervisor::New(home_.agent_home()))};
    deps_.tollan_env = std::make_shared<modulewiring::SharedEnvironment>();
    deps_.harden_stored_credentials = ::zolt::system::credentials::HardenStoredCredentials;
  }
  ~BootedRoot() { deps_.boot.supervisor->Close(); }

  // Runs the catalogue, then a probe step at 200 that keeps the step
  // context's hub environment, and registers the bound objects.
  void Boot() {
    modules_ = ModuleList();
    modules_.push_back(std::make_unique<modulewiring::TestModule>(
        "probe", std::vector<modulewiring::Step>{{200, "keep env", [this](modulewiring::Context& c) { step_env_ = c.env; }}}));
    modulewiring::Run(runtime_, modules_, deps_);
    std::vector<shell::bindings::BoundObject> objects;
    for (const modulewiring::BoundEntry& entry : modulewiring::Bindings(runtime_, modules_)) {
      objects.push_back(entry.object);
    }
    registry_ = std::make_unique<shell::bindings::Bindings>(log_, std::move(objects), std::vector<shell::bindings::Exemption>{});
    dispatcher_ = std::make_unique<shell::dispatcher::Dispatcher>(log_, *registry_, hub_, shell_ctx_);
  }

  // The page's call of bindings.<method> with `args`; the answer's JSON, or
  // null when the call was not answered.
  json Call(const std::string& method, const json& args = json::array()) {
    const json call = {{"name", "bindings." + method}, {"args", args}, {"callbackID", "cb"}};
    const std::string answer = dispatcher_->ProcessMessage("C" + call.dump(), page_).result;
    if (answer.empty()) return nullptr;
    EXPECT_EQ(answer.front(), 'c') << answer;
    return json::parse(answer.substr(1));
  }

  TempHome& home() { return home_; }
  modulewiring::Deps& deps() { return deps_; }
  modulewiring::Runtime& runtime() { return runtime_; }
  const buildenv::Environment& step_env() const { return step_env_; }

 private:
  ScopedEnv env_;
  TempHome home_;
  modulewiring::Deps deps_;
  modulewiring::Runtime runtime_;
  modulewiring::Modules modules_;
  buildenv::Environment step_env_;
  shell::shelllog::AppLogOutput output_;
  shell::shelllog::Logger log_{output_};
  shell::events::Events hub_{log_};
  shell::runtime::RecordingFrontend frontend_;
  const shell::runtime::Context shell_ctx_{&frontend_, &hub_, "production"};
  shell::pagesink::RecordingPage page_;
  std::unique_ptr<shell::bindings::Bindings> registry_;
  std::unique_ptr<shell::dispatcher::Dispatcher> dispatcher_;
};

mode_t ModeOf(const std::filesystem::path& path) {
  struct ::stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class SystemModuleTest : public applog::CapturedLogTest {};

TEST_F(SystemModuleTest, TheBootedRootAnswersTheEngineAndTheGatewaySecretThroughThePage) {
  BootedRoot root;
  const std::filesystem::path secret = root.home().Write("gateway-token", "  s3cret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  root.Boot();
  EXPECT_EQ(ModeOf(secret), 0600u) << "restricted by the step that builds the engine's object";

  const std::shared_ptr<sidecar::Supervisor> supervisor = root.runtime().supervisor.Get();
  ASSERT_TRUE(supervisor->Start().has_value());
  ASSERT_TRUE(supervisor->WaitForRunning(kWait)) << sink_.All();

  const json endpoint = root.Call("SidecarAPI.GatewayEndpoint");
  ASSERT_TRUE(endpoint.is_object());
  EXPECT_TRUE(endpoint["error"].is_null()) << endpoint;
  EXPECT_EQ(endpoint["result"]["http_base"], supervisor->EndpointURL()) << endpoint;
  const std::optional<std::string> token = TempHome::Read(root.home().agent_home() / "gateway.token");
  ASSERT_TRUE(token.has_value()) << "the stand-in writes its gateway token";
  EXPECT_EQ(endpoint["result"]["token"], *token) << endpoint;

  EXPECT_EQ(root.Call("GatewaySecretAPI.Get"), json::parse(R"({"result":"s3cret","error":null,"callbackid":"cb"})"));
  EXPECT_EQ(root.Call("GatewaySecretAPI.Set", {"n3w"}), json::parse(R"({"result":null,"error":null,"callbackid":"cb"})"));
  EXPECT_EQ(TempHome::Read(secret), "n3w");
  EXPECT_EQ(ModeOf(secret), 0600u);
}

TEST_F(SystemModuleTest, WithoutSupervisorAdaptersTheEngineObjectIsBoundAndAnswersWithoutACrash) {
  BootedRoot root;
  sidecar::service::RegisterSupervisorAdapters({});
  root.Boot();
  sidecar::supervisorport::InstallSupervisorAdapters();

  ASSERT_NE(root.runtime().sidecar_api.Get(), nullptr);
  // Answered, and the program goes on: the object's guard contains what the
  // port-less status does.
  const json status = root.Call("SidecarAPI.SidecarStatus");
  ASSERT_TRUE(status.is_object()) << "the call is answered";
  EXPECT_NE(status["result"].value("kind", ""), "running") << status;
  // The page's other questions still answer, empty.
  const json info = root.Call("SidecarAPI.SidecarInfo");
  EXPECT_TRUE(info["error"].is_null()) << info;
}

TEST_F(SystemModuleTest, TheHubEnvironmentFollowsTheOverrideOnlyInALocalBuild) {
  const struct {
    const char* name;
    bool release;
    std::optional<std::string> file;  // Content of the override; nullopt: none.
    bool directory;                   // A directory at the override's path.
    std::optional<std::string> env_variable;  // ZOLT_TOLLAN_ENV.
    std::string want;
    std::string want_source;  // A part of the selection source the report shows.
  } cases[] = {
      {"local, staging file", false, "staging\n", false, std::nullopt, "staging", "debug lab override"},
      {"release, staging file", true, "staging\n", false, std::nullopt, "production", "release build"},
      {"local, no file", false, std::nullopt, false, std::nullopt, "production", "production floor"},
      {"release, no file", true, std::nullopt, false, std::nullopt, "production", "release build"},
      {"local, a directory at the path", false, std::nullopt, true, std::nullopt, "production",
       "debug lab override unreadable"},
      {"release, a directory at the path", true, std::nullopt, true, std::nullopt, "production", "release build"},
      {"local, a file naming nothing", false, "no such place", false, std::nullopt, "production",
       "debug lab override names no environment"},
      {"local, variable", false, std::nullopt, false, "staging", "staging", "ZOLT_TOLLAN_ENV"},
      {"release, variable", true, std::nullopt, false, "staging", "production", "release build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootedRoot root;
    ScopedEnv variable("ZOLT_TOLLAN_ENV", c.env_variable);
    const ReleaseBuild release(c.release);
    if (c.file) root.home().Write("desktop/environment-override", *c.file);
    if (c.directory) std::filesystem::create_directories(root.home().agent_home() / "desktop/environment-override");
    root.Boot();

    EXPECT_EQ(root.runtime().trace.Steps().size(), 51u) << "the boot completes";
    EXPECT_TRUE(root.runtime().trace.Faults().empty());
    EXPECT_EQ(root.step_env().name, c.want);
    const std::shared_ptr<const buildenv::Environment> shared = root.deps().tollan_env->load();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(*shared, root.step_env()) << "the app host's record and the step context's are the same";

    const json context = root.Call("RuntimeContextAPI.AgentContext");
    ASSERT_TRUE(context["result"].is_string()) << context;
    const std::string text = context["result"];
    EXPECT_NE(text.find("\n- deployment.name: " + c.want + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n- deployment.selectedBy: "), std::string::npos) << text;
    EXPECT_NE(text.substr(text.find("deployment.selectedBy")).find(c.want_source), std::string::npos) << text;
  }
}

TEST_F(SystemModuleTest, AnOverrideSavedAfterBootShowsInTheAgentContextWithoutARestart) {
  BootedRoot root;
  root.Boot();
  const std::shared_ptr<runtimecontext::Report> report = root.runtime().runtime_report.Get();
  ASSERT_NE(report, nullptr);
  const auto agent_context = [&] { return root.Call("RuntimeContextAPI.AgentContext")["result"].get<std::string>(); };

  const std::string before = agent_context();
  EXPECT_NE(before.find("\n- deployment.name: production\n"), std::string::npos) << before;

  root.home().Write("desktop/environment-override", "staging");
  // The cached text stays until the report's next resolution, which reads the
  // file again (the app host asks for one when it applies an environment).
  EXPECT_EQ(agent_context(), before);
  report->Refresh();
  const std::string after = agent_context();
  EXPECT_NE(after.find("\n- deployment.name: staging\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\n- deployment.selectedBy: debug lab override\n"), std::string::npos) << after;
  // The boot's choice is not replaced behind the app host's back.
  EXPECT_EQ(root.deps().tollan_env->load()->name, "production");
}

}  // namespace
}  // namespace zolt::appwiring
