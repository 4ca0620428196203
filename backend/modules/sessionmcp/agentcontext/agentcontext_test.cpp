// The agent-context tools through a running server, with envelopes signed by
// the secret the server hands to the engine.

#include "backend/modules/sessionmcp/agentcontext/agentcontext.h"

#include <gtest/gtest.h>

#include "backend/modules/sessionmcp/server/policy_testing.h"
#include "testsupport/mcpclient/mcpclient.h"

namespace zolt::sessionmcp::agentcontext {
namespace {

using nlohmann::json;

struct Rig : server::testing::PolicyHome {
  std::string secret;
  std::string audience;
  std::atomic<std::uint64_t> epoch{7};
  std::atomic<bool> running{true};
  AgentContextTools tools{RuntimeFence{.boot_epoch = [this] { return epoch.load(); },
                                       .running = [this] { return running.load(); }}};
  std::unique_ptr<server::SessionMcpServer> mcp;

  Rig() {
    mcp = std::make_unique<server::SessionMcpServer>(server::SessionMcpServer::Deps{
        .caller_identity_sink = [this](std::string_view s, std::string_view a, const std::vector<std::string>&,
                                       const std::vector<std::string>&) {
          if (!s.empty()) secret = s, audience = a;
        },
        .policy = &policy,
        .agent_dir = home.agent_home()});
    mcp->SetCatalogue("agent-context", AgentContextToolDescriptors);
    mcp->SetProfileCall("agent-context", [this](const ctx::Context& c, std::string_view n, std::string_view a) {
      return tools.Call(c, n, a);
    });
    EXPECT_TRUE(mcp->Start(ctx::Context::Background()).has_value());
  }

  // The JSON-RPC answer of a call of `tool`; signed unless told otherwise.
  json Call(const std::string& tool, const std::string& arguments = "{}", bool sign = true) {
    const testsupport::CallerSigner signer{.secret = secret, .audience = audience};
    const std::string params = sign ? testsupport::SignedToolCallParams(signer, tool, arguments)
                                    : json{{"name", tool}, {"arguments", json::parse(arguments)}}.dump();
    const testsupport::McpReply reply = testsupport::McpClient(mcp->AgentContextURL()).Call("tools/call", params);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  static std::string Text(const json& answer) { return answer["result"]["content"][0]["text"]; }
};

TEST(AgentContext, FailClosedWhileNoEnterpriseSourceExists) {
  Rig rig;
  const json unsigned_call = rig.Call("no_such_tool", "{}", false);
  EXPECT_EQ(Rig::Text(unsigned_call), "authentication_required: a signed desktop caller identity envelope is required");
  EXPECT_EQ(unsigned_call["result"]["isError"], true);

  // Registered under another epoch than the running engine's: stale.
  EXPECT_EQ(Rig::Text(rig.Call("agent_whoami")),
            "authentication_required: the agent-context capability is stale; re-handshake required");
  rig.tools.SetRegisteredEpoch(7);
  for (const char* tool : {"agent_whoami", "agent_workspace_context", "agent_policy"}) {
    const json answer = rig.Call(tool);
    EXPECT_EQ(Rig::Text(answer), "authentication_required: the desktop agent context source is unavailable") << tool;
    EXPECT_EQ(answer["result"]["isError"], true);
  }
  rig.running = false;
  EXPECT_EQ(Rig::Text(rig.Call("agent_policy")), "authentication_required: the desktop sidecar is not running");

  const json listed =
      json::parse(testsupport::McpClient(rig.mcp->AgentContextURL()).Call("tools/list", "{}").body)["result"]["tools"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["inputSchema"], (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(listed[2]["annotations"], (json{{"title", "Agent Policy"}, {"readOnlyHint", true}}));
}

TEST(AgentContext, AnswersOnceSourcesAreWired) {
  Rig rig;
  rig.tools.SetRegisteredEpoch(7);
  ContextSnapshot snapshot{.authenticated = true,
                           .account = {"a1", "ann"},
                           .workspace = {"w1", "team"},
                           .session_kind = "enterprise"};
  rig.tools.SetAgentContextSource([&] { return snapshot; });
  EXPECT_EQ(Rig::Text(rig.Call("agent_whoami", "null")),
            R"({"authenticated":true,"account":{"id":"a1","username":"ann"},"workspace":{"id":"w1","username":"team"},)"
            R"("capabilities":[],"session_kind":"enterprise","client_kind":"desktop","boot_epoch":7})");
  EXPECT_EQ(Rig::Text(rig.Call("agent_workspace_context")),
            R"({"authenticated":true,"workspace":{"id":"w1","username":"team"},"capabilities":[],)"
            R"("session_kind":"enterprise","client_kind":"desktop","boot_epoch":7})");
  EXPECT_EQ(Rig::Text(rig.Call("agent_policy")), "authentication_required: the desktop policy source is unavailable");
  rig.tools.SetAgentPolicySource([] {
    return nlohmann::ordered_json{
        {"state", "non-enterprise"}, {"generation", -1}, {"policy_schema_version", 0}, {"package", nullptr}};
  });
  EXPECT_EQ(Rig::Text(rig.Call("agent_policy")),
            R"({"state":"non-enterprise","generation":-1,"policy_schema_version":0,"package":null})");

  for (const char* arguments : {R"({"x":1})", "[]"}) {
    const json refused = rig.Call("agent_whoami", arguments);
    EXPECT_EQ(refused["error"]["code"], -32602) << arguments;
    EXPECT_EQ(refused["error"]["message"],
              "agent context tools take no arguments; the desktop decides account and workspace");
  }
  const json unknown = rig.Call("agent_other");
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(unknown["error"]["message"], "unknown tool: agent_other");

  snapshot = {.authenticated = false, .session_state = "session_invalid"};
  EXPECT_EQ(Rig::Text(rig.Call("agent_whoami")),
            "session_invalid: the desktop agent session is not available; re-handshake after the next sign-in");
  snapshot = {.authenticated = false, .session_state = "session_absent"};
  EXPECT_EQ(Rig::Text(rig.Call("agent_workspace_context")),
            "authentication_required: the desktop agent session is not available; re-handshake after the next "
            "sign-in");
}

TEST(AgentContext, NoFenceWired) {
  const AgentContextTools tools(std::nullopt);
  EXPECT_EQ(tools.FenceRefusal(), "authentication_required: the desktop runtime fence is unavailable");
}

}  // namespace
}  // namespace zolt::sessionmcp::agentcontext
