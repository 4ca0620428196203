// The bound engine object as the page's road to the integration services:
// members called through the binding registry with the page's JSON, the
// services not wired, the facade handed to itself, and the real road facade
// -> relay service -> verified relay -> engine stand-in run by the supervisor.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/modules/sidecar/sessionrelay/services.h"
#include "backend/modules/sidecar/api/page_testing.h"

namespace zolt::sidecar::api {
namespace {

using nlohmann::json;
using testing::Page;
using testing::PageAnswer;

std::string NotWired(std::string_view label, std::string_view request_id) {
  nlohmann::ordered_json error = {{"code", "unavailable"},
                                  {"message", std::string(label) + " integration service is not wired"},
                                  {"retryable", true}};
  if (!request_id.empty()) error["request_id"] = request_id;
  return error.dump();
}

TEST(SidecarAPIFacade, MembersOfUnwiredServicesAnswerUnavailableAndTheEmptyResult) {
  SidecarAPI api(nullptr);
  Page page(api);
  const struct {
    const char* method;
    std::vector<json> args;
    std::string error;
    json result;
  } cases[] = {
      {"DeleteSession", {{{"session_id", "s1"}, {"request_id", " r1 "}}},
       R"({"code":"unavailable","message":"session integration service is not wired","retryable":true,"request_id":"r1"})",
       json::object()},
      {"EmptySessionTrash", {}, NotWired("session", ""), {{"deleted", 0}}},
      {"GetSessionStorage", {}, NotWired("session", ""), nullptr},
      {"PatchSession", {{{"session_id", "s1"}, {"name", nullptr}, {"request_id", "\tp\n"}}}, NotWired("session", "p"),
       nullptr},
      {"SessionHistory", {{{"session_id", "s1"}, {"request_id", "h"}}}, NotWired("timeline", "h"), nullptr},
      {"OpenSession", {{{"session_id", "s1"}}}, NotWired("timeline", ""), nullptr},
      {"StartSessionImport", {{{"candidate_ids", {"c"}}, {"request_id", "i"}}}, NotWired("sessionImport", "i"),
       nullptr},
      {"CancelRequests", {{{"domain", " plans "}, {"request_id", " c "}}}, NotWired("plans", "c"), json::object()},
      {"CancelRequests", {{{"domain", "im"}}}, NotWired("im", ""), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" " + json(c.args).dump()));
    const PageAnswer answer = page.CallArgs(c.method, c.args);
    EXPECT_EQ(answer.error, c.error);
    if (!c.result.is_null()) {
      EXPECT_EQ(answer.result, c.result);
    }
  }
}

TEST(SidecarAPIFacade, RequireServiceNeedsAnObjectAndTrimsTheRequestId) {
  sessionrelay::PlansService plans(nullptr);
  const struct {
    const void* service;
    const char* label;
    const char* request_id;
    std::string error;  // "" for none.
  } cases[] = {
      {&plans, "plans", " r ", ""},
      {nullptr, "plans", " r ", NotWired("plans", "r")},
      {nullptr, "memory", " \t ", NotWired("memory", "")},
      {nullptr, "session", "", NotWired("session", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Result<void> wired = RequireService(c.service, c.label, c.request_id);
    EXPECT_EQ(wired ? "" : wired.error().Text(), c.error);
  }
}

TEST(SidecarAPIFacade, TheFacadeHandedToItselfIsRemovedAndAnotherFacadeStays) {
  SidecarAPI api(nullptr);
  SidecarAPI other(nullptr);
  sessionrelay::PlansService plans(nullptr);
  const SidecarServices given{.session = &api, .memory = &api, .plans = &plans, .swarm = &other, .im = &api};

  const SidecarServices cleaned = SanitizeSelfInjection(api, given);
  EXPECT_EQ(cleaned.session, nullptr);
  EXPECT_EQ(cleaned.memory, nullptr);
  EXPECT_EQ(cleaned.im, nullptr);
  EXPECT_EQ(cleaned.plans, &plans);
  EXPECT_EQ(cleaned.swarm, static_cast<integration::SwarmService*>(&other));
  EXPECT_EQ(given.memory, static_cast<integration::MemoryService*>(&api)) << "the input was changed";

  // Wired into itself, the member answers "not wired" instead of calling
  // itself without end.
  api.SetServices(given);
  Page page(api);
  EXPECT_EQ(page.CallArgs("CancelRequests", {{{"domain", "memory"}, {"request_id", "m1"}}}).error,
            NotWired("memory", "m1"));
  EXPECT_EQ(page.CallArgs("DeleteSession", {{{"session_id", "s1"}}}).error, NotWired("session", ""));
  // The other facade is a service like any: it answers for its own domains.
  EXPECT_EQ(page.CallArgs("CancelRequests", {{{"domain", "swarm"}, {"request_id", "w"}}}).error, NotWired("swarm", "w"));
}

class FacadeOverStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    relay_ = relay::NewIntegrationRelay(&engine_.supervisor());
    sessions_.emplace(relay_.get());
    timeline_.emplace(relay_.get());
    imports_.emplace(relay_.get());
    api_.SetServices({.session = &*sessions_, .timeline = &*timeline_, .session_import = &*imports_});
  }
  void TearDown() override { relay_->Close(); }

  void Script(const json& routes) {
    EXPECT_EQ(engine_.Call("PUT", "/api/standin/routes", json{{"routes", routes}}.dump()), 200) << routes.dump();
  }

  // The requests the engine recorded.
  std::vector<json> Requests() const { return engine_.Requests(); }
  std::string LastTarget() const {
    const auto requests = Requests();
    return requests.empty() ? "" : requests.back().value("target", "");
  }

  relay::testing::ScopedAdapters adapters_;
  relay::testing::StandinEngine engine_;
  std::unique_ptr<relay::GatewayHTTPRelay> relay_;
  std::optional<sessionrelay::SessionService> sessions_;
  std::optional<sessionrelay::TimelineService> timeline_;
  std::optional<sessionrelay::SessionImportService> imports_;
  SidecarAPI api_{nullptr};
  Page page_{api_};
};

TEST_F(FacadeOverStandin, ThePagesRecordsReachTheEngineAndTheRepliesComeBackAsRecords) {
  const struct {
    const char* method;
    std::vector<json> args;
    std::string target;
  } cases[] = {
      {"DeleteSession", {{{"session_id", "a/b c"}, {"request_id", "r1"}, {"unknown", 1}}}, "/api/sessions/a%2Fb%20c"},
      {"ListSessions", {{{"limit", 5}, {"etag", "e1"}}}, "/api/sessions?limit=5"},
      {"GetSessionStorage", {}, "/api/session-storage"},
      {"EmptySessionTrash", {}, "/api/session-trash"},
      {"SessionSnapshot", {{{"session_id", "s1"}, {"maxEvents", 3}}}, "/api/agent/sessions/s1/snapshot?maxEvents=3"},
      {"ReconcileSessionImports", {{{"publication_ids", {"p"}}}}, "/api/session-import/reconcile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const PageAnswer answer = page_.CallArgs(c.method, c.args);
    EXPECT_EQ(answer.error, "<none>");
    EXPECT_TRUE(answer.result.is_object()) << answer.result.dump();
    EXPECT_EQ(LastTarget(), c.target);
  }

  // The engine's canned reply passes through the record: members it does not
  // list are dropped, absent lists come back empty.
  const PageAnswer read = page_.CallArgs("GetSession", {{{"session_id", "s1"}}});
  EXPECT_EQ(read.error, "<none>");
  EXPECT_EQ(read.result.value("session_id", ""), "s1");
  EXPECT_FALSE(read.result.contains("standin")) << read.result.dump();
  const PageAnswer list = page_.CallArgs("ListSessions", {{{"etag", "e1"}}});
  EXPECT_EQ(list.result.value("sessions", json()), json::array());
}

TEST_F(FacadeOverStandin, RefusedRequestsReachNoEngine) {
  const std::size_t before = Requests().size();
  const struct {
    const char* name;
    const char* method;
    std::vector<json> args;
    std::string error;
  } cases[] = {
      {"blank session id", "DeleteSession", {{{"session_id", "   "}, {"request_id", " r1 "}}},
       R"({"code":"invalid_argument","message":"session_id is required","retryable":false,"request_id":"r1"})"},
      {"rename without the title rewriter", "RenameSession",
       {{{"session_id", "s1"}, {"name", "t"}, {"request_id", "r2"}}},
       R"({"code":"unavailable","message":"session title rename requires a connected gateway","retryable":true,"request_id":"r2"})"},
      {"a number for a text", "DeleteSession", {{{"session_id", 5}}},
       "arguments refused: cannot decode SessionTargetRequest.session_id: expected a text, got an integer"},
      {"a text for a boolean", "PatchSession", {{{"session_id", "s1"}, {"pinned", "yes"}}},
       "arguments refused: cannot decode PatchSessionRequest.pinned: expected a boolean, got a text"},
      {"not an object", "GetSession", {json::array()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageAnswer answer = page_.CallArgs(c.method, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.error.starts_with("arguments refused: ")) << answer.error;
    } else {
      EXPECT_EQ(answer.error, c.error);
    }
  }
  EXPECT_EQ(Requests().size(), before) << "a refused request reached the engine";
}

TEST_F(FacadeOverStandin, CancelRequestsEndsTheWaitingCallOfTheNamedDomainOnly) {
  // Each reply would come only after 3 s; a call that ends canceled was ended
  // by the cancel, not by its reply.
  const json slow = {{"delay_ms", 3000}, {"body", R"({"session_id":"s1"})"}};
  Script(json::array({{{"method", "GET"}, {"path", "/api/sessions/s1"}, {"replies", {slow, slow, slow}}}}));
  const auto get = [&] { return page_.CallArgs("GetSession", {{{"session_id", "s1"}, {"request_id", "r7"}}}); };
  const auto requested = [&](std::size_t count) {
    return sidecar::testing::Eventually([&] {
      std::size_t seen = 0;
      for (const json& r : Requests()) seen += r.value("target", "") == "/api/sessions/s1" ? 1 : 0;
      return seen >= count;
    });
  };
  const std::string canceled = R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"r7"})";

  auto first = std::async(std::launch::async, get);
  ASSERT_TRUE(requested(1));
  // A second call under the same id takes the id over and ends the first.
  auto second = std::async(std::launch::async, get);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get().error, canceled);
  ASSERT_TRUE(requested(2));

  const struct {
    const char* name;
    json request;
    std::string error;
  } untouched[] = {
      {"the same id in another domain", {{"domain", "timeline"}, {"request_id", "r7"}}, "<none>"},
      {"a domain in the wrong case", {{"domain", "Session"}, {"request_id", " r7 "}},
       R"({"code":"invalid_argument","message":"domain is required and must name one typed integration domain","retryable":false,"request_id":"r7"})"},
      {"no domain", {{"request_id", "r7"}},
       R"({"code":"invalid_argument","message":"domain is required and must name one typed integration domain","retryable":false,"request_id":"r7"})"},
      {"another id", {{"domain", "session"}, {"request_id", "r8"}}, "<none>"},
  };
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.name);
    const PageAnswer answer = page_.CallArgs("CancelRequests", {c.request});
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.result, json::object());
  }
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a cancel reached the call";

  EXPECT_EQ(page_.CallArgs("CancelRequests", {{{"domain", " session "}, {"request_id", "r7"}}}).error, "<none>");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel did not reach the call";
  EXPECT_EQ(second.get().error, canceled);
}

}  // namespace
}  // namespace zolt::sidecar::api
