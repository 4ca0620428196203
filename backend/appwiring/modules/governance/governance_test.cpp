// The governance and policy steps run by the boot over a temporary agent
// home, their bound objects called the way the page calls them: through the
// binding registry's dispatcher.

#include "backend/appwiring/modules/governance/governance.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/appwiring/modules/policy/policy.h"
#include "backend/modulewiring/boot.h"
#include "shell/bindings/bindings.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::appwiring::governance {
namespace {

using nlohmann::json;

TEST(GovernanceModule, EgressApprovalPermissionPolicyAndBrandAnswerThroughTheDispatcher) {
  testsupport::TempHome home;
  modulewiring::Deps deps;
  deps.boot = {home.agent_home(), nullptr};
  modulewiring::Runtime runtime;
  modulewiring::Modules modules;
  modules.push_back(std::make_unique<Module>());
  modules.push_back(std::make_unique<policy::Module>());
  modulewiring::Run(runtime, modules, deps);

  std::vector<shell::bindings::BoundObject> objects;
  for (const modulewiring::BoundEntry& entry : modulewiring::Bindings(runtime, modules)) objects.push_back(entry.object);
  shell::shelllog::DefaultOutput output;
  shell::shelllog::Logger log{output};
  shell::events::Events hub{log};
  shell::runtime::RecordingFrontend frontend;
  const shell::runtime::Context shell_ctx{&frontend, &hub, "production"};
  shell::pagesink::RecordingPage page;
  shell::bindings::Bindings registry(log, std::move(objects), {});
  shell::dispatcher::Dispatcher dispatcher(log, registry, hub, shell_ctx);
  const auto call = [&](const std::string& method, const json& args) {
    const json message = {{"name", "bindings." + method}, {"args", args}, {"callbackID", "cb"}};
    const std::string answer = dispatcher.ProcessMessage("C" + message.dump(), page).result;
    EXPECT_FALSE(answer.empty()) << method;
    return answer.empty() ? json() : json::parse(answer.substr(1));
  };

  EXPECT_EQ(call("EgressApprovalAPI.Pending", json::array())["result"], json::array());
  EXPECT_EQ(call("EgressApprovalAPI.Resolve", {"egress-approval-1", "deny"})["error"],
            "egress approval broker unavailable");

  const json added = call("PermissionPolicyAPI.AddUserRule", {"Bash", "/w/**", "deny", ""});
  EXPECT_EQ(added["result"]["effect"], "deny");
  const json evaluated = call("PermissionPolicyAPI.Evaluate", {"Bash", "/w/x", ""});
  EXPECT_EQ(evaluated["result"]["scope"], "user");
  EXPECT_EQ(evaluated["result"]["reason"], "explicit deny rule (honored in untrusted workspace)");
  EXPECT_TRUE(std::filesystem::exists(home.agent_home() / "desktop" / "permissions.json"));

  EXPECT_EQ(call("BrandAssetAPI.FetchBrandAssetDataURL", {" "})["error"], "[brand] 缺少品牌资源地址");
  EXPECT_EQ(call("BrandAssetAPI.FetchBrandAssetDataURL", {"http://127.0.0.1:9/a.png"})["error"],
            "[brand] 非绑定 hub 的品牌资源仅支持 https");
  const json branding = call("BrandAssetAPI.FetchPublicBranding", {"https://10.0.0.1"});
  EXPECT_EQ(branding["error"], "target host is not a public address (SSRF guard)");
  EXPECT_EQ(branding["result"], nullptr);
}

// The desktop's own installs (OfficeCLI's, say) obey the administrator's
// toolchain switch as the command mode's do, read anew at each install.
TEST(GovernanceModule, ToolchainInstallsOfTheDesktopFollowTheManagedPolicy) {
  testsupport::TempHome home;
  const std::filesystem::path managed = home.agent_home() / "managed-settings.json";
  const testsupport::ScopedEnv env("ZOLT_MANAGED_SETTINGS", managed.string());
  const auto write = [&](std::string_view text) { std::ofstream(managed, std::ios::trunc) << text; };
  write(R"({"toolchainInstallAllowed": false})");
  modulewiring::Deps deps;
  deps.boot = {home.agent_home(), nullptr};
  modulewiring::Runtime runtime;
  modulewiring::Modules modules;
  modules.push_back(std::make_unique<Module>());
  modulewiring::Run(runtime, modules, deps);

  auto profile = cliinstall::profiles::LoadEmbeddedProfile("officecli");
  ASSERT_TRUE(profile) << profile.error().Text();
  const cliinstall::installtask::Options options{.dest_root = home.agent_home() / "managed-cli-v2"};
  auto refused = cliinstall::installtask::New(*profile, options);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("toolchainInstallAllowed=false"));

  write(R"({"toolchainInstallAllowed": true, "note": "lifted"})");
  auto allowed = cliinstall::installtask::New(*profile, options);
  EXPECT_TRUE(allowed) << allowed.error().Text();
  cliinstall::installtask::SetToolchainInstallGate(nullptr);
}

}  // namespace
}  // namespace zolt::appwiring::governance
