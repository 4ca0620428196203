// The caller identity travels the real road: the server hands it to the
// supervisor, the supervisor's next spawn puts it in the engine stand-in's
// environment, and the stand-in signs its calls to the desktop with it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "testsupport/mcpclient/mcpclient.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::server {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The environment of the stand-in's (only) recorded launch.
std::map<std::string, std::string> LaunchEnv(const std::filesystem::path& agent_home) {
  std::map<std::string, std::string> env;
  for (const auto& run : std::filesystem::directory_iterator(agent_home / "standin-engine" / "runs")) {
    std::ifstream in(run.path() / "launch.json");
    const Json launch = Json::parse(in, nullptr, false);
    if (!launch.is_object()) continue;
    for (const auto& entry : launch["env"]) {
      const std::string text = entry;
      env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
  }
  return env;
}

TEST(CallerIdentityHandover, TheNextSpawnCarriesItAndTheEngineSignsWithIt) {
  sidecar::testing::ScopedEnv env;
  env.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
  env.Set("ZOLT_STANDIN_TEST", "1");
  env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::testing::ClosedPort()));
  testsupport::TempHome home;
  home.Write("standin-engine/behaviour.json", "{}");
  managedsettings::ManagedSettings policy({.default_path = home.Write("managed-settings.json", "{}")});
  std::unique_ptr<sidecar::Supervisor> supervisor = sidecar::Supervisor::New(home.agent_home());
  SessionMcpServer mcp({.caller_identity_sink =
                            [&](std::string_view secret, std::string_view audience, const auto& allowlist,
                                const auto& fields) {
                              supervisor->SetDesktopMcpCallerIdentity(secret, audience, allowlist, fields);
                            },
                        .policy = &policy,
                        .agent_dir = home.agent_home()});
  mcp.InjectTool({.descriptor = {.name = "whoami"},
                  .call = [](const ctx::Context& call, std::string_view) -> Result<std::string> {
                    return envelope::VerifiedCallerSessionID(call).value_or("unverified");
                  }});
  const auto url = mcp.Start(ctx::Context::Background());
  ASSERT_TRUE(url) << url.error().Text();
  ASSERT_TRUE(supervisor->Start());
  ASSERT_TRUE(supervisor->WaitForRunning(60s));

  const auto launched = LaunchEnv(home.agent_home());
  ASSERT_TRUE(launched.contains("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET"));
  const std::string secret = launched.at("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(launched.at("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE"), *url);
  const std::string allowlist = launched.at("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_ALLOWLIST");
  EXPECT_EQ(std::count(allowlist.begin(), allowlist.end(), ',') + 1, 6);
  EXPECT_EQ(allowlist.find(mcp.ChartGenerationURL()), std::string::npos);
  EXPECT_EQ(launched.at("ZOLT_DESKTOP_MCP_CALLER_CONTEXT_FIELDS"), "permission_mode,assistant_message_id");

  // The engine signs a call with what it was given, and the desktop verifies it.
  const std::string token = gatewayauth::ReadToken(home.agent_home()).value_or("");
  auto request = gatewayauth::NewRequest(
      ctx::Context::Background(), supervisor->EndpointURL(), token, "POST", "/api/standin/mcp-call",
      Json{{"url", *url}, {"method", "tools/call"}, {"params", {{"name", "whoami"}, {"arguments", {{"n", 1.5}}}}},
           {"caller_session", "standin-s7"}, {"sign", true}}
          .dump());
  ASSERT_TRUE(request);
  auto answer = gatewayauth::Send(gatewayauth::NoProxyClient(30s), std::move(*request), 1 << 20);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status_code, 200) << answer->body;
  const Json out = Json::parse(answer->body);
  EXPECT_TRUE(out["signed"].get<bool>());
  const Json rpc = Json::parse(out["body"].get<std::string>());
  EXPECT_EQ(rpc["result"]["content"][0]["text"], "standin-s7");

  // A test holding the recorded secret signs the same way.
  const testsupport::CallerSigner signer{.secret = secret, .audience = *url, .session_id = "t-1"};
  const Json direct = Json::parse(
      testsupport::McpClient(*url).Call("tools/call", testsupport::SignedToolCallParams(signer, "whoami", "{}")).body);
  EXPECT_EQ(direct["result"]["content"][0]["text"], "t-1");

  mcp.Stop();
  supervisor->Close();
}

}  // namespace
}  // namespace zolt::sessionmcp::server
