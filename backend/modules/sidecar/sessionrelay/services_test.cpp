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
  const struct {
    const char* name;
    Query query;
    std::string route;
  } queries[] = {
      {"nothing set", Query().Text("a", "").Number("n", 0).Number("m", -1), "/p"},
      {"sorted by key", Query().Text("q", "a b&c=d").Number("n", 3).Text("e", "x"), "/p?e=x&n=3&q=a+b%26c%3Dd"},
      {"upper case sorts first", Query().Text("tail", "1").Text("maxEvents", "2").Text("Z", "3"),
       "/p?Z=3&maxEvents=2&tail=1"},
      {"always and any number", Query().Always("after", "").AnyNumber("tail", 0).AnyNumber("seq", -2),
       "/p?after=&seq=-2&tail=0"},
      {"a comma and a backslash", Query().Text("s", "a,b").Text("w", "c:\\x y"), "/p?s=a%2Cb&w=c%3A%5Cx+y"},
  };
  for (const auto& q : queries) EXPECT_EQ(q.query.On("/p"), q.route) << q.name;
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
              ojson({{"sessions", nullptr}, {"limit", 3}, {"not_modified", true}, {"etag", c.etag}}).dump())
        << "an unchanged list hands back no sessions";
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
       "/api/sessions/s1?before=m+9&limit=2&tail=5", ""},
      {"get tail 0", [&] { return run(sessions_->GetSession({.session_id = "s1", .tail = 0})); }, "GET",
       "/api/sessions/s1?tail=0", ""},
      {"get tail negative", [&] { return run(sessions_->GetSession({.session_id = "s1", .tail = -3, .limit = 0})); },
       "GET", "/api/sessions/s1?tail=-3", ""},
      {"patch", [&] { return run(sessions_->PatchSession({.session_id = "s1", .pinned = true, .icon = {.set = true}, .request_id = "r1"})); },
       "PATCH", "/api/sessions/s1", R"({"pinned":true,"icon":null,"request_id":"r1"})"},
      {"patch nothing", [&] { return run(sessions_->PatchSession({.session_id = "s1"})); }, "PATCH",
       "/api/sessions/s1", "{}"},
      {"patch blank request id stays home", [&] { return run(sessions_->PatchSession({.session_id = "s1", .archived = false, .request_id = "  "})); },
       "PATCH", "/api/sessions/s1", R"({"archived":false})"},
      {"patch icon", [&] { return run(sessions_->PatchSession({.session_id = "s1", .icon = {.set = true, .value = "star"}})); },
       "PATCH", "/api/sessions/s1", R"({"icon":"star"})"},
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
      {"surface empty with reason", [&] { return run(sessions_->SetSessionSurface({.session_id = "s1", .reason = "moved"})); },
       "POST", "/api/sessions/s1/surface", R"({"surface":"","reason":"moved"})"},
      {"pinned order", [&] { return run(sessions_->PutPinnedSessionOrder({.ids = std::vector<std::string>{"a", "b"}})); },
       "PUT", "/api/sessions/pinned-order", R"({"ids":["a","b"]})"},
      {"pinned order missing", [&] { return run(sessions_->PutPinnedSessionOrder({})); }, "PUT",
       "/api/sessions/pinned-order", R"({"ids":null})"},
      {"pinned order empty", [&] { return run(sessions_->PutPinnedSessionOrder({.ids = std::vector<std::string>{}})); },
       "PUT", "/api/sessions/pinned-order", R"({"ids":[]})"},
      {"rows defaults", [&] { return run(sessions_->ListSessionRows({})); }, "GET",
       "/api/sessions/rows?sort=recent&surface=chat", ""},
      {"rows group given empty", [&] { return run(sessions_->ListSessionRows({.group = "", .archived = true})); },
       "GET", "/api/sessions/rows?archived=true&group=&sort=recent&surface=chat", ""},
      {"rows all", [&] { return run(sessions_->ListSessionRows({.surface = "work", .sort = "name", .group = "ws", .archived = false, .limit = 4, .cursor = "c1"})); },
       "GET", "/api/sessions/rows?archived=false&cursor=c1&group=ws&limit=4&sort=name&surface=work", ""},
      {"search", [&] { return run(sessions_->SearchSessions({.query = "x", .limit = 3, .cursor = in::JsonValue(in::Json("c2"))})); },
       "POST", "/api/sessions/search", R"({"query":"x","limit":3,"cursor":"c2"})"},
      {"search drops a non-text cursor", [&] { return run(sessions_->SearchSessions({.query = "x", .cursor = in::JsonValue(in::Json(4))})); },
       "POST", "/api/sessions/search", R"({"query":"x"})"},
      {"search drops a null or empty cursor", [&] { return run(sessions_->SearchSessions({.cursor = in::JsonValue(in::Json("")), .include_session_ids = std::vector<std::string>{}})); },
       "POST", "/api/sessions/search", R"({"query":""})"},
      {"search within sessions", [&] { return run(sessions_->SearchSessions({.query = "y", .include_session_ids = std::vector<std::string>{"s1"}})); },
       "POST", "/api/sessions/search", R"({"query":"y","include_session_ids":["s1"]})"},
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
       "/api/workspaces/pinned-order", R"({"refs":null})"},
      {"snapshot", [&] { return run(timeline_->SessionSnapshot({.session_id = "s1", .tail = 5, .max_events = 9})); },
       "GET", "/api/agent/sessions/s1/snapshot?maxEvents=9&tail=5", ""},
      {"snapshot without query", [&] { return run(timeline_->SessionSnapshot({.session_id = "s1"})); }, "GET",
       "/api/agent/sessions/s1/snapshot", ""},
      {"events", [&] { return run(timeline_->SessionEvents({.session_id = "s1", .after = "7", .until_seq = 9})); },
       "GET", "/api/agent/sessions/s1/events?after=7&untilSeq=9", ""},
      {"events after nothing", [&] { return run(timeline_->SessionEvents({.session_id = "s1", .limit = 0, .until_seq = 0})); },
       "GET", "/api/agent/sessions/s1/events?after=&untilSeq=0", ""},
      {"events with a limit", [&] { return run(timeline_->SessionEvents({.session_id = "s1", .limit = 50})); }, "GET",
       "/api/agent/sessions/s1/events?after=&limit=50", ""},
      {"history", [&] { return run(timeline_->SessionHistory({.session_id = "s/1", .before = "b", .turns = 2, .page_mode = "turns", .include_terminal = 1})); },
       "GET", "/api/agent/sessions/s%2F1/history?before=b&includeTerminal=1&pageMode=turns&turns=2", ""},
      {"history before nothing", [&] { return run(timeline_->SessionHistory({.session_id = "s1", .limit = 0, .max_events = 4, .until_seq = 0, .include_terminal = 0})); },
       "GET", "/api/agent/sessions/s1/history?before=&includeTerminal=0&maxEvents=4&untilSeq=0", ""},
      {"open", [&] { return run(timeline_->OpenSession({.session_id = "s1", .mode = "resume", .human_action_cards = true})); },
       "POST", "/api/agent/sessions/s1/open?mode=resume", R"({"human_action_cards":true})"},
      {"open with nothing", [&] { return run(timeline_->OpenSession({.session_id = "s1", .surface = " \t"})); }, "POST",
       "/api/agent/sessions/s1/open", "null"},
      {"open surface trimmed", [&] { return run(timeline_->OpenSession({.session_id = "s1", .human_action_cards = false, .surface = " chat "})); },
       "POST", "/api/agent/sessions/s1/open", R"({"human_action_cards":false,"surface":"chat"})"},
      {"candidates", [&] { return run(imports_->ListSessionImportCandidates({.limit = 5, .sources = std::vector<std::string>{"a", "b"}})); },
       "GET", "/api/session-import/candidates?limit=5&sources=a%2Cb", ""},
      {"candidates cursor", [&] { return run(imports_->ListSessionImportCandidates({.limit = 25, .cursor = "x", .sources = std::vector<std::string>{}})); },
       "GET", "/api/session-import/candidates?cursor=x&limit=25", ""},
      {"candidates bare", [&] { return run(imports_->ListSessionImportCandidates({.request_id = "r1"})); }, "GET",
       "/api/session-import/candidates", ""},
      {"start import missing", [&] { return run(imports_->StartSessionImport({.request_id = "r1"})); }, "POST",
       "/api/session-import", R"({"candidate_ids":null})"},
      {"start import", [&] { return run(imports_->StartSessionImport({.candidate_ids = std::vector<std::string>{"c"}})); },
       "POST", "/api/session-import", R"({"candidate_ids":["c"]})"},
      {"reconcile", [&] { return run(imports_->ReconcileSessionImports({})); }, "POST",
       "/api/session-import/reconcile", R"({"publication_ids":null})"},
      {"reconcile ids", [&] { return run(imports_->ReconcileSessionImports({.publication_ids = std::vector<std::string>{"p1"}})); },
       "POST", "/api/session-import/reconcile", R"({"publication_ids":["p1"]})"},
      {"plans", [&] { return run(plans_->ListPlans({.cwd = "/w x"})); }, "GET", "/api/plans?cwd=%2Fw+x", ""},
      {"plans blank cwd", [&] { return run(plans_->ListPlans({.cwd = " \t"})); }, "GET", "/api/plans", ""},
      {"plans cwd backslash", [&] { return run(plans_->ListPlans({.cwd = "C:\\w"})); }, "GET",
       "/api/plans?cwd=C%3A%5Cw", ""},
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

// What the page gets back for what the engine answers: each case scripts the
// engine's reply on one route and runs one operation against it.
TEST_F(ServicesOverStandin, AnswersBecomeTheRecordOrTheErrorThePageReceives) {
  // The operation's reply record encoded, or its error text.
  using Op = std::function<std::string()>;
  const auto run = [](auto result) { return result ? in::Encode(*result) : result.error().Text(); };
  const struct {
    const char* name;
    json script;  // One scripted route: method, path, replies.
    Op op;
    std::string answer;
    bool prefix = false;  // `answer` is only the start of what comes back.
  } cases[] = {
      {"delete answered 204 without a body",
       {{"method", "DELETE"}, {"path", "/api/sessions/s1"}, {"replies", {{{"status", 204}}}}},
       [&] { return run(sessions_->DeleteSession({.session_id = "s1"})); }, "{}"},
      {"delete answered 200 with text that is not JSON",
       {{"method", "DELETE"}, {"path", "/api/sessions/s1"}, {"replies", {{{"body", "gone <b>"}}}}},
       [&] { return run(sessions_->DeleteSession({.session_id = "s1"})); }, "{}"},
      {"read mark answered with a list",
       {{"method", "POST"}, {"path", "/api/sessions/s1/read"}, {"replies", {{{"body", "[1,"}}}}},
       [&] { return run(sessions_->MarkSessionRead({.session_id = "s1"})); }, "{}"},
      {"trash entry deletion answered 202",
       {{"method", "DELETE"}, {"path", "/api/session-trash/t1"}, {"replies", {{{"status", 202}, {"body", "x"}}}}},
       [&] { return run(sessions_->DeleteSessionTrashEntry({.trash_id = "t1"})); }, "{}"},
      {"stale deletion answered 200 with anything",
       {{"method", "DELETE"}, {"path", "/api/stale-sessions/s1"}, {"replies", {{{"body", "ok"}}}}},
       [&] { return run(sessions_->DeleteStaleSession({.session_id = "s1"})); }, "{}"},
      {"an ignored body still needs a 2xx",
       {{"method", "DELETE"}, {"path", "/api/sessions/s1"}, {"replies", {{{"status", 410}, {"body", "x"}}}}},
       [&] { return run(sessions_->DeleteSession({.session_id = "s1", .request_id = "r1"})); },
       R"({"code":"not_found","message":"HTTP 410","retryable":false,"request_id":"r1","status":410})"},
      {"duplicate answered 200 with nothing",
       {{"method", "POST"}, {"path", "/api/sessions/s1/duplicate"}, {"replies", {{{"body", ""}}}}},
       [&] { return run(sessions_->DuplicateSession({.session_id = "s1", .request_id = "r1"})); },
       R"({"code":"internal","message":"integration response body is empty","retryable":false,"request_id":"r1"})"},
      {"duplicate answered with text that is not JSON",
       {{"method", "POST"}, {"path", "/api/sessions/s1/duplicate"}, {"replies", {{{"body", "nope"}}}}},
       [&] { return run(sessions_->DuplicateSession({.session_id = "s1", .request_id = "r1"})); },
       R"({"code":"internal","message":"integration response body is invalid: )", true},
      {"a patch reports only id and name",
       {{"method", "PATCH"},
        {"path", "/api/sessions/s1"},
        {"replies", {{{"body", R"({"id":"s1","name":"Plan","replayed":true,"upstream_result":"x","operation_id":"o"})"}}}}},
       [&] { return run(sessions_->PatchSession({.session_id = "s1", .pinned = true})); }, R"({"id":"s1","name":"Plan"})"},
      {"a fresh list takes the answer's ETag and the asked limit",
       {{"method", "GET"},
        {"path", "/api/sessions"},
        {"replies",
         {{{"headers", {{"ETag", "\"v9\""}}},
           {"body", R"({"sessions":[{"id":"a","prs":null}],"not_modified":true,"etag":"engine's"})"}}}}},
       [&] { return run(sessions_->ListSessions({.limit = 9})); },
       R"({"sessions":[{"id":"a","path":"","cwd":"","name":null,"created_iso":"","modified_iso":"","last_reply_iso":null,)"
       R"("message_count":0,"first_message":"","last_message":"","turn_count":0,"total_input_tokens":0,)"
       R"("total_output_tokens":0,"total_cost_usd":0.0}],"limit":9,"not_modified":false,"etag":"\"v9\""})"},
      {"a fresh list without an ETag carries none",
       {{"method", "GET"}, {"path", "/api/sessions"}, {"replies", {{{"body", R"({"limit":4})"}}}}},
       [&] { return run(sessions_->ListSessions({.limit = 9, .etag = "old"})); },
       R"({"sessions":[],"limit":4,"not_modified":false})"},
      {"absent lists reach the page empty",
       {{"method", "GET"}, {"path", "/api/session-import/candidates"}, {"replies", {{{"body", R"({"truncated":true})"}}}}},
       [&] { return run(imports_->ListSessionImportCandidates({})); },
       R"({"sources":[],"candidates":[],"truncated":true,"supported_sources":[]})"},
      {"an engine refusal keeps its code and epoch",
       {{"method", "PUT"},
        {"path", "/api/plans/p1"},
        {"replies", {{{"status", 409}, {"body", R"({"code":"revision_conflict","message":"stale","currentEpoch":4})"}}}}},
       [&] { return run(plans_->UpdatePlan({.id = "p1", .request_id = " r5 "})); },
       R"({"code":"conflict","message":"stale","retryable":false,"request_id":"r5","status":409,"kernel_code":"revision_conflict","details":{"code":"revision_conflict","message":"stale","currentEpoch":4}})"},
      {"a missing plan",
       {{"method", "GET"}, {"path", "/api/plans/p1"}, {"replies", {{{"status", 404}, {"body", ""}}}}},
       [&] { return run(plans_->GetPlan({.id = "p1", .request_id = "r1"})); },
       R"({"code":"not_found","message":"HTTP 404","retryable":false,"request_id":"r1","status":404})"},
      {"a plan deletion answered null",
       {{"method", "DELETE"}, {"path", "/api/plans/p1"}, {"replies", {{{"body", "null"}}}}},
       [&] { return run(plans_->DeletePlan({.id = "p1"})); }, "{}"},
      {"a plan deletion answered 204",
       {{"method", "DELETE"}, {"path", "/api/plans/p1"}, {"replies", {{{"status", 204}}}}},
       [&] { return run(plans_->DeletePlan({.id = "p1"})); }, "{}"},
      {"a plan deletion answered with text that is not JSON",
       {{"method", "DELETE"}, {"path", "/api/plans/p1"}, {"replies", {{{"body", "deleted"}}}}},
       [&] { return run(plans_->DeletePlan({.id = "p1", .request_id = "r1"})); },
       R"({"code":"internal","message":"integration response body is invalid: )", true},
      {"a plan deletion answered with a list",
       {{"method", "DELETE"}, {"path", "/api/plans/p1"}, {"replies", {{{"body", "[]"}}}}},
       [&] { return run(plans_->DeletePlan({.id = "p1", .request_id = "r1"})); },
       R"({"code":"internal","message":"integration response body is invalid: )", true},
      {"an open answered 503",
       {{"method", "POST"}, {"path", "/api/agent/sessions/s1/open"}, {"replies", {{{"status", 503}, {"body", "{}"}}}}},
       [&] { return run(timeline_->OpenSession({.session_id = "s1", .request_id = "r1"})); },
       R"({"code":"unavailable","message":"HTTP 503","retryable":true,"request_id":"r1","status":503})"},
      {"the storage summary carries no request id",
       {{"method", "GET"}, {"path", "/api/session-storage"}, {"replies", {{{"status", 500}, {"body", ""}}}}},
       [&] { return run(sessions_->GetSessionStorage()); },
       R"({"code":"internal","message":"HTTP 500","retryable":true,"status":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(json::array({c.script}));
    const std::string answer = c.op();
    if (c.prefix) {
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
}

TEST_F(ServicesOverStandin, PathsTheRelayRefusesSendNothing) {
  const std::string refused =
      R"({"code":"unavailable","message":"gateway relay request is invalid","retryable":true,"request_id":"r1"})";
  const std::size_t before = engine_.Requests().size();
  for (const std::string& id : std::vector<std::string>{".", "..", "a%b", "a\\b", std::string("a\x01", 2)}) {
    SCOPED_TRACE(json(id).dump());
    EXPECT_EQ(ErrText(sessions_->GetSession({.session_id = id, .request_id = "r1"})), refused);
    EXPECT_EQ(ErrText(timeline_->SessionEvents({.session_id = id, .request_id = "r1"})), refused);
    EXPECT_EQ(ErrText(plans_->GetPlan({.id = id, .request_id = "r1"})), refused);
  }
  EXPECT_EQ(engine_.Requests().size(), before) << "a refused path reached the engine";

  relay_->Close();
  EXPECT_EQ(ErrText(sessions_->ListSessions({.request_id = "r2"})),
            R"({"code":"unavailable","message":"gateway HTTP relay is closed","retryable":true,"request_id":"r2"})");
  EXPECT_EQ(ErrText(imports_->StartSessionImport({.request_id = "r2"})),
            R"({"code":"unavailable","message":"gateway HTTP relay is closed","retryable":true,"request_id":"r2"})");
}

TEST_F(ServicesOverStandin, ANewerCallUnderTheSameIdCancelsTheOlderOneInItsDomainOnly) {
  const json slow = {{"replies", {{{"delay_ms", 30000}, {"body", "{}"}}}}};
  auto route = [&](const char* method, const char* path) {
    json entry = slow;
    entry["method"] = method;
    entry["path"] = path;
    return entry;
  };
  Script(json::array({route("GET", "/api/sessions/s1"), route("GET", "/api/sessions/s2"),
                      route("GET", "/api/agent/sessions/s1/events")}));
  const auto asked = [&](std::string_view target) {
    return sidecar::testing::Eventually([&] {
      for (const json& request : engine_.Requests()) {
        if (request.value("target", "") == target) return true;
      }
      return false;
    });
  };
  auto timeline = std::async(std::launch::async, [&] {
    return timeline_->SessionEvents({.session_id = "s1", .request_id = "r1"});
  });
  ASSERT_TRUE(asked("/api/agent/sessions/s1/events?after="));
  auto first = std::async(std::launch::async, [&] { return sessions_->GetSession({.session_id = "s1", .request_id = "r1"}); });
  ASSERT_TRUE(asked("/api/sessions/s1"));
  auto second = std::async(std::launch::async, [&] { return sessions_->GetSession({.session_id = "s2", .request_id = " r1"}); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the newer call did not cancel";
  EXPECT_EQ(ErrText(first.get()), R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"r1"})");
  ASSERT_TRUE(asked("/api/sessions/s2"));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(timeline.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "another domain was touched";

  // Cancelling the id now reaches the second call, and still not the timeline's.
  EXPECT_EQ(ErrText(sessions_->CancelRequests({.request_id = "r1", .domain = "session"})), "");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ErrText(second.get()), R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"r1"})");
  EXPECT_EQ(timeline.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "another domain was touched";
  EXPECT_EQ(ErrText(sessions_->CancelRequests({.request_id = "unknown", .domain = "session"})), "");

  EXPECT_EQ(ErrText(timeline_->CancelRequests({.request_id = "r1", .domain = "timeline"})), "");
  ASSERT_EQ(timeline.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ErrText(timeline.get()), R"({"code":"canceled","message":"operation canceled","retryable":false,"request_id":"r1"})");
}

// The search's time limit is the shortest of the relay's; a call past it
// ends as the page is told to retry.
TEST_F(ServicesOverStandin, ASearchPastItsTimeLimitEndsDeadlineExceeded) {
  Script(json::array({{{"method", "POST"},
                       {"path", "/api/sessions/search"},
                       {"replies", {{{"delay_ms", 60000}, {"body", "{}"}}}}}}));
  EXPECT_EQ(ErrText(sessions_->SearchSessions({.query = "q", .request_id = "r3"})),
            R"({"code":"deadline_exceeded","message":"operation timed out","retryable":true,"request_id":"r3"})");
}

// The engine keeps one conversation store: a conversation made and talked to
// through the command routes is what the session, timeline and search
// relays read, and what they change is what the next read shows.
TEST_F(ServicesOverStandin, TheRelaysReadAndChangeTheEnginesOneConversationStore) {
  ASSERT_EQ(engine_.Call("POST", "/api/agent/sessions", R"({"surface":"chat","creation_request_id":"k1"})"), 201);
  const std::string id = "standin-s1";
  ASSERT_EQ(engine_.Call("POST", "/api/agent/sessions/" + id + "/commands",
                         R"({"command_id":"c1","frame":{"type":"user_message","text":"hello there"}})"),
            200);
  const std::string reply = "[zolt-cli stand-in] canned reply to: hello there";

  // The timeline, forwards and backwards.
  const auto texts = [](const Result<in::SessionEventsPage>& page) {
    std::vector<std::string> out;
    if (!page) return std::vector<std::string>{page.error().Text()};
    for (const auto& event : page->events.value_or(std::vector<in::SessionTimelineEvent>{})) {
      out.push_back(std::to_string(event.seq) + " " + in::DumpJson(event.body.Get().value("text", in::Json())));
    }
    return out;
  };
  const struct {
    const char* name;
    Result<in::SessionEventsPage> page;
    std::vector<std::string> events;
    bool has_more;
  } pages[] = {
      {"events from the start", timeline_->SessionEvents({.session_id = id}), {"1 \"hello there\"", "2 \"" + reply + "\""}, false},
      {"events after the first", timeline_->SessionEvents({.session_id = id, .after = "1"}), {"2 \"" + reply + "\""}, false},
      {"events limited", timeline_->SessionEvents({.session_id = id, .limit = 1}), {"1 \"hello there\""}, true},
      {"events until the first", timeline_->SessionEvents({.session_id = id, .until_seq = 1}), {"1 \"hello there\""}, false},
      {"history before the second", timeline_->SessionHistory({.session_id = id, .before = "2"}), {"1 \"hello there\""}, false},
      {"history, the newest one", timeline_->SessionHistory({.session_id = id, .limit = 1}), {"2 \"" + reply + "\""}, true},
      {"another conversation", timeline_->SessionEvents({.session_id = "standin-s9"}), {}, false},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(texts(p.page), p.events);
    if (p.page) {
      EXPECT_EQ(p.page->has_more, p.has_more);
    }
  }
  auto snapshot = timeline_->SessionSnapshot({.session_id = id, .tail = 1});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  ASSERT_EQ(snapshot->events->size(), 1u);
  EXPECT_EQ(snapshot->events->front().seq, 2);
  EXPECT_TRUE(snapshot->has_more);
  auto opened = timeline_->OpenSession({.session_id = id});
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->open_id, "standin-open-" + id);

  // The lists: named by the first text, found by a search, unread until read.
  const auto rows = [&](in::ListSessionRowsRequest request = {}) {
    std::vector<std::string> out;
    auto page = sessions_->ListSessionRows(request);
    if (!page) return std::vector<std::string>{page.error().Text()};
    for (const auto& section : page->sections.value_or(std::vector<in::SessionRowSection>{})) {
      for (const auto& row : section.rows.value_or(std::vector<in::SessionRow>{})) {
        out.push_back(section.kind + " " + row.id + " " + row.title + (row.unread ? " unread" : ""));
      }
    }
    return out;
  };
  EXPECT_EQ(rows(), std::vector<std::string>{"recent standin-s1 hello there unread"});
  EXPECT_EQ(rows({.surface = "work"}), std::vector<std::string>{});
  ASSERT_EQ(ErrText(sessions_->MarkSessionRead({.session_id = id})), "");
  EXPECT_EQ(rows(), std::vector<std::string>{"recent standin-s1 hello there"});
  auto found = sessions_->SearchSessions({.query = "canned reply"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_EQ(found->results->size(), 1u);
  EXPECT_EQ(found->results->front().session.id, id);
  EXPECT_EQ(found->results->front().match_kind, "message");

  // A changed list has a new validator: the old one no longer gives a 304.
  auto listed = sessions_->ListSessions({});
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->sessions->size(), 1u);
  EXPECT_EQ(listed->sessions->front().name, "hello there");
  auto same = sessions_->ListSessions({.etag = listed->etag});
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->not_modified);
  auto patched = sessions_->PatchSession({.session_id = id, .pinned = true});
  ASSERT_TRUE(patched.has_value()) << patched.error().Text();
  EXPECT_EQ(in::Encode(*patched), R"({"id":"standin-s1","name":"hello there"})");
  EXPECT_EQ(rows(), std::vector<std::string>{"pinned standin-s1 hello there"});
  auto changed = sessions_->ListSessions({.etag = listed->etag});
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(changed->not_modified);
  EXPECT_NE(changed->etag, listed->etag);

  // A copy, the trash and back.
  auto copy = sessions_->DuplicateSession({.session_id = id});
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  EXPECT_EQ(copy->id, "standin-s2");
  EXPECT_EQ(texts(timeline_->SessionEvents({.session_id = copy->id})).size(), 2u);
  ASSERT_EQ(ErrText(sessions_->DeleteSession({.session_id = id})), "");
  EXPECT_EQ(rows(), std::vector<std::string>{"recent standin-s2 hello there"});
  auto trash = sessions_->ListSessionTrash({});
  ASSERT_TRUE(trash.has_value()) << trash.error().Text();
  ASSERT_EQ(trash->entries->size(), 1u);
  ASSERT_TRUE(trash->entries->front().session.has_value());
  EXPECT_EQ(trash->entries->front().session->id, id);
  auto storage = sessions_->GetSessionStorage();
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->active.count, 1);
  EXPECT_EQ(storage->trash.count, 1);
  auto restored = sessions_->RestoreSessionTrashEntry({.trash_id = trash->entries->front().trash_id});
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  EXPECT_EQ(restored->session_id, id);
  EXPECT_EQ(rows(), (std::vector<std::string>{"pinned standin-s1 hello there", "recent standin-s2 hello there"}));
  ASSERT_EQ(ErrText(sessions_->DeleteSession({.session_id = copy->id})), "");
  auto emptied = sessions_->EmptySessionTrash();
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->deleted, 1);
  EXPECT_EQ(sessions_->ListSessionTrash({})->total, 0);
}

TEST_F(ServicesOverStandin, PlansAreKeptPerWorkingDirectoryWithTheirRevision) {
  auto written = plans_->UpdatePlan({.id = "p1", .cwd = "/w x", .content = "# Ship\n- [ ] a"});
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(written->revision, 1);
  EXPECT_EQ(written->title, "Ship");
  auto again = plans_->UpdatePlan({.id = "p1", .cwd = "/w x", .content = "# Ship it", .expected_revision = 1});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->revision, 2);

  auto stale = plans_->UpdatePlan({.id = "p1", .cwd = "/w x", .content = "late", .expected_revision = 1, .request_id = "r1"});
  ASSERT_FALSE(stale.has_value());
  const json refusal = json::parse(stale.error().Text());
  EXPECT_EQ(refusal.value("code", ""), "conflict");
  EXPECT_EQ(refusal.value("kernel_code", ""), "revision_conflict");
  EXPECT_EQ(refusal.value("request_id", ""), "r1");

  const auto ids = [&](std::string cwd) {
    std::vector<std::string> out;
    auto listed = plans_->ListPlans({.cwd = cwd});
    if (!listed) return std::vector<std::string>{listed.error().Text()};
    EXPECT_EQ(listed->cwd, in::TrimSpace(cwd).empty() ? "" : cwd);
    for (const auto& plan : *listed->plans) out.push_back(plan.id + "@" + std::to_string(plan.revision));
    return out;
  };
  EXPECT_EQ(ids("/w x"), std::vector<std::string>{"p1@2"});
  EXPECT_EQ(ids("/other"), std::vector<std::string>{});
  EXPECT_EQ(ids(""), std::vector<std::string>{});
  auto read = plans_->GetPlan({.id = "p1", .cwd = "/w x"});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->content, "# Ship it");
  ASSERT_EQ(ErrText(plans_->DeletePlan({.id = "p1", .cwd = "/w x"})), "");
  EXPECT_EQ(ids("/w x"), std::vector<std::string>{});
}

TEST_F(ServicesOverStandin, ImportsComeFromTheCandidatesAndMakeConversations) {
  engine_.Behave({{"import_candidates",
                   json::array({{{"candidate_id", "c1"}, {"source", "a"}, {"source_session_id", "x1"}, {"title", "Old work"}},
                                {{"candidate_id", "c2"}, {"source", "b"}, {"source_session_id", "x2"}},
                                {{"candidate_id", "c3"}, {"source", "c"}, {"source_session_id", "x3"}}})}});
  const auto candidates = [&](in::ListSessionImportCandidatesRequest request) {
    std::vector<std::string> out;
    auto page = imports_->ListSessionImportCandidates(request);
    if (!page) return std::vector<std::string>{page.error().Text()};
    for (const auto& c : *page->candidates) out.push_back(c.candidate_id);
    if (page->next_cursor) out.push_back("next " + *page->next_cursor);
    return out;
  };
  EXPECT_EQ(candidates({}), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(candidates({.sources = std::vector<std::string>{"a", "c"}}), (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(candidates({.limit = 1}), (std::vector<std::string>{"c1", "next 1"}));
  EXPECT_EQ(candidates({.limit = 1, .cursor = "1"}), (std::vector<std::string>{"c2", "next 2"}));

  auto started = imports_->StartSessionImport({.candidate_ids = std::vector<std::string>{"c1", "nope", "c1"}});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ASSERT_EQ(started->results->size(), 3u);
  const auto& first = (*started->results)[0];
  EXPECT_EQ(first.status, "imported");
  ASSERT_TRUE(first.session_id.has_value());
  EXPECT_EQ((*started->results)[1].status, "failed");
  EXPECT_EQ((*started->results)[1].error_code, "candidate_not_found");
  EXPECT_EQ((*started->results)[2].status, "already_imported");
  EXPECT_EQ((*started->results)[2].session_id, first.session_id);

  auto listed = sessions_->ListSessions({});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->sessions->size(), 1u);
  EXPECT_EQ(listed->sessions->front().id, *first.session_id);
  EXPECT_EQ(listed->sessions->front().name, "Old work");

  auto reconciled =
      imports_->ReconcileSessionImports({.publication_ids = std::vector<std::string>{*first.publication_id, "gone"}});
  ASSERT_TRUE(reconciled.has_value()) << reconciled.error().Text();
  ASSERT_EQ(reconciled->results->size(), 2u);
  EXPECT_EQ((*reconciled->results)[0].publication_state, "published");
  EXPECT_EQ((*reconciled->results)[1].error_code, "publication_not_found");
}

// Title writes go to the title rewriter, never to the engine's patch route.
class RecordingRewriter final : public TitleRewriter {
 public:
  Result<TitleRenameResult> Rename(const TitleRenameInput& input) override {
    inputs.push_back(input);
    return answer;
  }
  std::vector<TitleRenameInput> inputs;
  Result<TitleRenameResult> answer = TitleRenameResult{};
};

TEST_F(ServicesOverStandin, TitleWritesGoToTheRewriterAndItsAnswerIsMapped) {
  RecordingRewriter rewriter;
  SessionService titled(relay_.get(), &rewriter);
  const std::size_t before = engine_.Requests().size();
  const auto run = [](auto result) { return result ? in::Encode(*result) : result.error().Text(); };
  const struct {
    const char* name;
    std::function<std::string()> op;
    Result<TitleRenameResult> answer;
    std::optional<std::string> sent_name;
    std::string reply;
  } cases[] = {
      {"a patch clearing the title",
       [&] { return run(titled.PatchSession({.session_id = "s/1", .name = {.set = true}, .request_id = " r1 "})); },
       TitleRenameResult{.id = "s/1", .upstream_result = "applied", .current_title_availability = "available"},
       std::nullopt,
       R"({"id":"s/1","name":null,"upstream_result":"applied","replayed":false,"localMirrorPending":false,)"
       R"("current_title_availability":"available"})"},
      {"a rename, replayed with its operation",
       [&] { return run(titled.RenameSession({.session_id = "s1", .name = "New", .request_id = "r1"})); },
       TitleRenameResult{.id = "s1",
                         .name = "New",
                         .operation_id = "op1",
                         .local_mirror_pending = true,
                         .local_mirror_error = "later",
                         .replayed = true,
                         .title_transition_availability = "known"},
       "New",
       R"({"id":"s1","name":"New","replayed":true,"operation_id":"op1","localMirrorPending":true,)"
       R"("localMirrorError":"later","title_transition_availability":"known"})"},
      {"a refusal of the rewriter gets the request id",
       [&] { return run(titled.RenameSession({.session_id = "s1", .name = "x", .request_id = "r1 "})); },
       Fail([] {
         in::IntegrationError refusal;
         refusal.code = "conflict";
         refusal.message = "title changed";
         return in::MakeIntegrationError(std::move(refusal));
       }()),
       "x",
       R"({"code":"conflict","message":"title changed","retryable":false,"request_id":"r1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewriter.inputs.clear();
    rewriter.answer = c.answer;
    EXPECT_EQ(c.op(), c.reply);
    ASSERT_EQ(rewriter.inputs.size(), 1u);
    EXPECT_EQ(rewriter.inputs[0].name, c.sent_name);
    EXPECT_EQ(in::TrimSpace(rewriter.inputs[0].request_id), "r1") << "the request id goes on as the page gave it";
  }
  // The checks still come first.
  rewriter.inputs.clear();
  EXPECT_NE(ErrText(titled.RenameSession({.session_id = "s1", .name = "t"})), "");
  EXPECT_TRUE(rewriter.inputs.empty());
  EXPECT_EQ(engine_.Requests().size(), before) << "a title write reached the engine's patch route";
}

}  // namespace
}  // namespace zolt::sidecar::sessionrelay
