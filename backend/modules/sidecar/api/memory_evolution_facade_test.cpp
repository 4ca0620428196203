// The bound engine object's memory, evolution and auto-research members on
// the real road: page JSON through the binding registry -> facade -> relay
// service -> verified relay -> engine stand-in run by the supervisor,
// compared with what the stand-in recorded. The evolution service's asset
// deletion, which the page does not reach, is called directly.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/evolution/service/service.h"
#include "backend/modules/memory/service/service.h"
#include "backend/modules/sidecar/api/page_testing.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"

namespace zolt::sidecar::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

using testing::ErrorFields;
using testing::Page;
using testing::PageAnswer;

constexpr const char* kNoBody = "<no body>";

class MemoryEvolutionFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    relay_ = relay::NewIntegrationRelay(&engine_.supervisor());
    memory_.emplace(relay_.get(), [this](std::string_view name, bool fallback) {
      return name == memory::kRecycleBinSwitch ? recycle_bin_.load() : fallback;
    });
    evolution_.emplace(relay_.get());
  }
  void TearDown() override { relay_->Close(); }

  SidecarServices Both() { return {.memory = &*memory_, .evolution = &*evolution_}; }

  // One scripted reply for `verb` `path`.
  void Script(const char* verb, const char* path, int status, const std::string& body) {
    const json routes = json::array({{{"method", verb}, {"path", path}, {"replies", {{{"status", status}, {"body", body}}}}}});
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

  relay::testing::ScopedAdapters adapters_;
  relay::testing::StandinEngine engine_;
  std::unique_ptr<relay::GatewayHTTPRelay> relay_;
  std::atomic<bool> recycle_bin_{true};
  std::optional<memory::Service> memory_;
  std::optional<evolution::Service> evolution_;
  SidecarAPI api_{nullptr};
  Page page_{api_};
};

TEST_F(MemoryEvolutionFacade, EveryMemberSendsItsRecordToItsRouteAndAnswersTheRecord) {
  api_.SetServices(Both());
  const struct {
    const char* method;
    json request;
    const char* verb;
    std::string target;
    std::string body;  // kNoBody: none, and no Content-Type.
    bool list = false;
  } cases[] = {
      // Evolution.
      {"GetEvolutionSnapshot", {{"request_id", "r"}}, "GET", "/api/evolution", kNoBody},
      {"ListEvolutionGenes", {{"q", "   "}, {"page", 0}, {"limit", -5}}, "GET", "/api/evolution/genes", kNoBody},
      {"ListEvolutionGenes", {{"q", "a b"}, {"page", 2}, {"limit", 50}, {"request_id", "never sent"}}, "GET",
       "/api/evolution/genes?limit=50&page=2&q=a+b", kNoBody},
      {"ListEvolutionCapsules", {{"q", " x "}}, "GET", "/api/evolution/capsules?q=+x+", kNoBody},
      {"ListEvolutionEvents", {{"page", 3}}, "GET", "/api/evolution/events?page=3", kNoBody},
      {"GetEvolutionGraph", {{"focus", " x "}, {"session_id", "  "}, {"limit", 4}}, "GET",
       "/api/evolution/graph?focus=+x+&limit=4", kNoBody},
      {"GetEvolutionAssetMap", {{"session_id", "s/1"}}, "GET", "/api/evolution/asset-map?session_id=s%2F1", kNoBody},
      {"GetEvolutionPackAdvice", json::object(), "GET", "/api/evolution/pack-advice", kNoBody},
      {"GetEvolutionSavings", json::object(), "GET", "/api/evolution/savings", kNoBody},
      {"ListEvolutionRunsBySession", {{"session_id", "s 1"}}, "GET", "/api/evolution/by-session/s%201", kNoBody, true},
      {"GetEvolutionRun", {{"run_id", "a/b"}}, "GET", "/api/evolution/runs/a%2Fb", kNoBody},
      {"GetEvolutionRun", {{"run_id", "r "}}, "GET", "/api/evolution/runs/r%20", kNoBody},
      {"ValidateEvolutionCommand",
       {{"command", "c"}, {"operation", "o"}, {"surface", "s"}, {"dry_run", false}, {"request_id", "v"}}, "POST",
       "/api/evolution/commands/validate",
       R"({"command":"c","operation":"o","surface":"s","dry_run":false,"require_confirmation":false})"},
      {"ValidateEvolutionCommand",
       {{"command", "c"}, {"operation", "o"}, {"surface", "s"}, {"target", ""}, {"intent", "i"}, {"dry_run", true},
        {"client_request_id", "k"}},
       "POST", "/api/evolution/commands/validate",
       R"({"command":"c","operation":"o","target":"","surface":"s","intent":"i","dry_run":true,)"
       R"("require_confirmation":false,"client_request_id":"k"})"},
      {"ExecuteEvolutionCommand", {{"validation_id", "v1"}, {"operation", "o"}}, "POST",
       "/api/evolution/commands/execute", R"({"validation_id":"v1","operation":"o","confirm":false})"},
      {"ExecuteEvolutionCommand", {{"validation_id", "v1"}, {"operation", "o"}, {"target", "t"}, {"confirm", true}},
       "POST", "/api/evolution/commands/execute",
       R"({"validation_id":"v1","operation":"o","target":"t","confirm":true})"},
      {"GetAutoResearchCapabilities", json::object(), "GET", "/api/autoresearch/project/capabilities", kNoBody},
      {"ListAutoResearchProjects", json::object(), "GET", "/api/autoresearch/project", kNoBody},
      {"GetAutoResearchProject", {{"project_id", "p/1"}}, "GET", "/api/autoresearch/project/p%2F1", kNoBody},
      {"DispatchAutoResearchProject",
       {{"operation", "create"}, {"operation_id", "op"}, {"expected_revision", 0},
        {"definition", {{"root_goal", "g"}, {"constraints", json::array()}}}, {"request_id", "d"}},
       "POST", "/api/autoresearch/project",
       R"({"operation":"create","operation_id":"op","expected_revision":0,"definition":{"root_goal":"g"}})"},
      {"GetAutoResearchSetup", json::object(), "GET", "/api/autoresearch/setup", kNoBody},
      // Memory.
      {"CreateMemory", {{"content", "c"}, {"tags", {"t"}}, {"importance", 0.5}, {"request_id", "m"}}, "POST",
       "/api/memory", R"({"content":"c","tags":["t"],"importance":0.5})"},
      {"CreateMemoryImportJob", {{"sessionIds", {"s1"}}, {"confirm", true}}, "POST", "/api/memory-import/jobs",
       R"({"sessionIds":["s1"],"confirm":true})"},
      {"GetMemoryImportJob", {{"job_id", "j 1"}}, "GET", "/api/memory-import/jobs/j%201", kNoBody},
      {"CancelMemoryImportJob", {{"job_id", "j1"}}, "POST", "/api/memory-import/jobs/j1/cancel", kNoBody},
      {"GetMemoryEmbedder", json::object(), "GET", "/api/memory/embedder", kNoBody},
      {"ListMemoryEvents", {{"limit", 5}, {"store_status", "x y"}}, "GET",
       "/api/memory/events?limit=5&store_status=x+y", kNoBody, true},
      {"ListMemoryHighlights", {{"project", "p"}, {"project_mode", "strict"}}, "GET",
       "/api/memory/highlights?project=p&project_mode=strict", kNoBody, true},
      {"ListMemoryHighlightsPage", {{"limit", 2}}, "GET", "/api/memory/highlights?limit=2&pins=all", kNoBody},
      {"GetUserProfile", json::object(), "GET", "/api/memory/profile", kNoBody},
      {"PutUserProfile", {{"mutation", {{"action", "set"}, {"locale", "fr"}}}, {"request_id", "u"}}, "PUT",
       "/api/memory/profile", R"({"action":"set","locale":"fr"})"},
      {"RecallMemory", {{"q", "what"}, {"admission_gate", "on"}}, "GET", "/api/memory/recall?admission_gate=on&q=what",
       kNoBody, true},
      {"SetMemoryScope", {{"ids", {"m1"}}, {"scope", {{"type", "global"}}}}, "POST", "/api/memory/scope",
       R"({"ids":["m1"],"scope":{"type":"global"}})"},
      {"RecallHits", {{"q", "q"}, {"worlds", "memory,swarm"}}, "GET", "/api/recall?q=q&worlds=memory%2Cswarm", kNoBody,
       true},
      {"GetRecallGovernance", json::object(), "GET", "/api/recall/governance", kNoBody},
      {"GetGovernanceCockpitSnapshot", {{"limit", 7}}, "GET", "/api/governance-cockpit/v1/snapshot?limit=7", kNoBody},
      {"ListMemoryRecycleBin", {{"audience", "a"}, {"cursor", "c"}}, "GET",
       "/api/memory/recycle-bin?audience=a&cursor=c", kNoBody},
      {"RestoreMemoryRecycleBinEntry", {{"id", "m 1"}, {"project", "p"}}, "POST",
       "/api/memory/recycle-bin/m%201/restore?project=p", kNoBody},
      {"PurgeMemoryRecycleBinEntry", {{"id", "m1"}}, "DELETE", "/api/memory/recycle-bin/m1", kNoBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.request.dump());
    const std::size_t before = Requests().size();
    const PageAnswer answer = page_.Call(c.method, c.request);
    EXPECT_EQ(answer.error, "<none>");
    if (c.list) {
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
    }
  }
}

TEST_F(MemoryEvolutionFacade, BlankIdentifiersAreRefusedBeforeAnyRequest) {
  api_.SetServices(Both());
  const struct {
    const char* method;
    json request;
    const char* message;
  } cases[] = {
      {"GetEvolutionRun", {{"run_id", " \t "}, {"request_id", " r1 "}}, "run_id is required"},
      {"ListEvolutionRunsBySession", {{"session_id", ""}, {"request_id", "r2"}}, "session_id is required"},
      {"GetAutoResearchProject", {{"project_id", "  "}}, "project_id is required"},
      {"GetMemoryImportJob", {{"job_id", " "}}, "job_id is required"},
      {"CancelMemoryImportJob", json::object(), "job_id is required"},
      {"RestoreMemoryRecycleBinEntry", {{"id", "  "}}, "recycle-bin entry id is required"},
      {"PurgeMemoryRecycleBinEntry", json::object(), "recycle-bin entry id is required"},
      {"SetMemoryScope", {{"ids", json::array()}, {"scope", {{"type", "global"}}}}, "ids must not be empty"},
  };
  const std::size_t before = Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const PageAnswer answer = page_.Call(c.method, c.request);
    const json error = ErrorFields(answer.error);
    EXPECT_EQ(error.value("code", ""), "invalid_argument") << answer.error;
    EXPECT_EQ(error.value("message", ""), c.message);
    const std::string id = c.request.value("request_id", "");
    EXPECT_EQ(error.value("request_id", ""), std::string(integration::TrimSpace(id)));
  }
  EXPECT_EQ(Requests().size(), before);
}

TEST_F(MemoryEvolutionFacade, RecycleBinFollowsItsPreSwitch) {
  api_.SetServices(Both());
  recycle_bin_ = false;
  const std::size_t before = Requests().size();
  for (const char* method : {"ListMemoryRecycleBin", "RestoreMemoryRecycleBinEntry", "PurgeMemoryRecycleBinEntry"}) {
    SCOPED_TRACE(method);
    const PageAnswer answer = page_.Call(method, {{"id", "m1"}, {"request_id", " b "}});
    EXPECT_EQ(ErrorFields(answer.error),
              json::parse(R"({"code":"unsupported","message":"memory recycle bin is disabled","retryable":false,)"
                          R"("request_id":"b","status":501,"kernel_code":"memory.unsupported"})"));
  }
  // Closed, the gate comes before the id check.
  EXPECT_EQ(ErrorFields(page_.Call("PurgeMemoryRecycleBinEntry", json::object()).error).value("code", ""),
            "unsupported");
  EXPECT_EQ(Requests().size(), before);

  recycle_bin_ = true;
  const PageAnswer listed = page_.Call("ListMemoryRecycleBin", json::object());
  EXPECT_EQ(listed.error, "<none>");
  EXPECT_EQ(listed.result.value("items", json()), json::array());
  EXPECT_EQ(listed.result.value("nextCursor", json("absent")), nullptr);
  ASSERT_EQ(Requests().size(), before + 1);
  EXPECT_EQ(Requests().back().value("target", ""), "/api/memory/recycle-bin");
}

TEST_F(MemoryEvolutionFacade, AnUnwiredServiceAnswersUnavailableAndTheOtherStillWorks) {
  api_.SetServices({.evolution = &*evolution_});
  const PageAnswer events = page_.Call("ListMemoryEvents", {{"request_id", " e "}});
  EXPECT_EQ(events.result, json::array());
  EXPECT_EQ(ErrorFields(events.error), json::parse(R"({"code":"unavailable","message":"memory integration service )"
                                                   R"(is not wired","retryable":true,"request_id":"e"})"));
  EXPECT_EQ(page_.Call("GetEvolutionSnapshot", json::object()).error, "<none>");

  api_.SetServices({.memory = &*memory_});
  EXPECT_EQ(ErrorFields(page_.Call("GetEvolutionSnapshot", json::object()).error).value("message", ""),
            "evolution integration service is not wired");
  EXPECT_EQ(page_.Call("ListMemoryEvents", json::object()).error, "<none>");
}

TEST_F(MemoryEvolutionFacade, AnswersAreDecodedIntoTheirRecords) {
  api_.SetServices(Both());
  // A profile answer with ok false is a result, not an error.
  Script("GET", "/api/memory/profile", 200,
         R"({"ok":false,"error":"version conflict","expectedVersion":3,"actualVersion":4,"extra":1})");
  const PageAnswer profile = page_.Call("GetUserProfile", json::object());
  EXPECT_EQ(profile.error, "<none>");
  EXPECT_EQ(profile.result,
            json::parse(R"({"ok":false,"error":"version conflict","expectedVersion":3,"actualVersion":4})"));

  // A genes page: null items become [], a null map stays null, raw passes.
  Script("GET", "/api/evolution/genes", 200,
         R"({"items":[{"id":"g","raw":{"l":null}}],"by_category":null,"more":true})");
  const PageAnswer genes = page_.Call("ListEvolutionGenes", json::object());
  EXPECT_EQ(genes.result, json::parse(R"({"items":[{"id":"g","category":"","signals":[],"strategy_steps":0,)"
                                      R"("validation_steps":0,"origin":"","raw":{"l":null}}],)"
                                      R"("page":{"page":0,"limit":0,"total":0},"by_category":null})"));

  // The runs of a conversation: null is the empty list; no body is an error.
  Script("GET", "/api/evolution/by-session/s", 200, "null");
  const PageAnswer none = page_.Call("ListEvolutionRunsBySession", {{"session_id", "s"}});
  EXPECT_EQ(none.error, "<none>");
  EXPECT_EQ(none.result, json::array());
  Script("GET", "/api/evolution/by-session/s", 200, "");
  const json empty = ErrorFields(page_.Call("ListEvolutionRunsBySession", {{"session_id", "s"}}).error);
  EXPECT_EQ(empty.value("code", ""), "internal");
  EXPECT_EQ(empty.value("message", ""), "integration response body is empty");
  Script("GET", "/api/evolution/by-session/s", 200, R"([{"run_id":"r","extra":1},null])");
  EXPECT_EQ(page_.Call("ListEvolutionRunsBySession", {{"session_id", "s"}}).result,
            json::parse(R"([{"run_id":"r","capsule_id":"","outcome_status":"","has_diff":false},)"
                        R"({"run_id":"","capsule_id":"","outcome_status":"","has_diff":false}])"));
}

TEST_F(MemoryEvolutionFacade, AutoResearchRefusalsCarryTheEngineBodyWhenItNamesAnError) {
  api_.SetServices(Both());
  // The common mapping would keep only the inner details.
  const std::string with_error = R"({"error":{"code":"revision_mismatch","details":{"expected":3}},"x":1})";
  Script("POST", "/api/autoresearch/project", 409, with_error);
  const PageAnswer refused =
      page_.Call("DispatchAutoResearchProject", {{"operation", "o"}, {"operation_id", "i"}, {"request_id", " d "}});
  const json error = ErrorFields(refused.error);
  EXPECT_EQ(error.value("code", ""), "conflict") << refused.error;
  EXPECT_EQ(error.value("status", 0), 409);
  EXPECT_EQ(error.value("request_id", ""), "d");
  EXPECT_EQ(error.value("details", json()), json::parse(with_error));

  // Without "error" the common mapping stands: the same as an evolution route
  // answering the same body.
  const std::string without = R"({"code":"stale","message":"m","details":{"d":1},"x":1})";
  Script("GET", "/api/autoresearch/setup", 409, without);
  Script("GET", "/api/evolution/savings", 409, without);
  const json plain = ErrorFields(page_.Call("GetAutoResearchSetup", json::object()).error);
  const json common = ErrorFields(page_.Call("GetEvolutionSavings", json::object()).error);
  EXPECT_EQ(plain.value("code", ""), "conflict");
  EXPECT_EQ(plain, common);
  EXPECT_EQ(plain.value("details", json()), json::parse(R"({"d":1})"));
}

TEST_F(MemoryEvolutionFacade, AssetDeletionPicksItsRouteAndReadsItsAnswerLeniently) {
  const struct {
    std::string kind;
    std::string id;
    std::string target;
  } routes[] = {
      {"Capsule ", "c1", "/api/evolution/capsules/c1"},
      {"CAPSULE", "a/b", "/api/evolution/capsules/a%2Fb"},
      {"", "g 1", "/api/evolution/genes/g%201"},
      {"gene", "g", "/api/evolution/genes/g"},
      {"capsules", "x", "/api/evolution/genes/x"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.kind);
    auto deleted = evolution_->DeleteEvolutionAsset(r.kind, r.id);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
    EXPECT_TRUE(deleted->deleted);
    const std::vector<json> requests = Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().value("method", ""), "DELETE");
    EXPECT_EQ(requests.back().value("target", ""), r.target);
  }
  const struct {
    const char* body;
    bool deleted;
  } answers[] = {{"{}", true}, {"not json", true}, {"", true}, {R"({"deleted":null})", true},
                 {R"({"deleted":false})", false}, {R"({"deleted":true})", true}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.body);
    Script("DELETE", "/api/evolution/genes/g", 200, a.body);
    auto deleted = evolution_->DeleteEvolutionAsset("gene", "g");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
    EXPECT_EQ(deleted->deleted, a.deleted);
  }
  Script("DELETE", "/api/evolution/genes/g", 404, R"({"code":"not_found","message":"gone"})");
  auto missing = evolution_->DeleteEvolutionAsset("gene", "g");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorFields(missing.error().Text()).value("code", ""), "not_found");
}

}  // namespace
}  // namespace zolt::sidecar::api
