// The bound engine object's extension, MCP, skill, configuration, model,
// plan, miscellany, swarm and messaging members on the real road: page JSON
// through the binding registry -> facade -> relay service -> verified relay
// -> engine stand-in run by the supervisor, compared with what the stand-in
// recorded.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/extensions/service/service.h"
#include "backend/modules/mcp/service/service.h"
#include "backend/modules/models/service/service.h"
#include "backend/modules/sidecar/api/page_testing.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/managementrelay/services.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/modules/sidecar/sessionrelay/services.h"
#include "backend/modules/skills/service/service.h"

namespace zolt::sidecar::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

using testing::ErrorFields;
using testing::Page;
using testing::PageAnswer;

class ManagementFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    relay_ = relay::NewIntegrationRelay(&engine_.supervisor());
    extensions_.emplace(relay_.get());
    mcp_.emplace(relay_.get(), 1s);
    skills_.emplace(relay_.get());
    models_.emplace(relay_.get());
    plans_.emplace(relay_.get());
    misc_.emplace(relay_.get());
    swarm_.emplace(relay_.get());
    im_.emplace(relay_.get());
  }
  void TearDown() override { relay_->Close(); }

  SidecarServices All() {
    return {.extensions = &*extensions_,
            .mcp = &*mcp_,
            .skills = &*skills_,
            .models = &*models_,
            .plans = &*plans_,
            .misc = &*misc_,
            .swarm = &*swarm_,
            .im = &*im_};
  }

  void Script(const json& routes) {
    EXPECT_EQ(engine_.Call("PUT", "/api/standin/routes", json{{"routes", routes}}.dump()), 200) << routes.dump();
  }

  // The requests the engine recorded for the services, without the
  // supervisor's probes and the test's own stand-in calls.
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (json& r : engine_.Requests()) {
      const std::string target = r.value("target", "");
      if (target.starts_with("/api/") && !target.starts_with("/api/health") &&
          !target.starts_with("/api/local-token") && !target.starts_with("/api/standin")) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  std::size_t RequestsTo(std::string_view target) const {
    std::size_t seen = 0;
    for (const json& r : Requests()) seen += r.value("target", "") == target ? 1 : 0;
    return seen;
  }

  relay::testing::ScopedAdapters adapters_;
  relay::testing::StandinEngine engine_;
  std::unique_ptr<relay::GatewayHTTPRelay> relay_;
  std::optional<extensions::Service> extensions_;
  std::optional<mcp::Service> mcp_;
  std::optional<skills::Service> skills_;
  std::optional<models::Service> models_;
  std::optional<sessionrelay::PlansService> plans_;
  std::optional<managementrelay::MiscService> misc_;
  std::optional<managementrelay::SwarmService> swarm_;
  std::optional<managementrelay::ImService> im_;
  SidecarAPI api_{nullptr};
  Page page_{api_};
};

constexpr const char* kNoBody = "<no body>";

TEST_F(ManagementFacade, EveryMemberSendsItsRecordToItsRouteAndAnswersTheRecord) {
  api_.SetServices(All());
  const struct {
    const char* method;
    json request;
    const char* verb;
    std::string target;
    std::string body;  // kNoBody: none, and no Content-Type.
  } cases[] = {
      // Extensions.
      {"ListExtensions", {{"request_id", "r"}}, "GET", "/api/extensions", kNoBody},
      {"SetExtensionEnabled", {{"name", "a/b c"}, {"enabled", false}, {"request_id", "r"}}, "POST",
       "/api/extensions/a%2Fb%20c", R"({"enabled":false})"},
      {"DeleteExtension", {{"name", "x"}}, "DELETE", "/api/extensions/x", kNoBody},
      {"ReloadExtension", {{"name", "x"}}, "POST", "/api/extensions/x/reload", kNoBody},
      {"GetExtensionSettings", {{"name", "my ext"}}, "GET", "/api/extensions/my%20ext/settings", kNoBody},
      {"PutExtensionSettings", {{"name", "x"}, {"values", {{"list", nullptr}, {"n", 1}}}}, "PUT",
       "/api/extensions/x/settings", R"({"values":{"list":null,"n":1}})"},
      {"PutExtensionSettings", {{"name", "x"}}, "PUT", "/api/extensions/x/settings", R"({"values":null})"},
      {"BulkDisableExtensions", json::object(), "POST", "/api/extensions/_actions/bulk-disable", kNoBody},
      // MCP servers.
      {"GetEnterpriseMcpStatus", json::object(), "GET", "/api/mcp/enterprise/status", kNoBody},
      {"ReloadMcp", json::object(), "POST", "/api/mcp/reload", kNoBody},
      {"ListMcpServers", json::object(), "GET", "/api/mcp/servers", kNoBody},
      {"UpsertMcpServer", {{"name", "fs"}, {"config", {{"command", "x"}, {"args", nullptr}}}, {"request_id", "u"}},
       "POST", "/api/mcp/servers", R"({"name":"fs","config":{"args":null,"command":"x"}})"},
      {"UpsertMcpServer", {{"name", " fs "}}, "POST", "/api/mcp/servers", R"({"name":" fs ","config":null})"},
      {"GetMcpServer", {{"name", "a/b c"}}, "GET", "/api/mcp/servers/a%2Fb%20c", kNoBody},
      {"DeleteMcpServer", {{"name", "fs"}}, "DELETE", "/api/mcp/servers/fs", kNoBody},
      {"TestMcpServer", {{"name", "fs"}}, "POST", "/api/mcp/servers/fs/test", kNoBody},
      {"ListMcpServerTools", {{"name", "fs"}}, "GET", "/api/mcp/servers/fs/tools", kNoBody},
      {"CallMcpTool", {{"name", "fs"}, {"tool", "read file"}, {"arguments", {{"path", "/x"}}}, {"request_id", "t"}},
       "POST", "/api/mcp/servers/fs/tools/read%20file/call", R"({"arguments":{"path":"/x"}})"},
      {"CallMcpTool", {{"name", "fs"}, {"tool", "t"}}, "POST", "/api/mcp/servers/fs/tools/t/call",
       R"({"arguments":null})"},
      // Skills.
      {"ListSkills", json::object(), "GET", "/api/skills", kNoBody},
      {"UpsertSkill",
       {{"id", "s1"}, {"version", "1"}, {"description", "d"}, {"keywords", json::array()},
        {"capabilities", {{"allow_bash", true}}}, {"body", "b"}, {"request_id", "never sent"}},
       "POST", "/api/skills",
       R"({"id":"s1","version":"1","description":"d","authors":null,"keywords":[],"capabilities":{"allow_bash":true,)"
       R"("allow_filesystem_write":false,"allow_web_fetch":false,"allow_web_search":false,"allowed_domains":null},"body":"b"})"},
      {"GetSkill", {{"id", "a b"}}, "GET", "/api/skills/a%20b", kNoBody},
      {"DeleteSkill", {{"id", "s1"}}, "DELETE", "/api/skills/s1", kNoBody},
      // Configuration and models.
      {"GetConfig", json::object(), "GET", "/api/config", kNoBody},
      {"PutConfig", {{"key", "theme"}, {"request_id", "c"}}, "PUT", "/api/config", R"({"key":"theme","value":null})"},
      {"PutConfig", {{"key", ""}, {"value", ""}}, "PUT", "/api/config", R"({"key":"","value":""})"},
      {"ListModels", json::object(), "GET", "/api/models", kNoBody},
      {"ReloadModels", json::object(), "POST", "/api/models/reload", kNoBody},
      {"GetRouterSettings", json::object(), "GET", "/api/settings/router", kNoBody},
      {"PutRouterSettings", {{"defaultTier", "fast"}, {"request_id", "p"}}, "PUT", "/api/settings/router",
       R"({"defaultTier":"fast"})"},
      {"PutRouterSettings", {{"enabled", false}, {"tiers", json::object()}}, "PUT", "/api/settings/router",
       R"({"enabled":false,"tiers":{}})"},
      {"PutRouterSettings",
       {{"tiers", {{"fast", {{"provider", "p"}}}}}, {"compactionSummary", {{"mode", "auto"}, {"tier", "fast"}}}},
       "PUT", "/api/settings/router",
       R"({"tiers":{"fast":{"provider":"p","modelId":""}},"compactionSummary":{"mode":"auto","tier":"fast"}})"},
      {"PutRouterSettings", json::object(), "PUT", "/api/settings/router", "{}"},
      {"ListEngines", {{"refresh", true}}, "GET", "/api/engines?refresh=1", kNoBody},
      {"ListEngines", {{"refresh", false}}, "GET", "/api/engines", kNoBody},
      // Plans.
      {"ListPlans", {{"cwd", "  "}}, "GET", "/api/plans", kNoBody},
      {"GetPlan", {{"id", "p 1"}, {"cwd", "w"}}, "GET", "/api/plans/p%201?cwd=w", kNoBody},
      {"UpdatePlan", {{"id", "p1"}, {"content", "# T"}}, "PUT", "/api/plans/p1", R"({"content":"# T"})"},
      {"DeletePlan", {{"id", "p1"}}, "DELETE", "/api/plans/p1", kNoBody},
      // Miscellany.
      {"Complete", {{"prompt", "hi"}, {"max_tokens", 0}}, "POST", "/api/complete", R"({"prompt":"hi"})"},
      {"Complete", {{"prompt", "hi"}, {"system", "s"}, {"max_tokens", 5}, {"model", "m"}}, "POST", "/api/complete",
       R"({"prompt":"hi","system":"s","max_tokens":5,"model":"m"})"},
      {"GetRunningTasks", {{"session", ""}}, "GET", "/api/agent/tasks/running?session=", kNoBody},
      {"GetTranscriptRecovery", json::object(), "GET", "/api/agent/transcript/recovery", kNoBody},
      {"ListScheduledTasks", json::object(), "GET", "/api/scheduled-tasks", kNoBody},
      {"ListSystemBrowserInstances", json::object(), "GET", "/api/system-browser/instances", kNoBody},
      // Swarm.
      {"GetBacklog", json::object(), "GET", "/api/autonomy-backlog", kNoBody},
      {"CreateBacklogTask", {{"goal", "g"}}, "POST", "/api/autonomy-backlog", R"({"goal":"g"})"},
      {"CreateBacklogTask", {{"goal", "g"}, {"category", "c"}}, "POST", "/api/autonomy-backlog",
       R"({"goal":"g","category":"c"})"},
      {"GetConsent", json::object(), "GET", "/api/swarm/consent", kNoBody},
      {"GetEmergence", json::object(), "GET", "/api/swarm/emergence", kNoBody},
      {"ApproveLanPairing", {{"pairing_request_id", "p9"}, {"request_id", "own"}}, "POST",
       "/api/swarm/lan/pairing/approve", R"({"request_id":"p9"})"},
      {"CancelLanPairing", {{"pairing_request_id", "p9"}, {"request_id", "own"}}, "POST",
       "/api/swarm/lan/pairing/cancel", R"({"request_id":"p9"})"},
      {"RejectLanPairing", {{"pairing_request_id", "p9"}}, "POST", "/api/swarm/lan/pairing/reject",
       R"({"request_id":"p9"})"},
      {"DispatchTask", {{"target_cell", "c"}, {"goal", "g"}, {"allowed_tools", json::array()}}, "POST",
       "/api/swarm/tasks/dispatch", R"({"target_cell":"c","goal":"g","allowed_tools":[]})"},
      {"DispatchTask", {{"target_cell", "c"}, {"goal", "g"}, {"max_iterations", 3}}, "POST",
       "/api/swarm/tasks/dispatch", R"({"target_cell":"c","goal":"g","max_iterations":3})"},
      {"GetLanSnapshot", json::object(), "GET", "/api/swarm/lan", kNoBody},
      {"GetSnapshot", json::object(), "GET", "/api/swarm", kNoBody},
      {"ListTasks", json::object(), "GET", "/api/swarm/tasks", kNoBody},
      {"PutConsent", {{"accept_tasks", true}}, "PUT", "/api/swarm/consent", R"({"accept_tasks":true})"},
      {"RemoveTrustedLanPeer", {{"cell_id", "c 1"}}, "DELETE", "/api/swarm/lan/trusted/c%201", kNoBody},
      {"RescanLanPeers", json::object(), "POST", "/api/swarm/lan/rescan", kNoBody},
      {"SetLanEnabled", {{"enabled", true}}, "PUT", "/api/swarm/lan", R"({"enabled":true})"},
      {"StartLanPairing", {{"cell_id", "c1"}}, "POST", "/api/swarm/lan/pairing", R"({"cell_id":"c1"})"},
      // Messaging.
      {"CheckProactiveTest", {{"instance", " i1 "}}, "GET", "/api/im/proactive/test?instance=i1", kNoBody},
      {"SendProactiveTest", {{"instance", "i1"}}, "POST", "/api/im/proactive/test?instance=i1", kNoBody},
      {"DeleteSticker", {{"id", " st 1 "}}, "DELETE", "/api/im/stickers/st%201", kNoBody},
      {"GetStickerImage", {{"id", "st1"}}, "GET", "/api/im/stickers/st1/image", kNoBody},
      {"ImportSticker", {{"data_base64", "aGk="}, {"emotions", {"happy"}}}, "POST", "/api/im/stickers",
       R"({"dataBase64":"aGk=","emotions":["happy"]})"},
      {"ListProactiveRecords", {{"instance", "i1"}, {"limit", 5}}, "GET", "/api/im/proactive/records?instance=i1&limit=5",
       kNoBody},
      {"ListProactiveRecords", {{"instance", " "}}, "GET", "/api/im/proactive/records", kNoBody},
      {"ListStickers", json::object(), "GET", "/api/im/stickers", kNoBody},
      {"PurgeInstance", {{"channel", "wx"}, {"instance_id", "a/b"}, {"mode", "soft"}, {"dry_run", false}}, "POST",
       "/api/im/instances/wx/a%2Fb/purge?mode=soft", kNoBody},
      {"PurgeInstance", {{"channel", "wx"}, {"instance_id", "i"}, {"mode", "hard"}, {"dry_run", true}}, "POST",
       "/api/im/instances/wx/i/purge?dryRun=1&mode=hard", kNoBody},
      {"SetStickerLibrary", {{"builtin_enabled", false}}, "PUT", "/api/im/stickers", R"({"builtinEnabled":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.request.dump());
    const std::size_t before = Requests().size();
    const PageAnswer answer = page_.Call(c.method, c.request);
    EXPECT_EQ(answer.error, "<none>");
    if (std::string_view(c.method) == "ListTasks") {
      EXPECT_EQ(answer.result, json::array());
    } else {
      EXPECT_TRUE(answer.result.is_object()) << answer.result.dump();
      EXPECT_FALSE(answer.result.contains("standin")) << answer.result.dump();
    }
    const std::vector<json> requests = Requests();
    ASSERT_EQ(requests.size(), before + 1) << (requests.empty() ? "" : requests.back().dump());
    const json& sent = requests.back();
    EXPECT_EQ(sent.value("method", ""), c.verb);
    EXPECT_EQ(sent.value("target", ""), c.target);
    const std::string body = sent.value("body", "");
    if (c.body == kNoBody) {
      EXPECT_EQ(body, "");
      EXPECT_FALSE(relay::testing::HasHeader(sent, "Content-Type"));
    } else {
      EXPECT_EQ(ordered_json::parse(body, nullptr, false).dump(), c.body);
      EXPECT_TRUE(relay::testing::HasHeader(sent, "Content-Type"));
    }
  }
}

TEST_F(ManagementFacade, AnswersKeepTheirRecordsShape) {
  api_.SetServices(All());
  // Members a record always writes are written, null when absent; the image
  // comes back as base64 with its media type.
  const PageAnswer config = page_.Call("GetConfig", json::object());
  EXPECT_EQ(config.result, json::parse(R"({"entries":[{"key":"model","value":"standin-model","source":"file",
                                         "env_var":null,"redacted":false}],"config_path":"standin-engine/config.toml"})"));
  EXPECT_EQ(engine_.Call("PUT", "/api/standin/config", R"({"redacted":["model"]})"), 200);
  EXPECT_EQ(page_.Call("GetConfig", json::object()).result["entries"][0]["value"], nullptr);
  const PageAnswer image = page_.Call("GetStickerImage", {{"id", "s"}});
  EXPECT_EQ(image.result.value("mime", ""), "image/png");
  EXPECT_TRUE(image.result.value("data", "").starts_with("iVBORw0KGgo")) << image.result.dump();
  const PageAnswer completion = page_.Call("Complete", {{"prompt", "p"}});
  EXPECT_EQ(completion.result,
            json::parse(R"({"text":"stand-in: canned completion, no model","stop_reason":"canned"})"));
  // A locked configuration is the engine's refusal, with its status.
  EXPECT_EQ(engine_.Call("PUT", "/api/standin/config", R"({"locked":true})"), 200);
  const json locked = ErrorFields(page_.Call("PutConfig", {{"key", "k"}, {"request_id", " w "}}).error);
  EXPECT_EQ(locked.value("status", 0), 403);
  EXPECT_EQ(locked.value("kernel_code", ""), "policy_locked") << locked.dump();
  EXPECT_EQ(locked.value("request_id", ""), "w");
}

TEST_F(ManagementFacade, BlankNamesAreRefusedBeforeAnyRequest) {
  api_.SetServices(All());
  const std::size_t before = Requests().size();
  const struct {
    const char* method;
    json request;
    std::string message;
  } cases[] = {
      {"GetPlan", {{"id", "  "}, {"request_id", " r1 "}}, "id is required"},
      {"SetExtensionEnabled", {{"name", "  "}, {"enabled", true}, {"request_id", " r1 "}}, "name is required"},
      {"GetExtensionSettings", {{"name", "\t"}}, "name is required"},
      {"CallMcpTool", {{"name", " "}, {"tool", " "}, {"request_id", " r1 "}}, "name is required"},
      {"CallMcpTool", {{"name", "fs"}, {"tool", ""}, {"request_id", " r1 "}}, "tool is required"},
      {"GetMcpServer", {{"name", ""}}, "name is required"},
      {"UpsertSkill", {{"id", " "}}, "id is required"},
      {"DeleteSkill", {{"id", ""}}, "id is required"},
      {"RemoveTrustedLanPeer", {{"cell_id", " "}}, "cell_id is required"},
      {"CheckProactiveTest", {{"instance", " "}}, "instance is required"},
      {"ImportSticker", {{"data_base64", ""}}, "data_base64 is required"},
      {"DeleteSticker", {{"id", " "}}, "id is required"},
      {"PurgeInstance", {{"channel", " "}, {"instance_id", "i"}, {"mode", "soft"}}, "channel and instance_id are required"},
      {"PurgeInstance", {{"channel", "c"}, {"instance_id", "i"}, {"mode", "Soft"}}, "mode must be detach, soft or hard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.request.dump());
    const PageAnswer answer = page_.Call(c.method, c.request);
    const json error = ErrorFields(answer.error);
    EXPECT_EQ(error.value("code", ""), "invalid_argument") << answer.error;
    EXPECT_EQ(error.value("message", ""), c.message);
    EXPECT_EQ(error.value("retryable", true), false);
    EXPECT_EQ(error.value("request_id", ""), c.request.contains("request_id") ? "r1" : "");
  }
  EXPECT_EQ(Requests().size(), before) << "a refused request reached the engine";
}

TEST_F(ManagementFacade, AToolCallAnswerOverSixteenMebibytesIsRefusedWithTheCap) {
  api_.SetServices(All());
  const auto call = [&](std::int64_t bytes) {
    return page_.Call("CallMcpTool",
                      {{"name", "fs"}, {"tool", "big"}, {"arguments", {{"body_bytes", bytes}}}, {"request_id", " big "}});
  };
  const PageAnswer at_cap = call(16777216);
  EXPECT_EQ(at_cap.error, "<none>");
  EXPECT_EQ(at_cap.result.value("ok", false), true);
  EXPECT_GT(at_cap.result.value("result", "").size(), 16777000u);

  const PageAnswer over = call(16777217);
  EXPECT_EQ(over.error,
            R"({"code":"unsupported","message":"mcp tool call response exceeds the 16 MiB relay cap","retryable":false,)"
            R"("request_id":"big","details":{"cap_bytes":16777216}})");
  EXPECT_EQ(over.result, json::parse(R"({"ok":false})")) << "not the empty result";
}

TEST_F(ManagementFacade, ListsTheEngineSendsAsNullReachThePageEmpty) {
  api_.SetServices(All());
  Script(json::array({
      {{"method", "GET"}, {"path", "/api/models"}, {"replies", {{{"body", R"({"models":null,"standin":"canned"})"}}}}},
      {{"method", "GET"}, {"path", "/api/skills"}, {"replies", {{{"body", R"({"skills":null})"}}}}},
      {{"method", "GET"},
       {"path", "/api/autonomy-backlog"},
       {"replies", {{{"body", R"({"tasks":null,"count":0})"}}}}},
      {{"method", "GET"},
       {"path", "/api/mcp/servers/fs"},
       {"replies", {{{"body", R"({"summary":{"name":"fs"},"raw":{"list":null,"standin":"kept"}})"}}}}},
      {{"method", "GET"},
       {"path", "/api/mcp/servers/fs/tools"},
       {"replies", {{{"body", R"({"ok":true,"tools":[{"name":"t","inputSchema":{"required":null}}]})"}}}}},
  }));
  const struct {
    const char* method;
    json request;
    const char* key;
    json expected;
  } cases[] = {
      {"ListModels", json::object(), "models", json::array()},
      {"ListSkills", json::object(), "skills", json::array()},
      {"GetBacklog", json::object(), "tasks", json::array()},
      {"GetBacklog", json::object(), "recent_outcomes", json::array()},
      // Free JSON passes untouched, its null lists and foreign members included.
      {"GetMcpServer", {{"name", "fs"}}, "raw", {{"list", nullptr}, {"standin", "kept"}}},
      {"ListMcpServerTools", {{"name", "fs"}}, "tools", json::parse(R"([{"name":"t","inputSchema":{"required":null}}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.key);
    const PageAnswer answer = page_.Call(c.method, c.request);
    EXPECT_EQ(answer.error, "<none>");
    EXPECT_EQ(answer.result.value(c.key, json()), c.expected) << answer.result.dump();
    EXPECT_FALSE(answer.result.contains("standin")) << answer.result.dump();
  }
}

TEST_F(ManagementFacade, AReloadPastItsDeadlineTimesOutAndANewerCallTakesTheIdOver) {
  api_.SetServices(All());
  // The reload's limit is 1 s in this fixture; the answer comes after 2 s.
  Script(json::array({
      {{"method", "POST"}, {"path", "/api/mcp/reload"}, {"replies", {{{"delay_ms", 2000}, {"body", R"({"ok":true})"}}}}},
      {{"method", "GET"},
       {"path", "/api/models"},
       {"replies", {{{"delay_ms", 3000}, {"body", R"({"models":[]})"}}}}},
  }));
  EXPECT_EQ(page_.Call("ReloadMcp", {{"request_id", " slow "}}).error,
            R"({"code":"deadline_exceeded","message":"operation timed out","retryable":true,"request_id":"slow"})");

  const auto list = [&] { return page_.Call("ListModels", {{"request_id", "m1"}}); };
  auto first = std::async(std::launch::async, list);
  ASSERT_TRUE(sidecar::testing::Eventually([&] { return RequestsTo("/api/models") >= 1; }));
  auto second = std::async(std::launch::async, list);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().error,
            R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"m1"})");
  // The newer call runs on to the answer, and CancelRequests of the domain
  // reaches it.
  ASSERT_TRUE(sidecar::testing::Eventually([&] { return RequestsTo("/api/models") >= 2; }));
  EXPECT_EQ(page_.Call("CancelRequests", {{"domain", " models "}, {"request_id", "m1"}}).error, "<none>");
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second.get().error,
            R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"m1"})");
}

TEST_F(ManagementFacade, AMissingServiceAnswersUnavailableWhileTheOthersWork) {
  SidecarServices services = All();
  services.swarm = nullptr;
  services.mcp = nullptr;
  api_.SetServices(services);
  const std::size_t before = Requests().size();
  EXPECT_EQ(page_.Call("GetConsent", {{"request_id", " c "}}).error,
            R"({"code":"unavailable","message":"swarm integration service is not wired","retryable":true,"request_id":"c"})");
  EXPECT_EQ(page_.Call("ListTasks", json::object()).error,
            R"({"code":"unavailable","message":"swarm integration service is not wired","retryable":true})");
  EXPECT_EQ(page_.Call("ListMcpServers", json::object()).error,
            R"({"code":"unavailable","message":"mcp integration service is not wired","retryable":true})");
  EXPECT_EQ(Requests().size(), before) << "a member of a missing service reached the engine";

  const PageAnswer models = page_.Call("ListModels", json::object());
  EXPECT_EQ(models.error, "<none>");
  EXPECT_EQ(models.result, json::parse(R"({"models":[]})"));
  EXPECT_EQ(page_.Call("ListExtensions", json::object()).error, "<none>");
  EXPECT_EQ(page_.Call("ListSkills", json::object()).error, "<none>");
}

}  // namespace
}  // namespace zolt::sidecar::api
