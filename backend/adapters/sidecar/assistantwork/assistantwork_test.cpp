#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/assistantwork/codec.h"
#include "backend/adapters/sidecar/assistantwork/contract.h"
#include "backend/adapters/sidecar/assistantwork/rules.h"

namespace zolt::sidecar::assistantwork {
namespace {

using nlohmann::json;

const std::string kHex(64, 'a');
const std::string kArchive = "archive-1";

ControlRequest Kind(std::string kind) {
  ControlRequest r;
  r.kind = std::move(kind);
  r.activation_revision = 7;
  return r;
}
ControlRequest CommandOf(std::string kind, std::string command_kind = "create") {
  ControlRequest r = Kind(std::move(kind));
  r.request = CommandRequest{.operation_id = "op-1", .command = Command{.kind = std::move(command_kind)}};
  return r;
}

TEST(AssistantWorkRequest, TheRuleOfEachKind) {
  const auto transfer = [](std::string kind) {
    ControlRequest r = Kind(std::move(kind));
    r.archive_ref = kArchive;
    r.transfer = TransferIdentity{.authority_epoch = 3, .transfer_operation_id = "t", .target_attempt_id = "a"};
    return r;
  };
  const auto cancel = [] {
    ControlRequest r = Kind("cancel_run");
    r.operation_id = "op";
    r.duty_id = "d";
    r.run_id = "run";
    r.expected_revision = 4;
    return r;
  };
  const struct {
    const char* name;
    std::function<ControlRequest()> make;
    bool valid;
  } cases[] = {
      {"list", [] { return Kind("list"); }, true},
      {"list before activation", [] { return ControlRequest{.kind = "list"}; }, false},
      {"close with an operation id", [] { auto r = Kind("close"); r.operation_id = "x"; return r; }, false},
      {"snapshot with a query", [] { auto r = Kind("snapshot"); r.query = DutyQuery{.q = "x", .limit = 100}; return r; }, true},
      {"snapshot with a limit over 100", [] { auto r = Kind("snapshot"); r.query = DutyQuery{.limit = 101}; return r; }, false},
      {"a query on list", [] { auto r = Kind("list"); r.query = DutyQuery{.limit = 1}; return r; }, false},
      {"snapshot with a duty id", [] { auto r = Kind("snapshot"); r.duty_id = "d"; return r; }, false},
      {"command", [] { return CommandOf("command"); }, true},
      {"command without its command", [] { return Kind("command"); }, false},
      {"trigger", [] { return CommandOf("trigger"); }, true},
      {"trigger with a scope", [] { auto r = CommandOf("trigger"); r.scope = "s"; return r; }, false},
      {"sources", [] { auto r = Kind("sources"); r.source_ids = {{"a", "b"}}; return r; }, true},
      {"sources named twice", [] { auto r = Kind("sources"); r.source_ids = {{"a", "a"}}; return r; }, false},
      {"sources empty", [] { auto r = Kind("sources"); r.source_ids = std::vector<std::string>{}; return r; }, false},
      {"sources 65", [] { auto r = Kind("sources"); r.source_ids.emplace(); for (int i = 0; i < 65; ++i) r.source_ids->push_back(std::to_string(i)); return r; }, false},
      {"a source with a line break", [] { auto r = Kind("sources"); r.source_ids = {{"a\nb"}}; return r; }, false},
      {"source ids on list", [] { auto r = Kind("list"); r.source_ids = {{"a"}}; return r; }, false},
      {"activate", [] { auto r = Kind("activate"); r.scope = "s"; r.archive_ref = kArchive; r.authority_epoch = 2; return r; }, true},
      {"activate with a path as archive", [] { auto r = Kind("activate"); r.scope = "s"; r.archive_ref = "a/b"; r.authority_epoch = 2; return r; }, false},
      {"activate with a scope of 513 bytes", [] { auto r = Kind("activate"); r.scope = std::string(513, 's'); r.archive_ref = kArchive; r.authority_epoch = 2; return r; }, false},
      {"an archive on list", [] { auto r = Kind("list"); r.archive_ref = kArchive; return r; }, false},
      {"describe", [] { return ControlRequest{.kind = "describe"}; }, true},
      {"describe after activation", [] { return Kind("describe"); }, false},
      {"operation", [] { auto r = Kind("operation"); r.operation_id = std::string(128, 'o'); return r; }, true},
      {"operation id of 129", [] { auto r = Kind("operation"); r.operation_id = std::string(129, 'o'); return r; }, false},
      {"run_history", [] { auto r = Kind("run_history"); r.duty_id = "d"; r.page_cursor = "c"; return r; }, true},
      {"run_history with a control character", [] { auto r = Kind("run_history"); r.duty_id = "d\x7f"; return r; }, false},
      {"run_history with an empty cursor", [] { auto r = Kind("run_history"); r.duty_id = "d"; r.page_cursor = ""; return r; }, false},
      {"resolve_unknown_run", [] { auto r = Kind("resolve_unknown_run"); r.operation_id = "o"; r.attempt_id = "a"; return r; }, true},
      {"an attempt id on list", [] { auto r = Kind("list"); r.attempt_id = "a"; return r; }, false},
      {"a run id on list", [] { auto r = Kind("list"); r.run_id = "r"; return r; }, false},
      {"a writer stamp on list", [] { auto r = Kind("list"); r.writer_stamp = "w"; return r; }, false},
      {"an unknown kind", [] { return Kind("drop_all"); }, false},
      {"cancel_run", cancel, true},
      {"cancel_run at revision 0", [&] { auto r = cancel(); r.expected_revision = 0; return r; }, false},
      {"cancel_run without a run", [&] { auto r = cancel(); r.run_id.clear(); return r; }, false},
      {"cancel_run with an epoch", [&] { auto r = cancel(); r.authority_epoch = 1; return r; }, false},
      {"freeze_archive", [&] { auto r = transfer("freeze_archive"); r.scope = "s"; return r; }, true},
      {"freeze_archive without a scope", [&] { return transfer("freeze_archive"); }, false},
      {"checkpoint_archive", [&] { auto r = transfer("checkpoint_archive"); r.activation_revision = 0; return r; }, true},
      {"checkpoint_archive without transfer", [&] { auto r = transfer("checkpoint_archive"); r.activation_revision = 0; r.transfer.reset(); return r; }, false},
      {"restore_archive", [&] { auto r = transfer("restore_archive"); r.activation_revision = 0; r.authority_epoch = 4; r.writer_stamp = "w"; return r; }, true},
      {"restore_archive at the same epoch", [&] { auto r = transfer("restore_archive"); r.activation_revision = 0; r.authority_epoch = 3; r.writer_stamp = "w"; return r; }, false},
      {"restore_archive without a writer stamp", [&] { auto r = transfer("restore_archive"); r.activation_revision = 0; r.authority_epoch = 4; return r; }, false},
      {"a transfer on list", [&] { auto r = Kind("list"); r.transfer = TransferIdentity{}; return r; }, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidAssistantWorkRequest(c.make()), c.valid) << c.name;
  }
}

TEST(AssistantWorkRequest, DutyQueryLimits) {
  const struct {
    DutyQuery query;
    bool valid;
  } cases[] = {
      {{.q = std::string(256, 'q'), .limit = 1}, true},
      {{.q = std::string(257, 'q'), .limit = 1}, false},
      // 256 characters of two bytes each.
      {{.q = [] { std::string s; for (int i = 0; i < 256; ++i) s += "\xc3\xa9"; return s; }(), .limit = 1}, true},
      {{.q = "tab\there", .limit = 1}, false},
      {{.q = "c1 \xc2\x85", .limit = 1}, false},
      {{.q = "\xff", .limit = 1}, false},
      {{.q = "", .limit = 0}, false},
      {{.status = "paused", .limit = 5}, true},
      {{.status = "archived", .limit = 5}, false},
      {{.limit = 5, .page_cursor = std::string(1024, 'c')}, true},
      {{.limit = 5, .page_cursor = std::string(1025, 'c')}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].query.Valid(), cases[i].valid) << i;
}

TEST(AssistantWorkCodec, RequestKeysAndOmissions) {
  ControlRequest r = CommandOf("command", "update");
  r.request->command.duty_id = "d";
  r.request->command.expected_revision = 0;  // Present though zero: written.
  r.request->command.definition = Definition{.title = "t", .schedule = {.kind = "every", .seconds = 60}};
  r.expected_profile = ProfileExpectation{.scope = "never sent"};
  const json body = json::parse(EncodeControlRequest(r).value());
  EXPECT_EQ(body, json::parse(R"({
    "kind": "command", "activation_revision": 7,
    "request": {"operation_id": "op-1", "command": {
      "kind": "update", "duty_id": "d", "expected_revision": 0,
      "definition": {"title": "t", "goal": "", "schedule": {"kind": "every", "seconds": 60},
                     "source_refs": [], "output_ref": "", "budget": {"unit": "", "limit": 0, "per_run_limit": 0}}}}
  })"));

  ControlRequest q = Kind("snapshot");
  q.query = DutyQuery{.q = "", .limit = 3};
  q.page_cursor = std::nullopt;
  EXPECT_EQ(EncodeControlRequest(q).value(), R"({"kind":"snapshot","activation_revision":7,"query":{"q":"","limit":3}})");
}

TEST(AssistantWorkCodec, ReplyDecoding) {
  const auto reply = DecodeControlReply(R"({"kind":"duties","duties":[],"unknown":{"x":1},"row":null,
      "contract_version":2,"total_runs":null,"format":"v1","retained_run_days":-3})");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->kind, "duties");
  ASSERT_TRUE(reply->duties.has_value());
  EXPECT_TRUE(reply->duties->empty());
  EXPECT_FALSE(reply->row.has_value());
  EXPECT_FALSE(reply->rows.has_value());
  EXPECT_EQ(reply->run_data.format, "v1");
  EXPECT_EQ(reply->run_data.retained_run_days, -3);

  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"kind":1})", "assistant reply: $.kind: text expected"},
      {R"({"contract_version":4294967296})", "assistant reply: $.contract_version: unsigned 32-bit integer expected"},
      {R"({"generation":-1})", "assistant reply: $.generation: unsigned integer expected"},
      {R"({"rows":[{"duty":{"revision":"2"}}]})", "assistant reply: $.rows[0].duty.revision: unsigned integer expected"},
      {R"([])", "assistant reply: $: object expected"},
  };
  for (const auto& c : bad) {
    const auto decoded = DecodeControlReply(c.body);
    ASSERT_FALSE(decoded.has_value()) << c.body;
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
  EXPECT_FALSE(DecodeControlReply(R"({"kind":"a","kind":"b"})").has_value());
  EXPECT_FALSE(DecodeControlReply(R"({"kind":"a"} x)").has_value());
}

// A snapshot row for `duty` that passes every row condition.
json Row(const std::string& duty) {
  return {{"duty", {{"duty_id", duty}, {"revision", 1}, {"definition", {{"output_ref", kArchive}}}}},
          {"execution_ready", true},
          {"runs", json::array({{{"run_id", "r1"}, {"trigger_id", "assistant-duty-" + duty}}})},
          {"reference", {{"trigger_id", "assistant-duty-" + duty}, {"revision", "rev"}}},
          {"trigger_status", "active"},
          {"next_run_at", "2026-01-02T03:04:05.123456789+02:00"}};
}

json Operation(const std::string& op, const std::string& duty, std::uint64_t revision) {
  return {{"operation_id", op}, {"result", {{"duty_id", duty}, {"resource_revision", revision}}}};
}

TEST(AssistantWorkReply, TheRuleOfEachKind) {
  using Edit = std::function<void(ControlRequest&, json&)>;
  const auto sources_request = [] {
    ControlRequest r = Kind("sources");
    r.source_ids = {{"a1", "a2"}};
    return r;
  };
  const auto source = [](const std::string& id, const std::string& hex) {
    return json{{"attachment_id", id}, {"source_ref", "attachment:" + id + ":sha256:" + hex}, {"name", "n"}};
  };
  const json sources_reply = {{"kind", "sources"}, {"archive_ref", kArchive},
                              {"sources", json::array({source("a1", kHex), source("a2", kHex)})}};
  const json snapshot = {{"kind", "snapshot"}, {"archive_ref", kArchive}, {"rows", json::array({Row("d1"), Row("d2")})}};
  const auto paged = [] {
    ControlRequest r = Kind("snapshot");
    r.query = DutyQuery{.limit = 2};
    return r;
  };
  const json page = [&] {
    json p = snapshot;
    p["snapshot_id"] = kHex;
    p["page_cursor"] = "next";
    return p;
  }();
  const json trigger = {{"kind", "trigger"}, {"operation", Operation("op-1", "d1", 2)},
                        {"reference", {{"trigger_id", "assistant-duty-d1"}, {"revision", "r"}}},
                        {"status", "active"}};
  const json command = {{"kind", "command"},
                        {"outcome", {{"operation", Operation("op-1", "d1", 3)}, {"result", {{"duty_id", "d1"}, {"revision", 3}}}}}};
  const auto history_request = [] {
    ControlRequest r = Kind("run_history");
    r.duty_id = "d1";
    return r;
  };
  const json history = {{"kind", "run_history"}, {"archive_ref", kArchive}, {"row", Row("d1")},
                        {"runs", json::array({{{"run_id", "r1"}, {"trigger_id", "assistant-duty-d1"}},
                                              {{"run_id", "r2"}, {"trigger_id", "assistant-duty-d1"}}})},
                        {"retained_run_limit", 100}, {"snapshot_id", kHex}, {"page_cursor", nullptr}};
  const auto cancel_request = [] {
    ControlRequest r = Kind("cancel_run");
    r.operation_id = "op-1";
    r.duty_id = "d1";
    return r;
  };
  const auto archive = [](std::string kind) {
    ControlRequest r = Kind(std::move(kind));
    r.archive_ref = kArchive;
    return r;
  };

  const struct {
    const char* name;
    std::function<ControlRequest()> request;
    json reply;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"list: empty duties", [] { return Kind("list"); }, {{"kind", "duties"}, {"duties", json::array()}}, nullptr, true},
      {"list: null duties", [] { return Kind("list"); }, {{"kind", "duties"}, {"duties", nullptr}}, nullptr, false},
      {"list: no duties", [] { return Kind("list"); }, {{"kind", "duties"}}, nullptr, false},
      {"close", [] { return Kind("close"); }, {{"kind", "closed"}}, nullptr, true},
      {"close: other kind", [] { return Kind("close"); }, {{"kind", "duties"}}, nullptr, false},
      {"sources", sources_request, sources_reply, nullptr, true},
      {"sources: one named twice", sources_request, sources_reply,
       [&](ControlRequest&, json& j) { j["sources"][1] = source("a1", kHex); }, false},
      {"sources: upper-case digest", sources_request, sources_reply,
       [&](ControlRequest&, json& j) { j["sources"][1] = source("a2", std::string(64, 'A')); }, false},
      {"sources: name of 1025 bytes", sources_request, sources_reply,
       [](ControlRequest&, json& j) { j["sources"][0]["name"] = std::string(1025, 'n'); }, false},
      {"sources: one missing", sources_request, sources_reply,
       [](ControlRequest&, json& j) { j["sources"].erase(1); }, false},
      {"sources: archive with a slash", sources_request, sources_reply,
       [](ControlRequest&, json& j) { j["archive_ref"] = "a/b"; }, false},
      {"trigger", [] { return CommandOf("trigger"); }, trigger, nullptr, true},
      {"trigger: nulls for a pause", [] { return CommandOf("trigger", "pause"); }, trigger,
       [](ControlRequest&, json& j) { j["reference"] = nullptr; j["status"] = nullptr; }, true},
      {"trigger: nulls for an update", [] { return CommandOf("trigger", "update"); }, trigger,
       [](ControlRequest&, json& j) { j["reference"] = nullptr; j["status"] = nullptr; }, false},
      {"trigger: no status key", [] { return CommandOf("trigger"); }, trigger,
       [](ControlRequest&, json& j) { j.erase("status"); }, false},
      {"trigger: foreign trigger id", [] { return CommandOf("trigger"); }, trigger,
       [](ControlRequest&, json& j) { j["reference"]["trigger_id"] = "assistant-duty-d2"; }, false},
      {"trigger: unknown status", [] { return CommandOf("trigger"); }, trigger,
       [](ControlRequest&, json& j) { j["status"] = "gone"; }, false},
      {"trigger: other operation", [] { return CommandOf("trigger"); }, trigger,
       [](ControlRequest&, json& j) { j["operation"]["operation_id"] = "op-2"; }, false},
      {"command", [] { return CommandOf("command"); }, command, nullptr, true},
      {"command: receipt ahead of the duty", [] { return CommandOf("command"); }, command,
       [](ControlRequest&, json& j) { j["outcome"]["operation"]["result"]["resource_revision"] = 4; }, false},
      {"command: receipt at 0", [] { return CommandOf("command"); }, command,
       [](ControlRequest&, json& j) { j["outcome"]["operation"]["result"]["resource_revision"] = 0; }, false},
      {"command: other duty", [] { return CommandOf("command"); }, command,
       [](ControlRequest&, json& j) { j["outcome"]["result"]["duty_id"] = "d2"; }, false},
      {"command: no outcome", [] { return CommandOf("command"); }, {{"kind", "command"}}, nullptr, false},
      {"activate", [] { return Kind("activate"); },
       {{"kind", "description"}, {"contract_version", 2}, {"commands_ready", true}, {"enabled", true}}, nullptr, true},
      {"activate: not enabled", [] { return Kind("activate"); },
       {{"kind", "description"}, {"contract_version", 2}, {"commands_ready", true}, {"enabled", false}}, nullptr, false},
      {"describe: not enabled", [] { return ControlRequest{.kind = "describe"}; },
       {{"kind", "description"}, {"contract_version", 2}, {"commands_ready", true}, {"enabled", false}}, nullptr, true},
      {"describe: version 3", [] { return ControlRequest{.kind = "describe"}; },
       {{"kind", "description"}, {"contract_version", 3}, {"commands_ready", true}}, nullptr, false},
      {"snapshot", [] { return Kind("snapshot"); }, snapshot, nullptr, true},
      {"snapshot: no rows", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"] = json::array(); }, true},
      {"snapshot: rows null", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"] = nullptr; }, false},
      {"snapshot: other output", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["duty"]["definition"]["output_ref"] = "other"; }, false},
      {"snapshot: four runs", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { for (int i = 0; i < 3; ++i) j["rows"][0]["runs"].push_back(j["rows"][0]["runs"][0]); }, false},
      {"snapshot: runs null", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["runs"] = nullptr; }, false},
      {"snapshot: one duty twice", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][1] = j["rows"][0]; }, false},
      {"snapshot: next run of a disabled trigger", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["trigger_status"] = "disabled"; }, false},
      {"snapshot: disabled trigger without a next run", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["trigger_status"] = "disabled"; j["rows"][0]["next_run_at"] = nullptr; }, true},
      {"snapshot: ten digits of fraction", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["next_run_at"] = "2026-01-02T03:04:05.1234567891Z"; }, false},
      {"snapshot: reference without status", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["trigger_status"] = nullptr; j["rows"][0]["next_run_at"] = nullptr; }, false},
      {"snapshot: run of another trigger", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["runs"][0]["trigger_id"] = "assistant-duty-d2"; }, false},
      {"snapshot: revision 0", [] { return Kind("snapshot"); }, snapshot,
       [](ControlRequest&, json& j) { j["rows"][0]["duty"]["revision"] = 0; }, false},
      {"snapshot page", paged, page, nullptr, true},
      {"snapshot page: no cursor key", paged, page, [](ControlRequest&, json& j) { j.erase("page_cursor"); }, false},
      {"snapshot page: more rows than the limit", paged, page,
       [](ControlRequest& r, json&) { r.query->limit = 1; }, false},
      {"snapshot page: upper-case id", paged, page,
       [](ControlRequest&, json& j) { j["snapshot_id"] = std::string(64, 'A'); }, false},
      {"snapshot page: cursor after no rows", paged, page,
       [](ControlRequest&, json& j) { j["rows"] = json::array(); }, false},
      {"snapshot page: last page", paged, page,
       [](ControlRequest&, json& j) { j["rows"] = json::array(); j["page_cursor"] = nullptr; }, true},
      {"operation: found", [] { auto r = Kind("operation"); r.operation_id = "op-1"; return r; },
       {{"kind", "operation"}, {"operation", Operation("op-1", "d1", 1)}}, nullptr, true},
      {"operation: null", [] { auto r = Kind("operation"); r.operation_id = "op-1"; return r; },
       {{"kind", "operation"}, {"operation", nullptr}}, nullptr, true},
      {"operation: no key", [] { auto r = Kind("operation"); r.operation_id = "op-1"; return r; },
       {{"kind", "operation"}}, nullptr, false},
      {"operation: another", [] { auto r = Kind("operation"); r.operation_id = "op-1"; return r; },
       {{"kind", "operation"}, {"operation", Operation("op-2", "d1", 1)}}, nullptr, false},
      {"cancel_run", cancel_request, command, nullptr, true},
      {"cancel_run: other duty", cancel_request, command,
       [](ControlRequest& r, json&) { r.duty_id = "d2"; }, false},
      {"run_history", history_request, history, nullptr, true},
      {"run_history: row without readiness", history_request, history,
       [](ControlRequest&, json& j) { j["row"].erase("execution_ready"); }, false},
      {"run_history: readiness null", history_request, history,
       [](ControlRequest&, json& j) { j["row"]["execution_ready"] = nullptr; }, false},
      {"run_history: no cursor key", history_request, history,
       [](ControlRequest&, json& j) { j.erase("page_cursor"); }, false},
      {"run_history: a run twice", history_request, history,
       [](ControlRequest&, json& j) { j["runs"][1]["run_id"] = "r1"; }, false},
      {"run_history: retention 50", history_request, history,
       [](ControlRequest&, json& j) { j["retained_run_limit"] = 50; }, false},
      {"run_history: retention 20000", history_request, history,
       [](ControlRequest&, json& j) { j["retained_run_limit"] = 20000; }, true},
      {"run_history: 21 runs", history_request, history,
       [](ControlRequest&, json& j) {
         j["runs"] = json::array();
         for (int i = 0; i < 21; ++i) j["runs"].push_back({{"run_id", std::to_string(i)}, {"trigger_id", "assistant-duty-d1"}});
       }, false},
      {"run_history: other duty", history_request, history,
       [](ControlRequest& r, json&) { r.duty_id = "d2"; }, false},
      {"run_history: row not of the archive", history_request, history,
       [](ControlRequest&, json& j) { j["row"]["duty"]["definition"]["output_ref"] = "other"; }, false},
      {"resolve_unknown_run", [] { auto r = Kind("resolve_unknown_run"); r.operation_id = "op-1"; return r; },
       command, nullptr, true},
      {"freeze_archive", [&] { return archive("freeze_archive"); },
       {{"kind", "archive_frozen"}, {"archive_ref", kArchive}, {"generation", 1}}, nullptr, true},
      {"freeze_archive: generation 0", [&] { return archive("freeze_archive"); },
       {{"kind", "archive_frozen"}, {"archive_ref", kArchive}, {"generation", 0}}, nullptr, false},
      {"restore_archive: other archive", [&] { return archive("restore_archive"); },
       {{"kind", "archive_restored"}, {"archive_ref", "other"}, {"generation", 1}}, nullptr, false},
      {"checkpoint_archive", [&] { return archive("checkpoint_archive"); },
       {{"kind", "archive_checkpoint"}, {"archive_ref", kArchive}, {"generation", 1}, {"sha256", kHex}}, nullptr, true},
      {"checkpoint_archive: upper-case digest", [&] { return archive("checkpoint_archive"); },
       {{"kind", "archive_checkpoint"}, {"archive_ref", kArchive}, {"generation", 1}, {"sha256", std::string(64, 'A')}},
       nullptr, false},
      {"an unknown kind", [] { return Kind("drop_all"); }, {{"kind", "drop_all"}}, nullptr, false},
  };
  for (const auto& c : cases) {
    ControlRequest request = c.request();
    json body = c.reply;
    if (c.edit) c.edit(request, body);
    const std::string raw = body.dump();
    const auto reply = DecodeControlReply(raw);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().Text();
    EXPECT_EQ(ValidAssistantWorkReply(raw, request, *reply), c.accepted) << c.name;
  }
}

TEST(AssistantWorkRefusal, EngineRefusalsAndUnverifiedOutcomes) {
  const struct {
    const char* body;
    std::optional<Refusal> want;
  } cases[] = {
      {R"({"code":"conflict","message":"stale","mutation_id":"op-9"})", Refusal("conflict", "stale", "op-9")},
      {R"({"code":"conflict","message":"stale","mutation_id":null,"details":{"x":1}})", Refusal("conflict", "stale")},
      {R"({"code":"assistant.revision_stale","message":"m","details":{"legacyCode":"  stale_revision "}})",
       Refusal("stale_revision", "m")},
      {R"({"code":"assistant.other","message":"m","details":{"legacyCode":"  "}})", Refusal("assistant.other", "m")},
      {R"({"code":"","message":"m"})", std::nullopt},
      {R"({"message":"m"})", std::nullopt},
      {R"({"code":7})", std::nullopt},
      {"", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseControlRefusal(c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->code, c.want->code) << c.body;
    EXPECT_EQ(got->message, c.want->message) << c.body;
    EXPECT_EQ(got->mutation_id, c.want->mutation_id) << c.body;
  }

  const Error cause("dial tcp: connection refused");
  const Error with_command = AssistantWorkUnverified(cause, CommandOf("command"));
  EXPECT_EQ(with_command.Text(),
            "operation_unverified: Inspect the operation or retry the same request: dial tcp: connection refused");
  const auto* refusal = errors::As<Refusal>(with_command);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->mutation_id, "op-1");
  const Error without_command = AssistantWorkUnverified(cause, Kind("snapshot"));
  const auto* snapshot = errors::As<Refusal>(without_command);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->mutation_id, std::nullopt);
}

}  // namespace
}  // namespace zolt::sidecar::assistantwork
