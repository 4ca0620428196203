#include "backend/contract/integration/codec.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/contract/integration/bound_json.h"
#include "backend/contract/integration/config_read.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/contract/integration/plan_records.h"
#include "backend/contract/integration/records.h"
#include "backend/contract/integration/session_records.h"

namespace zolt::integration {
namespace {

using RoundTrip = std::function<Result<std::string>(std::string_view)>;

template <typename R>
RoundTrip Through() {
  return [](std::string_view text) -> Result<std::string> { return Encode(TRY(Decode<R>(text))); };
}

TEST(IntegrationRecords, RoundTripKeepsWhatTheRecordListsInItsOrder) {
  const std::string id128(128, 'r');
  const struct {
    const char* name;
    RoundTrip through;
    std::string in;
    std::string out;
  } cases[] = {
      {"unknown member dropped", Through<SessionTargetRequest>(), R"({"extra":{"x":1},"session_id":"s1"})",
       R"({"session_id":"s1"})"},
      {"omitted-when-empty 0 not written", Through<DeleteStaleSessionRequest>(),
       R"({"session_id":"s","untouchedForDays":0,"request_id":""})", R"({"session_id":"s"})"},
      {"omitted-when-empty false not written", Through<SessionRowSection>(),
       R"({"kind":"k","pinned":false,"rows":[]})", R"({"kind":"k","rows":[]})"},
      {"always-written false and 0 written, absent list null", Through<SessionListResponse>(),
       R"({"etag":""})", R"({"sessions":null,"limit":0,"not_modified":false})"},
      {"absent nullable text null, present empty text kept", Through<SessionSummaryPullRequest>(),
       R"({"url":""})", R"({"repository":"","number":0,"url":""})"},
      {"absent nullable written as null", Through<SessionImportReconcileResult>(), R"({"publication_id":"p"})",
       R"({"publication_id":"p","publication_state":null,"audit_state":null,"error_code":null})"},
      {"present optional false kept even when omitted-when-empty", Through<TranscriptMessage>(),
       R"({"role":"user","final_reply":false})",
       R"({"role":"user","text":"","timestamp":"","final_reply":false})"},
      {"free JSON kept with its nulls and key order", Through<TimelineEvent>(),
       R"({"details":{"z":null,"a":[1,"x",null],"m":{}},"ts":"t"})",
       R"({"ts":"t","session_id":"","turn_id":"","category":"","phase":"","details":{"z":null,"a":[1,"x",null],"m":{}}})"},
      {"free JSON null written as null", Through<TimelineEvent>(), R"({"details":null})",
       R"({"ts":"","session_id":"","turn_id":"","category":"","phase":"","details":null})"},
      {"empty JSON object omitted, nested record kept", Through<SessionOpenResult>(),
       R"({"openId":"o","progress":{},"history":{"sessionId":"s","events":[]},"sessionCursor":{"epoch":18446744073709551615,"seq":0}})",
       R"({"openId":"o","mode":"","epoch":null,"runtimeReady":false,"historyAvailable":false,"projectionStatus":"",)"
       R"("sourceWatermark":null,"joinToken":null,"history":{"schemaVersion":0,"sessionId":"s","epoch":0,"newestSeq":0,)"
       R"("oldestSeq":0,"hasMore":false,"totalTurns":0,"events":[],"partialTurn":false,"nextCursor":null},)"
       R"("retryable":false,"sessionCursor":{"epoch":18446744073709551615,"seq":0}})"},
      {"numbers keep their value", Through<SessionStorageBucket>(),
       R"({"olderThanDays":-3,"count":9007199254740993,"bytes":0})",
       R"({"olderThanDays":-3,"count":9007199254740993,"bytes":0})"},
      {"patch text absent stays absent", Through<PatchSessionRequest>(), R"({"session_id":"s","pinned":true})",
       R"({"session_id":"s","pinned":true})"},
      {"patch text null stays null", Through<PatchSessionRequest>(), R"({"session_id":"s","name":null})",
       R"({"session_id":"s","name":null})"},
      {"patch text value kept", Through<PatchSessionRequest>(), R"({"icon":"i","session_id":"s","name":"x"})",
       R"({"session_id":"s","name":"x","icon":"i"})"},
      {"pinned null left out, archived false kept", Through<PatchSessionRequest>(),
       R"({"session_id":"s","pinned":null,"archived":false})", R"({"session_id":"s","archived":false})"},
      {"rename writes name and request id always", Through<RenameSessionRequest>(), R"({"session_id":"s"})",
       R"({"session_id":"s","name":null,"request_id":""})"},
      {"cancel request writes both members", Through<CancelRequest>(), R"({})", R"({"request_id":"","domain":""})"},
      {"empty record drops everything", Through<Empty>(), R"({"a":1})", R"({})"},
      {"null body is the empty record", Through<CancelRequest>(), "null", R"({"request_id":"","domain":""})"},
      {"128-byte request id passes the codec", Through<SessionTargetRequest>(),
       R"({"session_id":"s","request_id":")" + id128 + R"("})", R"({"session_id":"s","request_id":")" + id128 + R"("})"},
      {"plan: unknown members dropped, empty warnings left out, present 0 of a run kept", Through<ProjectPlan>(),
       R"({"id":"p","x":1,"tasks":[{"id":"t","line":3,"y":2}],"quality_warnings":[],)"
       R"("run":{"session_id":"s","started_at":1,"stopped_at":0}})",
       R"({"version":0,"id":"p","title":"","status":"","content":"","tasks":[{"id":"t","content":"","status":"","line":3}],)"
       R"("revision":0,"created_at":0,"updated_at":0,"run":{"session_id":"s","started_at":1,"stopped_at":0}})"},
      {"plan warning: false blocking left out", Through<ProjectPlanQualityWarning>(),
       R"({"code":"c","message":"m","blocking":false,"line":4})", R"({"code":"c","message":"m","line":4})"},
      {"plan update: null revision and empty cwd left out", Through<PlanUpdateRequest>(),
       R"({"id":"p","content":"c","expected_revision":null,"cwd":""})", R"({"id":"p","content":"c"})"},
      {"plan list: absent plans null", Through<PlansListResponse>(), R"({"cwd":"/w"})",
       R"({"cwd":"/w","plans":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = c.through(c.in);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, c.out);
  }
  // Bytes that are not UTF-8 are repaired on the way out, never refused.
  EXPECT_EQ(Encode(SessionTargetRequest{.session_id = "a\xff" "b", .request_id = ""}),
            "{\"session_id\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(IntegrationRecords, DecodeRefusesWhatTheRecordDoesNotAllow) {
  const struct {
    const char* name;
    RoundTrip through;
    std::string in;
    std::string error;  // A part of the error text.
  } cases[] = {
      {"duplicate key", Through<SessionTargetRequest>(), R"({"session_id":"a","session_id":"b"})",
       "duplicate key \"session_id\""},
      {"duplicate key inside free JSON", Through<TimelineEvent>(), R"({"details":{"k":1,"k":2}})",
       "duplicate key \"k\""},
      {"duplicate key in a dropped member", Through<Empty>(), R"({"x":{"k":1,"k":2}})", "duplicate key \"k\""},
      {"boolean given as a text", Through<OpenError>(), R"({"code":"c","retryable":"true"})",
       "cannot decode OpenError.retryable: expected a boolean, got a text"},
      {"patch text given a number", Through<PatchSessionRequest>(), R"({"session_id":"s","name":5})",
       "cannot decode PatchSessionRequest.name: expected a text or null, got an integer"},
      {"integer given a fraction", Through<SessionSummary>(), R"({"message_count":1.5})",
       "cannot decode SessionSummary.message_count: expected a 64-bit integer, got a number"},
      {"unsigned given a negative", Through<SessionCursor>(), R"({"epoch":-1})",
       "cannot decode SessionCursor.epoch: expected an unsigned integer, got an integer"},
      {"integer beyond 64 bits signed", Through<SessionRow>(), R"({"updated_at":9223372036854775808})",
       "cannot decode SessionRow.updated_at"},
      {"JSON object given a list", Through<SessionOpenResult>(), R"({"progress":[]})",
       "cannot decode SessionOpenResult.progress: expected an object, got a list"},
      {"list given an object", Through<PinnedSessionOrderRequest>(), R"({"ids":{}})",
       "cannot decode PinnedSessionOrderRequest.ids: expected a list, got an object"},
      {"wrong kind inside a nested record", Through<SessionStorageSummary>(), R"({"active":{"count":"1"}})",
       "cannot decode SessionStorageGroup.count"},
      {"record given a list", Through<CancelRequest>(), R"([])", "cannot decode CancelRequest: expected an object"},
      {"trailing data", Through<CancelRequest>(), R"({} {})", "parse error"},
      {"malformed", Through<CancelRequest>(), R"({"request_id":)", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = c.through(c.in);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_NE(out.error().Text().find(c.error), std::string::npos) << out.error().Text();
  }
}

TEST(IntegrationRecords, FillAbsentListsReachesNestedRecordsButNotFreeJSON) {
  auto read = Decode<SessionReadResponse>(
      R"({"session_id":"s","messages":null,"turns":[{"turn_id":"t","events":null}],)"
      R"("unassociated":[{"ts":"x","details":{"list":null,"mixed":[1,"a",null]}}]})");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  FillAbsentLists(*read);
  EXPECT_EQ(Encode(*read),
            R"({"session_id":"s","messages":[],"started_at":"","last_event_at":"","event_count":0,)"
            R"("turns":[{"turn_id":"t","started_at":"","last_event_at":"","event_count":0,"tool_calls":0,)"
            R"("llm_requests":0,"errors":0,"events":[]}],"unassociated":[{"ts":"x","session_id":"","turn_id":"",)"
            R"("category":"","phase":"","details":{"list":null,"mixed":[1,"a",null]}}],"truncated":false,)"
            R"("phases":[],"has_more_messages":false,"total_messages":0})");

  // An absent record stays absent; the lists of a present one are filled.
  auto trash = Decode<SessionTrashPage>(R"({"entries":[{"trashId":"a"},{"trashId":"b","session":{"id":"s"}}]})");
  ASSERT_TRUE(trash.has_value()) << trash.error().Text();
  FillAbsentLists(*trash);
  EXPECT_FALSE((*trash->entries)[0].session.has_value());
  ASSERT_TRUE((*trash->entries)[1].session.has_value());
  EXPECT_EQ(Encode(*(*trash->entries)[1].session).find("\"prs\""), std::string::npos);  // Empty and omitted.
}

TEST(IntegrationError, TextIsItsJSONWithEmptyOptionalMembersLeftOut) {
  IntegrationError full;
  full.code = "conflict";
  full.message = "stale <epoch>";
  full.retryable = true;
  full.request_id = "r1";
  full.status = 409;
  full.kernel_code = "epoch_stale";
  full.details = JsonObject(Json::parse(R"({"currentEpoch":7})"));
  IntegrationError minimal;
  minimal.code = "not_found";
  minimal.message = "HTTP 404";
  const struct {
    const char* name;
    const IntegrationError& error;
    std::string text;
  } cases[] = {
      {"every member", full,
       R"({"code":"conflict","message":"stale <epoch>","retryable":true,"request_id":"r1","status":409,)"
       R"("kernel_code":"epoch_stale","details":{"currentEpoch":7}})"},
      {"only the three required members", minimal, R"({"code":"not_found","message":"HTTP 404","retryable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Text(), c.text);
    const Error as_error = MakeIntegrationError(c.error);
    EXPECT_EQ(as_error.Text(), c.text);
    const auto* matched = errors::As<IntegrationError>(errors::Wrap(as_error, "relay"));
    ASSERT_NE(matched, nullptr);
    EXPECT_EQ(matched->code, c.error.code);
  }
}

TEST(SessionRequests, ValidateReportsTheFirstFailureInOrder) {
  const std::string id128(128, 'r');
  const std::string id129(129, 'r');
  const struct {
    const char* name;
    std::string patch;  // PatchSessionRequest JSON, or empty.
    std::string rename;  // RenameSessionRequest JSON, or empty.
    std::string error;   // Empty: passes.
  } cases[] = {
      {"patch: blank session id first", R"({"session_id":"  ","name":"x","pinned":true,"request_id":")" + id129 + "\"}",
       "", "session_id is required"},
      {"patch: 128-byte request id passes", R"({"session_id":"s","request_id":")" + id128 + "\"}", "", ""},
      {"patch: 129-byte request id fails", R"({"session_id":"s","request_id":")" + id129 + "\"}", "",
       "request_id exceeds 128 bytes"},
      {"patch: missing request id allowed", R"({"session_id":"s","name":"x"})", "", ""},
      {"patch: null name with pinned", R"({"session_id":"s","name":null,"pinned":true})", "",
       "a title write cannot be combined with pinned/archived/icon"},
      {"patch: name with archived false", R"({"session_id":"s","name":"x","archived":false})", "",
       "a title write cannot be combined with pinned/archived/icon"},
      {"patch: name with null icon", R"({"session_id":"s","name":"x","icon":null})", "",
       "a title write cannot be combined with pinned/archived/icon"},
      {"patch: pinned and icon together pass", R"({"session_id":"s","pinned":true,"icon":"i"})", "", ""},
      {"rename: blank session id", "", R"({"session_id":"\t","request_id":""})", "session_id is required"},
      {"rename: blank request id", "", R"({"session_id":"s","request_id":"  "})", "request_id is required"},
      {"rename: 128-byte request id passes", "", R"({"session_id":"s","request_id":")" + id128 + "\"}", ""},
      {"rename: 129-byte request id fails", "", R"({"session_id":"s","request_id":")" + id129 + "\"}",
       "request_id exceeds 128 bytes"},
      {"rename: 128 bytes once trimmed but 129 as sent", "",
       R"({"session_id":"s","request_id":" )" + id128 + "\"}", "request_id exceeds 128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> verdict = Ok();
    if (!c.patch.empty()) {
      auto request = Decode<PatchSessionRequest>(c.patch);
      ASSERT_TRUE(request.has_value()) << request.error().Text();
      verdict = request->Validate();
    } else {
      auto request = Decode<RenameSessionRequest>(c.rename);
      ASSERT_TRUE(request.has_value()) << request.error().Text();
      verdict = request->Validate();
    }
    EXPECT_EQ(verdict.has_value() ? "" : verdict.error().Text(), c.error);
  }
}

TEST(SessionRequests, TransitionRequestedNeedsANameAndARequestID) {
  const struct {
    std::string patch;
    bool transition;
  } cases[] = {
      {R"({"session_id":"s","name":"x","request_id":"r"})", true},
      {R"({"session_id":"s","name":null,"request_id":"r"})", true},
      {R"({"session_id":"s","name":"x","request_id":"  "})", false},
      {R"({"session_id":"s","request_id":"r"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto request = Decode<PatchSessionRequest>(c.patch);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->TransitionRequested(), c.transition);
  }
}

TEST(ConfigRead, GatewayDenialOnlyFor403WithAPendingCode) {
  const struct {
    int status;
    std::string body;
    std::string text;  // Empty: no denial.
  } cases[] = {
      {403, R"({"code":"  policy_locked "})",
       "gateway config read failed: HTTP 403: gateway capability pending authorization (policy_locked)"},
      {403, R"({"code":"capability_not_granted","message":"m"})",
       "gateway config read failed: HTTP 403: gateway capability pending authorization (capability_not_granted)"},
      {401, R"({"code":"policy_locked"})", ""},
      {403, R"({"code":"forbidden"})", ""},
      {403, R"({"error":{"code":"policy_locked"}})", ""},
      {403, R"({"code":7})", ""},
      {403, "", ""},
      {403, "not json", ""},
      {403, R"(["policy_locked"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto denial = GatewayDenialFromBody(c.status, c.body);
    ASSERT_EQ(denial.has_value(), !c.text.empty());
    if (!denial) continue;
    EXPECT_EQ(denial->Text(), c.text);
    EXPECT_TRUE(errors::Is(*denial, ErrGatewayCapabilityPending));
    ASSERT_NE(errors::As<GatewayCapabilityPendingError>(*denial), nullptr);
    EXPECT_EQ(errors::As<GatewayCapabilityPendingError>(*denial)->status_code, 403);
  }
}

TEST(ConfigRead, ParseConfigEntriesTakesBothShapesAndNeverAnAbsentList) {
  const struct {
    const char* name;
    std::string body;
    std::string keys;   // Keys joined by ",", when it succeeds.
    std::string error;  // Part of the error text, when it fails.
  } cases[] = {
      {"object with entries", R"({"entries":[{"key":"a","value":"1","redacted":false,"extra":1},{"key":"b","value":null,"redacted":true}],"n":2})",
       "a,b", ""},
      {"bare list", R"([{"key":"c"}])", "c", ""},
      {"entries null", R"({"entries":null})", "", ""},
      {"empty list", "[]", "", ""},
      {"object without entries", R"({"items":[]})", "", "expected a list, got an object"},
      {"entry of the wrong kind", R"([{"key":1}])", "", "cannot decode ConfigEntry.key"},
      {"not JSON", "nope", "", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = ParseConfigEntries(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(entries.has_value());
      EXPECT_NE(entries.error().Text().find(c.error), std::string::npos) << entries.error().Text();
      continue;
    }
    ASSERT_TRUE(entries.has_value()) << entries.error().Text();
    std::string keys;
    for (const auto& entry : *entries) keys += (keys.empty() ? "" : ",") + entry.key;
    EXPECT_EQ(keys, c.keys);
  }
  const auto first = ParseConfigEntries(cases[0].body);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Encode((*first)[1]), R"({"key":"b","value":null,"source":"","env_var":null,"redacted":true})");
}

TEST(IntegrationRecords, BoundMethodValuesGoThroughTheCodec) {
  const auto request = nlohmann::json{{"extra", 1}, {"request_id", "r"}, {"session_id", "s"}}.get<SessionTargetRequest>();
  EXPECT_EQ(request.session_id, "s");
  EXPECT_EQ(request.request_id, "r");
  EXPECT_EQ(nlohmann::json(SessionTargetRequest{.session_id = "a\xff"}), (nlohmann::json{{"session_id", "a\uFFFD"}}))
      << "bad UTF-8 is repaired on the way out";
  EXPECT_EQ(nlohmann::json(Empty{}), nlohmann::json::object());
  try {
    (void)nlohmann::json{{"session_id", 1}}.get<SessionTargetRequest>();
    ADD_FAILURE() << "a number for a text was taken";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_STREQ(e.what(), "cannot decode SessionTargetRequest.session_id: expected a text, got an integer");
  }
}

}  // namespace
}  // namespace zolt::integration
