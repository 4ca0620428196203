// The session, timeline and session-import services over the verified
// integration relay, against the engine stand-in run by the real supervisor:
// what reaches the engine (method, target, headers, body), what comes back,
// and the checks that keep a request from going out at all.

#include "backend/modules/sidecar/sessionrelay/services.h"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/modules/sidecar/sessionrelay/route.h"

namespace zolt::sidecar::sessionrelay {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace in = integration;

template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

// The first value of header `name` in a recorded request, or "".
std::string RecordedHeader(const json& request, std::string_view name) {
  for (const auto& pair : request.value("headers", json::array())) {
    if (pair.size() == 2 && ascii::EqualFold(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  }
  return "";
}

TEST(Route, PathSegmentsAndQueries) {
  const struct {
    std::string text;
    std::string segment;
  } segments[] = {
      {"s1", "s1"},
      {"a/b c", "a%2Fb%20c"},
      {"x?y#z%", "x%3Fy%23z%25"},
      {"k=v&w+1@h:2;$,", "k=v&w+1@h:2;$,"},
      {"é", "%C3%A9"},
  };
  for (const auto& s : segments) EXPECT_EQ(PathSegment(s.text), s.segment) << s.text;
  EXPECT_EQ(Query().Text("a", "").Number("n", 0).Number("m", -1).On("/p"), "/p");
  EXPECT_EQ(Query().Text("q", "a b&c=d").Number("n", 3).Text("e", "x").On("/p"), "/p?q=a+b%26c%3Dd&n=3&e=x");
}

class ServicesOverStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(engine_.Start());
    relay_ = relay::NewIntegrationRelay(&engine_.supervisor());
    sessions_.emplace(relay_.get());
    timeline_.emplace(relay_.get());
    imports_.emplace(relay_.get());
    plans_.emplace(relay_.get());
  }
  void TearDown() override { relay_->Close(); }

  void Script(const json& routes) {
    EXPECT_EQ(engine_.Call("PUT", "/api/standin/routes", json{{"routes", routes}}.dump()), 200) << routes.dump();
  }

  // The request the engine recorded last; null when none.
  json Last() const {
    const auto requests = engine_.Requests();
    return requests.empty() ? json() : requests.back();
  }

  relay::testing::ScopedAdapters adapters_;
  relay::testing::StandinEngine engine_;
  std::unique_ptr<relay::GatewayHTTPRelay> relay_;
  std::optional<SessionService> sessions_;
  std::optional<TimelineService> timeline_;
  std::optional<SessionImportService> imports_;
  std::optional<PlansService> plans_;
};

TEST_F(ServicesOverStandin, ListSessionsSendsTheETagAndTurnsA304IntoNotModified) {
  auto fresh = sessions_->ListSessions({.limit = 7, .etag = "e1", .request_id = "r1"});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_FALSE(fresh->not_modified);
  EXPECT_EQ(fresh->limit, 7);
  ASSERT_TRUE(fresh->sessions.has_value());
  EXPECT_TRUE(fresh->sessions->empty());
  json sent = Last();
  EXPECT_EQ(sent.value("target", ""), "/api/sessions?limit=7");
  EXPECT_EQ(RecordedHeader(sent, "If-None-Match"), "e1");

  // Without an etag no validator goes out.
  ASSERT_TRUE(sessions_->ListSessions({.request_id = "r1"}).has_value());
  EXPECT_EQ(Last().value("target", ""), "/api/sessions");
  EXPECT_EQ(RecordedHeader(Last(), "If-None-Match"), "");

  Script(json::array({{{"method", "GET"},
                       {"path", "/api/sessions"},
                       {"replies", {{{"status", 304}, {"headers", {{"ETag", "\"e2\""}}}},
                                    {{"status", 304}}}}}}));
  const struct {
    const char* name;
    std::string etag;
  } cases[] = {
      {"the answer's ETag wins", "\"e2\""},
      {"without one the etag sent is kept", "e1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unchanged = sessions_->ListSessions({.limit = 3, .etag = "e1", .request_id = "r1"});
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().Text();
    EXPECT_TRUE(unchanged->not_modified);
    EXPECT_EQ(unchanged->limit, 3);
    EXPECT_EQ(unchanged->etag, c.etag);
    EXPECT_EQ(in::Encode(*unchanged),
              ojson({{"sessions", json::array()}, {"limit", 3}, {"not_modified", true}, {"etag", c.etag}}).dump());
  }

  // Any other failure is the engine's error, carrying the request id.
  Script(json::array({{{"method", "GET"}, {"path", "/api/sessions"}, {"replies", {{{"status", 503}, {"body", "{}"}}}}}}));
  EXPECT_EQ(ErrText(sessions_->ListSessions({.etag = "e1", .request_id = " r9 "})),
            R"({"code":"unavailable","message":"HTTP 503","retryable":true,"request_id":"r9","status":503})");
}

TEST_F(ServicesOverStandin, EachOperationReachesItsRouteWithItsQueryAndBody) {
  using Op = std::function<std::string()>;  // Runs the operation; its error text.
  const auto run = [](auto result) { return ErrText(result); };
  const struct {
    const char* name;
    Op op;
    std::string method;
    std::string target;
    std::string body;  // "" when none is sent.
  } cases[] = {
      {"get escaped", [&] { return run(sessions_->GetSession({.session_id = "a/b c", .request_id = "r1"})); }, "GET",
       "/api/sessions/a%2Fb%20c", ""},
      {"get page",
       [&] { return run(sessions_->GetSession({.session_id = "s1", .tail = 5, .before = "m 9", .limit = 2})); }, "GET",
       "/api/sessions/s1?tail=5&before=m+9&limit=2", ""},
      {"patch", [&] { return run(sessions_->PatchSession({.session_id = "s1", .pinned = true, .icon = {.set = true}, .request_id = "r1"})); },
       "PATCH", "/api/sessions/s1", R"({"pinned":true,"icon":null,"request_id":"r1"})"},
      {"delete", [&] { return run(sessions_->DeleteSession({.session_id = "s1"})); }, "DELETE", "/api/sessions/s1", ""},
      {"duplicate", [&] { return run(sessions_->DuplicateSession({.session_id = "s1"})); }, "POST",
       "/api/sessions/s1/duplicate", ""},
      {"delete message", [&] { return run(sessions_->DeleteSessionMessage({.session_id = "s1", .entry_id = "e/1"})); },
       "DELETE", "/api/sessions/s1/messages/e%2F1", ""},
      {"solidify", [&] { return run(sessions_->SolidifySessionMessage({.session_id = "s1", .entry_id = "e1"})); },
       "POST", "/api/sessions/s1/messages/e1/solidify", ""},
      {"read", [&] { return run(sessions_->MarkSessionRead({.session_id = "s1"})); }, "POST", "/api/sessions/s1/read",
       ""},
      {"surface", [&] { return run(sessions_->SetSessionSurface({.session_id = "s1", .surface = "work", .cwd = "/w"})); },
       "POST", "/api/sessions/s1/surface", R"({"surface":"work","cwd":"/w"})"},
      {"pinned order", [&] { return run(sessions_->PutPinnedSessionOrder({.ids = std::vector<std::string>{"a", "b"}})); },
       "PUT", "/api/sessions/pinned-order", R"({"ids":["a","b"]})"},
      {"rows defaults", [&] { return run(sessions_->ListSessionRows({})); }, "GET",
       "/api/sessions/rows?surface=chat&sort=recent", ""},
      {"rows all", [&] { return run(sessions_->ListSessionRows({.surface = "work", .sort = "name", .group = "ws", .archived = false, .limit = 4, .cursor = "c1"})); },
       "GET", "/api/sessions/rows?surface=work&sort=name&group=ws&archived=false&limit=4&cursor=c1", ""},
      {"search", [&] { return run(sessions_->SearchSessions({.query = "x", .limit = 3, .cursor = in::JsonValue(in::Json("c2"))})); },
       "POST", "/api/sessions/search", R"({"query":"x","limit":3,"cursor":"c2"})"},
      {"search drops a non-text cursor", [&] { return run(sessions_->SearchSessions({.query = "x", .cursor = in::JsonValue(in::Json(4))})); },
       "POST", "/api/sessions/search", R"({"query":"x"})"},
      {"storage", [&] { return run(sessions_->GetSessionStorage()); }, "GET", "/api/session-storage", ""},
      {"trash", [&] { return run(sessions_->ListSessionTrash({.limit = 2, .offset = 4})); }, "GET",
       "/api/session-trash?limit=2&offset=4", ""},
      {"empty trash", [&] { return run(sessions_->EmptySessionTrash()); }, "DELETE", "/api/session-trash", ""},
      {"trash entry", [&] { return run(sessions_->DeleteSessionTrashEntry({.trash_id = "t 1"})); }, "DELETE",
       "/api/session-trash/t%201", ""},
      {"restore", [&] { return run(sessions_->RestoreSessionTrashEntry({.trash_id = "t1"})); }, "POST",
       "/api/session-trash/t1/restore", ""},
      {"stale", [&] { return run(sessions_->ListStaleSessions({.older_than_days = 30, .limit = 0})); }, "GET",
       "/api/stale-sessions?olderThanDays=30", ""},
      {"delete stale", [&] { return run(sessions_->DeleteStaleSession({.session_id = "s1", .untouched_for_days = 9})); },
       "DELETE", "/api/stale-sessions/s1?untouchedForDays=9", ""},
      {"workspace order", [&] { return run(sessions_->PutWorkspacePinnedOrder({})); }, "PUT",
       "/api/workspaces/pinned-order", R"({"refs":[]})"},
      {"snapshot", [&] { return run(timeline_->SessionSnapshot({.session_id = "s1", .tail = 5, .max_events = 9})); },
       "GET", "/api/agent/sessions/s1/snapshot?tail=5&maxEvents=9", ""},
      {"events", [&] { return run(timeline_->SessionEvents({.session_id = "s1", .after = "7", .until_seq = 9})); },
       "GET", "/api/agent/sessions/s1/events?after=7&untilSeq=9", ""},
      {"history", [&] { return run(timeline_->SessionHistory({.session_id = "s/1", .before = "b", .turns = 2, .page_mode = "turns", .include_terminal = 1})); },
       "GET", "/api/agent/sessions/s%2F1/history?before=b&turns=2&pageMode=turns&includeTerminal=1", ""},
      {"open", [&] { return run(timeline_->OpenSession({.session_id = "s1", .mode = "resume", .human_action_cards = true})); },
       "POST", "/api/agent/sessions/s1/open?mode=resume", R"({"human_action_cards":true})"},
      {"candidates", [&] { return run(imports_->ListSessionImportCandidates({.limit = 5, .sources = std::vector<std::string>{"a", "b"}})); },
       "GET", "/api/session-import/candidates?limit=5&sources=a%2Cb", ""},
      {"start import", [&] { return run(imports_->StartSessionImport({.candidate_ids = std::vector<std::string>{"c"}})); },
       "POST", "/api/session-import", R"({"candidate_ids":["c"]})"},
      {"reconcile", [&] { return run(imports_->ReconcileSessionImports({})); }, "POST",
       "/api/session-import/reconcile", R"({"publication_ids":[]})"},
      {"plans", [&] { return run(plans_->ListPlans({.cwd = "/w x"})); }, "GET", "/api/plans?cwd=%2Fw+x", ""},
      {"plans blank cwd", [&] { return run(plans_->ListPlans({.cwd = " \t"})); }, "GET", "/api/plans", ""},
      {"plan escaped, cwd untrimmed", [&] { return run(plans_->GetPlan({.id = "p/1", .cwd = " /w"})); }, "GET",
       "/api/plans/p%2F1?cwd=+%2Fw", ""},
      {"update", [&] { return run(plans_->UpdatePlan({.id = "p1", .content = "# c", .expected_revision = 0})); },
       "PUT", "/api/plans/p1", R"({"content":"# c","expected_revision":0})"},
      {"update without revision", [&] { return run(plans_->UpdatePlan({.id = "p1", .cwd = "/w", .request_id = "r1"})); },
       "PUT", "/api/plans/p1?cwd=%2Fw", R"({"content":""})"},
      {"delete plan", [&] { return run(plans_->DeletePlan({.id = "p1"})); }, "DELETE", "/api/plans/p1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(), "");
    const json sent = Last();
    EXPECT_EQ(sent.value("method", ""), c.method);
    EXPECT_EQ(sent.value("target", ""), c.target);
    EXPECT_EQ(sent.value("body", ""), c.body);
  }
}

TEST_F(ServicesOverStandin, ChecksRefuseBeforeAnyRequest) {
  using Op = std::function<std::string()>;
  const auto run = [](auto result) { return ErrText(result); };
  const auto refusal = [](std::string message, std::string code = "invalid_argument", bool retryable = false) {
    return ojson({{"code", code}, {"message", message}, {"retryable", retryable}, {"request_id", "r1"}}).dump();
  };
  const struct {
    const char* name;
    Op op;
    std::string error;
  } cases[] = {
      {"get blank id", [&] { return run(sessions_->GetSession({.session_id = "   ", .request_id = " r1 "})); },
       refusal("session_id is required")},
      {"delete", [&] { return run(sessions_->DeleteSession({.session_id = "", .request_id = "r1"})); },
       refusal("session_id is required")},
      {"message without entry", [&] { return run(sessions_->DeleteSessionMessage({.session_id = "s1", .entry_id = " ", .request_id = "r1"})); },
       refusal("session_id and entry_id are required")},
      {"solidify without session", [&] { return run(sessions_->SolidifySessionMessage({.entry_id = "e1", .request_id = "r1"})); },
       refusal("session_id and entry_id are required")},
      {"trash", [&] { return run(sessions_->RestoreSessionTrashEntry({.trash_id = "\t", .request_id = "r1"})); },
       refusal("trash_id is required")},
      {"stale", [&] { return run(sessions_->DeleteStaleSession({.request_id = "r1"})); },
       refusal("session_id is required")},
      {"surface", [&] { return run(sessions_->SetSessionSurface({.surface = "x", .request_id = "r1"})); },
       refusal("session_id is required")},
      {"patch mixes title and pin", [&] { return run(sessions_->PatchSession({.session_id = "s1", .name = {.set = true, .value = "t"}, .pinned = true, .request_id = "r1"})); },
       refusal("a title write cannot be combined with pinned/archived/icon")},
      {"patch title without request id", [&] { return run(sessions_->PatchSession({.session_id = "s1", .name = {.set = true, .value = "t"}, .request_id = " "})); },
       ojson({{"code", "invalid_argument"}, {"message", "a title write requires request_id"}, {"retryable", false}}).dump()},
      {"patch title goes to the rename", [&] { return run(sessions_->PatchSession({.session_id = "s1", .name = {.set = true, .value = "t"}, .request_id = "r1"})); },
       refusal("session title rename requires a connected gateway", "unavailable", true)},
      {"rename without request id", [&] { return run(sessions_->RenameSession({.session_id = "s1", .name = "t"})); },
       ojson({{"code", "invalid_argument"}, {"message", "request_id is required"}, {"retryable", false}}).dump()},
      {"rename unwired", [&] { return run(sessions_->RenameSession({.session_id = "s1", .name = "t", .request_id = "r1"})); },
       refusal("session title rename requires a connected gateway", "unavailable", true)},
      {"snapshot", [&] { return run(timeline_->SessionSnapshot({.request_id = "r1"})); }, refusal("session_id is required")},
      {"events", [&] { return run(timeline_->SessionEvents({.request_id = "r1"})); }, refusal("session_id is required")},
      {"history", [&] { return run(timeline_->SessionHistory({.request_id = "r1"})); }, refusal("session_id is required")},
      {"open", [&] { return run(timeline_->OpenSession({.session_id = " ", .request_id = "r1"})); },
       refusal("session_id is required")},
      {"plan", [&] { return run(plans_->GetPlan({.id = " ", .request_id = "r1"})); }, refusal("id is required")},
      {"plan update", [&] { return run(plans_->UpdatePlan({.content = "c", .request_id = "r1"})); },
       refusal("id is required")},
      {"plan delete", [&] { return run(plans_->DeletePlan({.cwd = "/w", .request_id = "r1"})); },
       refusal("id is required")},
  };
  const std::size_t before = engine_.Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(), c.error);
  }
  EXPECT_EQ(engine_.Requests().size(), before) << "a refused request reached the engine";
}

TEST_F(ServicesOverStandin, RepliesAreDecodedAndAnUnconfiguredRelayIsUnavailable) {
  auto read = sessions_->GetSession({.session_id = "a/b c"});
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->session_id, "a%2Fb%20c") << "the stand-in echoes the segment as it arrived";
  auto order = sessions_->PutPinnedSessionOrder({.ids = std::vector<std::string>{"x"}});
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->ids, std::vector<std::string>{"x"});
  auto restored = sessions_->RestoreSessionTrashEntry({.trash_id = "t1"});
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->session_id, "t1");

  auto plan = plans_->GetPlan({.id = "p1"});
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->id, "p1");
  ASSERT_TRUE(plan->tasks.has_value()) << "an absent list comes back empty";
  auto listed = plans_->ListPlans({});
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_TRUE(listed->plans.has_value());
  EXPECT_TRUE(listed->plans->empty());
  Script(json::array({{{"method", "DELETE"}, {"path", "/api/plans/p1"}, {"replies", {{{"status", 200}, {"body", ""}}}}},
                      {{"method", "GET"}, {"path", "/api/plans/p2"}, {"replies", {{{"status", 200}, {"body", ""}}}}}}));
  EXPECT_EQ(ErrText(plans_->DeletePlan({.id = "p1"})), "") << "an empty answer is a deleted plan";
  EXPECT_EQ(ErrText(plans_->GetPlan({.id = "p2", .request_id = "r2"})),
            R"({"code":"internal","message":"integration response body is empty","retryable":false,"request_id":"r2"})");

  SessionService unconfigured(nullptr);
  EXPECT_EQ(ErrText(unconfigured.ListSessions({.etag = "e1", .request_id = "r1"})),
            R"({"code":"unavailable","message":"integration relay is not configured","retryable":true,"request_id":"r1"})");
}

TEST_F(ServicesOverStandin, CancelRequestsEndsTheWaitingCallOfItsOwnDomain) {
  Script(json::array({{{"method", "GET"},
                       {"path", "/api/sessions/s1"},
                       {"replies", {{{"delay_ms", 30000}, {"body", R"({"session_id":"s1"})"}}}}}}));
  auto call = std::async(std::launch::async, [&] { return sessions_->GetSession({.session_id = "s1", .request_id = "r7"}); });
  ASSERT_TRUE(sidecar::testing::Eventually([&] { return Last().value("target", "") == "/api/sessions/s1"; }));
  // The other domains' registries do not know the id, and cancelling there
  // succeeds without touching the call.
  EXPECT_EQ(ErrText(timeline_->CancelRequests({.request_id = "r7", .domain = "timeline"})), "");
  EXPECT_EQ(ErrText(imports_->CancelRequests({.request_id = "r7", .domain = "sessionImport"})), "");
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(ErrText(sessions_->CancelRequests({.request_id = " r7 ", .domain = "session"})), "");
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel did not reach the call";
  EXPECT_EQ(ErrText(call.get()), R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"r7"})");
}

}  // namespace
}  // namespace zolt::sidecar::sessionrelay
