// The product bridge route on the session MCP server's listener: grants of
// the current boot, nonces, the grant file across a restart, and the user's
// confirmation before a "confirm" tool runs.

#include <sys/stat.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/modules/sessionmcp/productbridge/confirm.h"
#include "backend/modules/sessionmcp/productbridge/grant_file.h"
#include "backend/modules/sessionmcp/productbridge/page_testing.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "testsupport/mcpclient/mcpclient.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Rig {
  testsupport::TempHome home;
  fs::path managed = home.Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  managedsettings::ManagedSettings policy{{.default_path = managed, .clock = &clock}};
  productbridge::RecordingPage page;
  std::shared_ptr<productbridge::Confirmations> confirmations =
      std::make_shared<productbridge::Confirmations>(page.Window());
  std::unique_ptr<SessionMcpServer> server;
  std::atomic<int> sent{0};

  Rig() {
    server = std::make_unique<SessionMcpServer>(SessionMcpServer::Deps{.policy = &policy, .agent_dir = home.agent_home()});
    server->SetCatalogue("sessions", [] {
      return std::vector<ToolDescriptor>{{.name = "list_sessions"}, {.name = "send_message"}, {.name = "zolt_control"}};
    });
    server->SetToolHandler("sessions", "list_sessions",
                           [](const ctx::Context&, std::string_view) -> Result<std::string> { return "[]"; });
    server->SetToolHandler("sessions", "send_message", [this](const ctx::Context&, std::string_view) -> Result<std::string> {
      ++sent;
      return "sent";
    });
    server->SetProductBridgeConfirmations(confirmations);
    EXPECT_TRUE(server->Start(ctx::Context::Background()));
  }

  Json Grant() const {
    return Json::parse(testsupport::TempHome::Read(productbridge::GrantFilePath(home.agent_home())).value_or("{}"),
                       nullptr, false);
  }

  Json Call(const std::string& method, const std::string& grant, const std::string& nonce = "",
            Json params = nullptr) {
    Json rpc = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) rpc["params"] = std::move(params);
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Zolt-Product-Bridge-Grant", grant}};
    if (!nonce.empty()) headers.emplace_back("X-Zolt-Product-Bridge-Nonce", nonce);
    const auto reply = testsupport::McpClient(server->ProductBridgeURL()).Post(rpc.dump(), false, headers);
    return Json::parse(reply.body, nullptr, false);
  }
};

Json Tool(const std::string& name) { return {{"name", name}, {"arguments", {{"text", "hi"}}}}; }

TEST(ProductBridgeRoute, GrantsAndNoncesGuardEveryCall) {
  Rig rig;
  const Json file = rig.Grant();
  const std::string grant = file["grant"];
  EXPECT_EQ(file["url"], rig.server->ProductBridgeURL());
  EXPECT_EQ(rig.Call("ping", grant)["result"], Json::object());
  EXPECT_EQ(rig.Call("ping", "")["error"]["message"], "product-bridge grant required");
  const Json no_nonce = rig.Call("tools/call", grant, "", Tool("list_sessions"));
  EXPECT_EQ(no_nonce["error"]["code"], -32600);
  EXPECT_EQ(no_nonce["error"]["message"], "product-bridge nonce required");
  const Json listed = rig.Call("tools/call", grant, "00112233445566778899", Tool("list_sessions"));
  EXPECT_EQ(listed["result"]["isError"], false) << listed.dump();
  EXPECT_EQ(rig.Call("tools/call", grant, "00112233445566778899", Tool("list_sessions"))["error"]["message"],
            "product-bridge nonce replayed");
  for (const std::string nonce : {"0123456789abcde", "0123456789abcdef0"}) {
    EXPECT_EQ(rig.Call("tools/call", grant, nonce, Tool("list_sessions"))["error"]["message"],
              "product-bridge nonce required");
  }
  const Json tools = rig.Call("tools/list", grant);
  for (const Json& tool : tools["result"]["tools"]) EXPECT_NE(tool["name"], "zolt_control");
  EXPECT_EQ(rig.Call("tools/call", grant, "aaaaaaaaaaaaaaaa", Tool("zolt_control"))["result"]["content"][0]["text"],
            "global assistant session required");

  // A restart: the old grant is refused, the file holds a new one and the same URL.
  const std::string url = rig.server->ProductBridgeURL();
  rig.server->CloseLocalServer();
  EXPECT_FALSE(fs::exists(productbridge::GrantFilePath(rig.home.agent_home())));
  ASSERT_TRUE(rig.server->Start(ctx::Context::Background()));
  EXPECT_EQ(rig.server->ProductBridgeURL(), url);
  EXPECT_EQ(rig.Call("ping", grant)["error"]["message"], "product-bridge grant is not valid for this desktop boot");
  const Json rewritten = rig.Grant();
  EXPECT_EQ(rewritten["url"], url);
  EXPECT_EQ(rewritten["boot_id"], 2);
  EXPECT_EQ(rig.Call("ping", rewritten["grant"])["result"], Json::object());
  struct stat info {};
  ASSERT_EQ(::stat(productbridge::GrantFilePath(rig.home.agent_home()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Further grants for other roots.
  auto issued = rig.server->IssueProductBridgeGrant("/other");
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(rig.Call("ping", issued->first)["result"], Json::object());
  EXPECT_EQ(rig.server->IssueProductBridgeGrant("  ").error().Text(), "product-bridge grant requires a workspace root");
}

TEST(ProductBridgeRoute, ConfirmToolsWaitForTheUserOneAtATime) {
  Rig rig;
  const std::string grant = rig.Grant()["grant"];
  auto first = std::async(std::launch::async, [&] {
    return rig.Call("tools/call", grant, "1111111111111111", Tool("send_message"));
  });
  const std::string id = rig.page.WaitRequest(1);
  ASSERT_FALSE(id.empty());
  const Json second = rig.Call("tools/call", grant, "2222222222222222", Tool("send_message"));
  EXPECT_EQ(second["result"]["content"][0]["text"], "another product-bridge confirmation is already waiting");
  EXPECT_EQ(second["result"]["isError"], true);
  EXPECT_EQ(rig.sent, 0);
  EXPECT_TRUE(rig.confirmations->ResolveProductBridgeConfirmation(id, true));
  const Json approved = first.get();
  EXPECT_EQ(approved["result"]["isError"], false) << approved.dump();
  EXPECT_EQ(rig.sent, 1);
  // An "auto" tool asks nobody.
  EXPECT_EQ(rig.Call("tools/call", grant, "3333333333333333", Tool("list_sessions"))["result"]["isError"], false);
  EXPECT_EQ(rig.page.requests.size(), 1u);
  // Without the page's confirmation surface a "confirm" tool is refused.
  rig.server->SetProductBridgeConfirmations(nullptr);
  EXPECT_EQ(rig.Call("tools/call", grant, "4444444444444444", Tool("send_message"))["result"]["content"][0]["text"],
            "this action needs a desktop confirmation surface that is not available");
  EXPECT_EQ(rig.sent, 1);
}

}  // namespace
}  // namespace zolt::sessionmcp::server
