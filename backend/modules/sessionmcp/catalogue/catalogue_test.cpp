// The catalogues as the engine lists them through a running server, and the
// schema builders.

#include "backend/modules/sessionmcp/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include "backend/modules/sessionmcp/catalogue/schema.h"
#include "backend/modules/sessionmcp/server/policy_testing.h"
#include "testsupport/mcpclient/mcpclient.h"

namespace zolt::sessionmcp::catalogue {
namespace {

using nlohmann::json;

struct Rig : server::testing::PolicyHome {
  std::unique_ptr<server::SessionMcpServer> mcp;

  Rig() {
    mcp = std::make_unique<server::SessionMcpServer>(
        server::SessionMcpServer::Deps{.policy = &policy, .agent_dir = home.agent_home()});
    mcp->SetCatalogue("sessions", McpToolDescriptors);
    mcp->SetCatalogue("computer-use", ComputerUseToolDescriptors);
  }
  json List(const std::string& url) {
    const testsupport::McpReply reply = testsupport::McpClient(url).Call("tools/list", "{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["result"]["tools"];
  }
};

std::vector<std::string> Names(const json& tools) {
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["name"]);
  return names;
}

const json* Find(const json& tools, std::string_view name) {
  for (const json& t : tools) {
    if (t["name"] == name) return &t;
  }
  return nullptr;
}

TEST(SessionsCatalogue, ListedInOrderWithSchemasAndInjectedToolsAfterTheNodeRoster) {
  Rig rig;
  rig.mcp->InjectTool({.descriptor = {.name = "zolt_swarm_status", .title = "Swarm status", .read_only = true},
                       .call = [](const ctx::Context&, std::string_view) -> Result<std::string> { return "{}"; }});
  rig.mcp->InjectTool({.descriptor = {.name = "second_injected"},
                       .call = [](const ctx::Context&, std::string_view) -> Result<std::string> { return "{}"; }});
  auto url = rig.mcp->Start(ctx::Context::Background());
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  const json tools = rig.List(*url);
  EXPECT_EQ(Names(tools),
            (std::vector<std::string>{"zolt_runtime_config", "zolt_list_nodes", "zolt_swarm_status", "second_injected",
                                      "list_sessions", "search_transcripts", "read_im_target_history",
                                      "search_group_chat_history", "list_monitored_groups", "feishu_im_read",
                                      "send_message", "create_session", "collect_result", "archive_session",
                                      "web_source_fetch", "prepare_im_message", "slack_send"}));
  EXPECT_EQ((*Find(tools, "zolt_swarm_status"))["annotations"], (json{{"title", "Swarm status"}, {"readOnlyHint", true}}));

  struct Case {
    std::string name;
    json annotations;
    json required;  // null: no "required" member.
  };
  const std::vector<Case> cases = {
      {"zolt_runtime_config", {{"title", "Read runtime configuration"}, {"readOnlyHint", true}}, nullptr},
      {"zolt_list_nodes", {{"title", "List Tollan nodes"}, {"readOnlyHint", true}}, nullptr},
      {"list_sessions", {{"title", "List sessions"}, {"readOnlyHint", true}}, nullptr},
      {"list_monitored_groups", {{"title", "List monitored groups"}, {"readOnlyHint", true}}, nullptr},
      {"search_transcripts", {{"title", "Search transcripts"}, {"readOnlyHint", true}}, {"query"}},
      {"send_message",
       {{"title", "Send message"}, {"destructiveHint", true}, {"openWorldHint", true}},
       {"session_id", "message"}},
      {"create_session",
       {{"title", "Create session"}, {"destructiveHint", true}, {"openWorldHint", true}},
       {"first_message"}},
      {"archive_session", {{"title", "Archive session"}, {"destructiveHint", true}}, {"session_id"}},
      {"web_source_fetch",
       {{"title", "Fetch web source"}, {"readOnlyHint", true}, {"openWorldHint", true}},
       {"url"}},
      {"prepare_im_message", {{"title", "Propose a Feishu message for review"}}, {"target_id", "text"}},
      {"slack_send", {{"title", "Send to Slack"}, {"openWorldHint", true}}, {"target"}},
  };
  for (const Case& c : cases) {
    const json* tool = Find(tools, c.name);
    ASSERT_NE(tool, nullptr) << c.name;
    EXPECT_EQ((*tool)["annotations"], c.annotations) << c.name;
    const json& schema = (*tool)["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << c.name;
    EXPECT_TRUE(schema["properties"].is_object()) << c.name;
    if (c.required.is_null()) {
      EXPECT_FALSE(schema.contains("required")) << c.name;
    } else {
      EXPECT_EQ(schema["required"], c.required) << c.name;
    }
  }
  const json& fetch = (*Find(tools, "web_source_fetch"))["inputSchema"]["properties"];
  EXPECT_FALSE(fetch.contains("body"));
  EXPECT_EQ(fetch["headers"]["additionalProperties"], (json{{"type", "string"}}));
  EXPECT_EQ(fetch["method"]["enum"], (json{"GET", "HEAD"}));
  EXPECT_NE((*Find(tools, "web_source_fetch"))["description"].get<std::string>().find("capped at 32 KiB"),
            std::string::npos);
  EXPECT_EQ((*Find(tools, "create_session"))["inputSchema"]["properties"]["surface"]["enum"],
            (json{"chat", "code", "vuruva"}));
  // No schema carries defaults or bounds: those live in the descriptions.
  const std::string text = tools.dump();
  for (const char* keyword : {"\"default\"", "\"minimum\"", "\"maximum\"", "\"maxLength\""}) {
    EXPECT_EQ(text.find(keyword), std::string::npos) << keyword;
  }
}

TEST(SessionsCatalogue, WithoutTheNodeRosterInjectedToolsCloseTheList) {
  Rig rig;
  rig.mcp->SetCatalogue("sessions", [] {
    auto tools = McpToolDescriptors();
    std::erase_if(tools, [](const server::ToolDescriptor& d) { return d.name == "zolt_list_nodes"; });
    return tools;
  });
  rig.mcp->InjectTool({.descriptor = {.name = "injected"},
                       .call = [](const ctx::Context&, std::string_view) -> Result<std::string> { return "{}"; }});
  auto url = rig.mcp->Start(ctx::Context::Background());
  ASSERT_TRUE(url.has_value());
  const auto names = Names(rig.List(*url));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "injected");
}

TEST(ComputerUseCatalogue, FourToolsInOrder) {
  Rig rig;
  ASSERT_TRUE(rig.mcp->Start(ctx::Context::Background()).has_value());
  const json tools = rig.List(rig.mcp->ComputerUseURL());
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"computer_use_status", "computer_use_start", "computer_use_stop",
                                                    "computer_use_open_permissions"}));
  for (const char* name : {"computer_use_status", "computer_use_start", "computer_use_stop"}) {
    EXPECT_FALSE((*Find(tools, name))["inputSchema"].contains("required")) << name;
  }
  EXPECT_EQ((*Find(tools, "computer_use_open_permissions"))["inputSchema"]["required"], (json{"kind"}));
}

TEST(SessionsCatalogue, EachCallReturnsFreshSchemas) {
  auto first = McpToolDescriptors();
  json schema = json::parse(first[2].input_schema);
  schema["properties"]["extra"] = Property("string", "x");
  first[2].input_schema = schema.dump();
  first.pop_back();
  const auto second = McpToolDescriptors();
  EXPECT_EQ(second.size(), 15u);
  EXPECT_FALSE(json::parse(second[2].input_schema)["properties"].contains("extra"));
}

TEST(SchemaBuilders, CommonPropertiesAreLiftedBlankedAndRestored) {
  const json prompt = Property("string", "What to draw.");
  const json a = ObjectSchema({{"prompt", prompt}, {"provider", {{"type", "string"}, {"const", "alpha"}}}});
  const json b = ObjectSchema({{"prompt", prompt},
                               {"provider", {{"type", "string"}, {"const", "beta"}}},
                               {"size", Property("string", "Size.")}});
  const json schema = BranchedSchema("oneOf", {a, b}, {"prompt"});
  EXPECT_EQ(schema["properties"]["prompt"], prompt);
  EXPECT_EQ(schema["properties"]["provider"], (json{{"type", "string"}, {"enum", {"alpha", "beta"}}}));
  EXPECT_FALSE(schema["properties"].contains("size"));
  EXPECT_EQ(schema["required"], (json{"prompt"}));
  ASSERT_EQ(schema["oneOf"].size(), 2u);
  EXPECT_EQ(schema["oneOf"][0]["properties"]["prompt"], json::object());
  EXPECT_EQ(schema["oneOf"][0]["properties"]["provider"]["const"], "alpha");
  EXPECT_EQ(schema["oneOf"][1]["properties"]["size"], Property("string", "Size."));
  // Restoring the blanked properties gives the branch's own back.
  const json restored = RehydrateBranchProperties(schema["properties"], schema["oneOf"][1]["properties"]);
  EXPECT_EQ(restored["prompt"], prompt);
  EXPECT_EQ(restored["size"], Property("string", "Size."));

  // Descriptions that differ: only the agreeing keys are lifted, and both branches keep their own.
  const json c = ObjectSchema({{"prompt", Property("string", "One.")}});
  const json d = ObjectSchema({{"prompt", Property("string", "Two.")}});
  const json split = BranchedSchema("anyOf", {c, d});
  EXPECT_EQ(split["properties"]["prompt"], (json{{"type", "string"}}));
  EXPECT_EQ(split["anyOf"][0]["properties"]["prompt"], Property("string", "One."));
  EXPECT_FALSE(split.contains("required"));

  EXPECT_EQ(BranchedSchema("oneOf", {}), (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(BranchedSchema("oneOf", {a}, {"prompt"}), a);
  // A branch without properties leaves nothing common.
  EXPECT_EQ(RootCommonProperties({a, json{{"type", "object"}}}), json::object());
}

}  // namespace
}  // namespace zolt::sessionmcp::catalogue
