// The sessions tools end to end: a running server, the engine stand-in, a
// page answering through the real dispatcher, and calls signed as the engine
// signs them.

#include "backend/modules/sessionmcp/sessiontools/sessiontools.h"

#include <future>

#include <gtest/gtest.h>

#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/listing/engine_testing.h"
#include "backend/modules/sessionmcp/pagebridge/page_testing.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"
#include "backend/modules/sessionmcp/server/policy_testing.h"
#include "testsupport/mcpclient/mcpclient.h"

namespace zolt::sessionmcp::sessiontools {
namespace {

using nlohmann::json;

class SessionTools : public ::testing::Test, protected server::testing::PolicyHome {
 protected:
  SessionTools()
      : bridge_(std::make_shared<pagebridge::SessionMcpBridge>(pagebridge::NewDefaultBridge(pagebridge::EmitToPage))),
        page_({shell::bindings::Bind(bridge_.get())}, {"session_mcp:deliver"}) {
    bridge_->SetContext(page_.window());
    mcp_ = std::make_unique<server::SessionMcpServer>(server::SessionMcpServer::Deps{
        .caller_identity_sink = [this](std::string_view s, std::string_view a, const std::vector<std::string>&,
                                       const std::vector<std::string>&) {
          if (!s.empty()) secret_ = s, audience_ = a;
        },
        .policy = &policy,
        .agent_dir = home.agent_home(),
        .current_session_id = [this] { return bridge_->CurrentSessionID(); }});
    Install(*mcp_, {.engine = [this] {
                      return std::optional(engineapi::Target{rig_.standin().BaseURL(), rig_.standin().Token()});
                    },
                    .meta = meta_,
                    .bridge = bridge_});
    auto url = mcp_->Start(ctx::Context::Background());
    EXPECT_TRUE(url.has_value());
    url_ = url.value_or("");
  }

  // The tool result of `tool` called as session `caller`.
  json Call(const std::string& caller, const std::string& tool, const json& arguments) {
    const testsupport::CallerSigner signer{.secret = secret_, .audience = audience_, .session_id = caller};
    const auto reply =
        testsupport::McpClient(url_).Call("tools/call", testsupport::SignedToolCallParams(signer, tool, arguments.dump()));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["result"];
  }

  testing::EngineRig rig_;
  std::shared_ptr<sessionmetaapi::SessionMetaAPI> meta_ =
      std::make_shared<sessionmetaapi::SessionMetaAPI>(sessionmetaapi::SessionMetaAPI::Options{.agent_home = home.agent_home()});
  std::shared_ptr<pagebridge::SessionMcpBridge> bridge_;
  pagebridge::testing::TestPage page_;
  std::string secret_;
  std::string audience_;
  std::unique_ptr<server::SessionMcpServer> mcp_;
  std::string url_;
};

TEST_F(SessionTools, ListingOmitsTheVerifiedCaller) {
  const std::string a = rig_.Create("alpha");
  const std::string b = rig_.Create("beta");
  const json listed = Call(a, "list_sessions", json::object());
  ASSERT_EQ(listed["isError"], false) << listed.dump();
  const json rows = json::parse(listed["content"][0]["text"].get<std::string>());
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], b);

  // Without a verified caller the page's current session is the caller.
  page_.Call("SessionMcpBridge.SetCurrentSession", json::array({b}));
  const auto reply = testsupport::McpClient(url_).Call(
      "tools/call", json{{"name", "list_sessions"}, {"arguments", json::object()}}.dump());
  const json unsigned_rows =
      json::parse(json::parse(reply.body)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(unsigned_rows.size(), 1u);
  EXPECT_EQ(unsigned_rows[0]["id"], a);
}

TEST_F(SessionTools, DeliverRoundTripAndCollect) {
  const std::string caller = rig_.Create("caller");
  const std::string target = rig_.Create("target");
  auto sent = std::async(std::launch::async, [&] {
    return Call(caller, "send_message", {{"session_id", target}, {"message", "ping"}});
  });
  const auto events = page_.WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  const std::string req_id = events[0].payload["req_id"];
  EXPECT_EQ(events[0].payload["session_id"], target);
  page_.Call("SessionMcpBridge.ReportSendResult", json::array({req_id, true, ""}));
  const json result = sent.get();
  EXPECT_EQ(result["isError"], false) << result.dump();
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find(req_id), std::string::npos);

  page_.Call("SessionMcpBridge.ReportCollectResult", json::array({req_id, true, "pong", ""}));
  const json collected = Call(caller, "collect_result", {{"handle", req_id}});
  EXPECT_EQ(json::parse(collected["content"][0]["text"].get<std::string>()),
            (json{{"handle", req_id}, {"status", "ready"}, {"excerpt", "pong"}}));

  const json own = Call(caller, "send_message", {{"session_id", caller}, {"message", "x"}});
  EXPECT_EQ(own["isError"], true);
  EXPECT_EQ(own["content"][0]["text"], "cannot send a message to the current session");
  EXPECT_EQ(page_.Events().size(), 1u);
}

TEST_F(SessionTools, FleetToolsAnswerWithoutProviders) {
  const json nodes = Call("s-1", "zolt_list_nodes", json::object());
  EXPECT_EQ(nodes["isError"], false);
  EXPECT_EQ(json::parse(nodes["content"][0]["text"].get<std::string>())["nodes"], json::array());
  auto fleet = std::make_shared<fleet::FleetTools>();
  fleet->SetFleetRosterProvider([]() -> Result<fleet::FleetHealth> { return fleet::FleetHealth{.stats = {.total = 4}}; });
  InstallFleet(*mcp_, fleet);
  EXPECT_EQ(json::parse(Call("s-1", "zolt_list_nodes", json::object())["content"][0]["text"].get<std::string>())["total"],
            4);
}

TEST_F(SessionTools, WebSourceFetchIsServedWithItsGuards) {
  // The server's own loopback listener is as unreachable to the tool as any other.
  const json refused = Call("s-1", "web_source_fetch", {{"url", url_}});
  EXPECT_EQ(refused["isError"], true) << refused.dump();
  EXPECT_EQ(refused["content"][0]["text"], "target host is not a public address (SSRF guard)");
  const json bad = Call("s-1", "web_source_fetch", {{"url", "gopher://example.com/"}});
  EXPECT_EQ(bad["content"][0]["text"], "only http and https urls are supported");
}

}  // namespace
}  // namespace zolt::sessionmcp::sessiontools
