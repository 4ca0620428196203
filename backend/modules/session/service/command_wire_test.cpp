#include "backend/modules/session/service/command_wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/error.h"
#include "backend/contract/integration/bound_json.h"
#include "backend/contract/integration/integration_error.h"

namespace zolt::session {
namespace {

const integration::IntegrationError& AsIntegration(const Error& error) {
  const auto* record = errors::As<integration::IntegrationError>(error);
  EXPECT_NE(record, nullptr) << error.Text();
  static const integration::IntegrationError none{};
  return record != nullptr ? *record : none;
}

TEST(SessionWireCreateResultDecoding, KeySpellingsAndSchemaVersions) {
  struct Case {
    const char* name;
    const char* body;
    bool decodes;
    const char* session_id;
    const char* creation_request_id;
    std::int64_t schema_version;
  };
  const Case cases[] = {
      {"snake keys", R"({"session_id":" s1 ","creation_request_id":"c1","schema_version":1})", true, "s1", "c1", 1},
      {"camel keys", R"({"sessionId":"s2","creationRequestId":"c2","schemaVersion":1})", true, "s2", "c2", 1},
      {"snake wins over camel", R"({"session_id":"a","sessionId":"b"})", true, "a", "", 1},
      {"null snake falls to camel", R"({"session_id":null,"sessionId":"b"})", true, "b", "", 1},
      {"schema absent", R"({"session_id":"s"})", true, "s", "", 1},
      {"schema zero", R"({"session_id":"s","schema_version":0})", true, "s", "", 1},
      {"schema null", R"({"session_id":"s","schema_version":null})", true, "s", "", 1},
      {"schema text", R"({"session_id":"s","schema_version":"2"})", true, "s", "", 1},
      {"schema two", R"({"session_id":"s","schema_version":2})", true, "s", "", 2},
      {"snake schema hides camel", R"({"session_id":"s","schema_version":null,"schemaVersion":3})", true, "s", "", 1},
      {"camel schema", R"({"session_id":"s","schemaVersion":3})", true, "s", "", 3},
      {"session id a number", R"({"session_id":7})", false, "", "", 0},
      {"blank session id", R"({"session_id":"  "})", false, "", "", 0},
      {"no session id", R"({"created":true})", false, "", "", 0},
      {"array", R"([1])", false, "", "", 0},
      {"empty", "", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = DecodeSessionCreateResult(c.body);
    ASSERT_EQ(result.has_value(), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(result->session_id, c.session_id);
    EXPECT_EQ(result->creation_request_id, c.creation_request_id);
    EXPECT_EQ(result->schema_version, c.schema_version);
    ASSERT_TRUE(result->warnings.has_value());
  }
}

TEST(SessionWireCreateResultDecoding, ReadsMembersLeniently) {
  auto result = DecodeSessionCreateResult(
      R"({"sessionId":"s","created":"yes","sessionKey":" k ","streamPosition":{"stream_id":"st","generation":2,"seq":-1},)"
      R"("session_cursor":{"epoch":4},"capabilities":[1],"initial":{"model":"m"},"warnings":["w",1],"gatewayBootId":"b"})");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->created);
  EXPECT_EQ(result->session_key, "k");
  ASSERT_TRUE(result->stream_position);
  EXPECT_EQ(result->stream_position->stream_id, "st");
  EXPECT_EQ(result->stream_position->generation, 2u);
  EXPECT_EQ(result->stream_position->seq, 0u);
  ASSERT_TRUE(result->session_cursor);
  EXPECT_EQ(result->session_cursor->epoch, 4u);
  EXPECT_TRUE(result->capabilities.IsAbsent());
  EXPECT_EQ(result->initial.Get().dump(), R"({"model":"m"})");
  EXPECT_EQ(result->warnings, std::vector<std::string>{});
  EXPECT_EQ(result->gateway_boot_id, "b");

  // The cursor key is always written, null when the engine gave none; a
  // position without a stream id is no position.
  auto bare = DecodeSessionCreateResult(R"({"session_id":"s","stream_position":{"generation":1}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->stream_position);
  auto text = integration::Encode(*bare);
  EXPECT_NE(text.find(R"("session_cursor":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("stream_position"), std::string::npos) << text;
}

TEST(SessionWireReceiptDecoding, States) {
  struct Case {
    const char* body;
    bool receipt;
  };
  const Case cases[] = {
      {R"({"state":"accepted"})", true},     {R"({"state":"rejected"})", true},
      {R"({"state":"in_flight"})", true},    {R"({"state":"succeeded"})", true},
      {R"({"state":"failed"})", true},       {R"({"state":"cancelled"})", true},
      {R"({"state":"superseded"})", true},   {R"({"state":"unknown"})", true},
      {R"({"state":"canceled"})", false},    {R"({"state":"SUCCEEDED"})", false},
      {R"({"command_id":"c"})", false},      {R"({"state":"succeeded","replayed":"yes"})", false},
      {"null", false},                       {"", false},
      {"not json", false},                   {R"({"state":"failed","extra":{"x":1}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeSessionCommandReceipt(c.body).has_value(), c.receipt);
  }
}

TEST(SessionWireReceiptFrom, Answers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool transport;
    const char* state;
    const char* error_code;  // "" when the answer is a receipt
  };
  const Case cases[] = {
      {"succeeded", 200, R"({"schema_version":1,"state":"succeeded","session_id":"s"})", false, "succeeded", ""},
      {"409 receipt kept", 409, R"({"state":"rejected","error":{"code":"stale","retryable":false}})", false, "rejected",
       ""},
      {"404 without refusal", 404, "", false, "unknown", "unsupported_command_plane"},
      {"404 with a body that is no receipt", 404, R"({"error":"nope"})", false, "unknown",
       "unsupported_command_plane"},
      {"503", 503, "", false, "unknown", "unavailable"},
      {"200 with an odd state", 200, R"({"state":"done"})", false, "unknown", "invalid_argument"},
      {"transport", 0, "", true, "unknown", "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> transport;
    if (c.transport) transport = errors::New("connection refused");
    auto answer = ReceiptFrom(c.status, c.body, transport, "cmd", "req");
    EXPECT_EQ(answer.receipt.state, c.state);
    EXPECT_EQ(answer.receipt.command_id, "cmd");
    EXPECT_EQ(answer.receipt.request_id, "req");
    ASSERT_TRUE(answer.receipt.warnings.has_value());
    if (std::string_view(c.error_code).empty()) {
      EXPECT_FALSE(answer.error) << answer.error->Text();
      continue;
    }
    ASSERT_TRUE(answer.error);
    const auto& error = AsIntegration(*answer.error);
    EXPECT_EQ(error.code, c.error_code);
    EXPECT_EQ(error.request_id, "req");
    EXPECT_FALSE(error.retryable && std::string_view(c.error_code) == "unsupported_command_plane");
    EXPECT_EQ(answer.receipt.schema_version, 0);
    EXPECT_EQ(answer.receipt.session_id, "");
  }
}

TEST(SessionWireReceiptFrom, ReplayedAndEchoesKept) {
  auto answer = ReceiptFrom(200, R"({"schema_version":1,"command_id":"other","state":"succeeded","replayed":true})",
                            std::nullopt, "cmd", "req");
  ASSERT_FALSE(answer.error);
  EXPECT_TRUE(answer.receipt.replayed);
  EXPECT_EQ(answer.receipt.command_id, "other");
  EXPECT_EQ(answer.receipt.request_id, "req");
  EXPECT_EQ(answer.receipt.schema_version, 1);
  auto text = integration::Encode(answer.receipt);
  EXPECT_EQ(text,
            R"({"schema_version":1,"command_id":"other","request_id":"req","session_id":"","state":"succeeded",)"
            R"("replayed":true,"warnings":[]})");

  auto missing = ReceiptFrom(200, R"({"state":"accepted"})", std::nullopt, "cmd", "req");
  EXPECT_FALSE(missing.receipt.replayed);
  EXPECT_EQ(missing.receipt.state, "accepted");
}

TEST(SessionWireCreateResultFrom, Answers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool transport;
    const char* error_code;  // "" for success
    const char* message;
  };
  const Case cases[] = {
      {"created", 201, R"({"session_id":"s","creation_request_id":"c","request_id":"r","created":true})", false, "",
       ""},
      {"echoes empty", 200, R"({"session_id":"s"})", false, "", ""},
      {"other creation id", 200, R"({"session_id":"s","creation_request_id":"x"})", false,
       "invalid_session_create_result", "gateway create answer names a different creation_request_id"},
      {"other request id", 200, R"({"session_id":"s","request_id":"x"})", false, "invalid_session_create_result",
       "gateway create answer names a different request_id"},
      {"schema two", 200, R"({"session_id":"s","schema_version":2})", false, "invalid_session_create_result",
       "gateway create answer carried an unsupported schema_version"},
      {"no session id", 200, R"({"created":true})", false, "invalid_session_create_result",
       "gateway create answer carried no session_id"},
      {"refusal code kept", 409, R"({"error":{"code":"creation_conflict","message":" taken "}})", false,
       "creation_conflict", "taken"},
      {"refusal in a 2xx without id", 200, R"({"error":{"code":"busy"}})", false, "busy", ""},
      {"404 without refusal", 404, "", false, "unsupported_command_plane", "gateway does not expose session creation"},
      {"500", 500, "", false, "internal", "HTTP 500"},
      {"transport", 0, "", true, "unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> transport;
    if (c.transport) transport = errors::New("connection refused");
    auto result = CreateResultFrom(c.status, c.body, transport, " r ", " c ");
    if (std::string_view(c.error_code).empty()) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->session_id, "s");
      EXPECT_EQ(result->schema_version, 1);
      continue;
    }
    ASSERT_FALSE(result);
    const auto& error = AsIntegration(result.error());
    EXPECT_EQ(error.code, c.error_code);
    if (!std::string_view(c.message).empty() || std::string_view(c.error_code) == "busy") {
      EXPECT_EQ(error.message, c.message);
    }
    EXPECT_EQ(error.request_id, "r");
    if (!c.transport) {
      EXPECT_EQ(error.status, c.status);
    }
  }
}

TEST(SessionWireBodies, CommandAndCreate) {
  SessionCommandRequestDto command;
  command.schema_version = 0;
  command.command_id = " c ";
  command.session_id = " s ";
  command.session_key = "  ";
  command.expected = SessionCommandExpectedDto{};
  command.frame_json = "  {\"type\":\"user_message\",\"text\":\"hello\"}  ";
  EXPECT_EQ(nlohmann::json::parse(CommandBody(command)),
            nlohmann::json::parse(R"({"schema_version":1,"command_id":"c","request_id":"","session_id":"s",)"
                                  R"("frame":{"type":"user_message","text":"hello"},"expected":{}})"));
  command.session_key = " k ";
  command.expected->session_seq = 0;
  command.expected.reset();
  command.expected = SessionCommandExpectedDto{std::nullopt, 0, "leaf"};
  EXPECT_EQ(nlohmann::json::parse(CommandBody(command)),
            nlohmann::json::parse(R"({"schema_version":1,"command_id":"c","request_id":"","session_id":"s",)"
                                  R"("frame":{"type":"user_message","text":"hello"},"session_key":"k",)"
                                  R"("expected":{"session_seq":0,"leaf_id":"leaf"}})"));

  SessionCreateRequestDto create;
  create.creation_request_id = " c ";
  create.request_id = "r";
  create.surface = " chat ";
  create.workspace = " ";
  create.initial = SessionCreateInitialDto{" ", std::nullopt};
  EXPECT_EQ(nlohmann::json::parse(CreateBody(create)),
            nlohmann::json::parse(R"({"schema_version":1,"creation_request_id":"c","request_id":"r","surface":"chat"})"));
  create.workspace = " /w ";
  create.initial = SessionCreateInitialDto{" m ", false};
  create.human_action_cards = false;
  EXPECT_EQ(nlohmann::json::parse(CreateBody(create)),
            nlohmann::json::parse(R"({"schema_version":1,"creation_request_id":"c","request_id":"r","surface":"chat",)"
                                  R"("workspace":"/w","initial":{"model":"m","plan_mode":false},)"
                                  R"("human_action_cards":false})"));
}

TEST(SessionWireRecords, PageRequestRoundTrip) {
  auto request = integration::Decode<SessionCommandRequestDto>(
      R"({"schema_version":1,"command_id":"c","request_id":"","session_id":"s","gateway_id":"",)"
      R"("expected":{"session_epoch":3},"frame_json":"{}"})");
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->gateway_id, "");
  EXPECT_EQ(integration::Encode(*request),
            R"({"schema_version":1,"command_id":"c","request_id":"","session_id":"s","gateway_id":"",)"
            R"("expected":{"session_epoch":3},"frame_json":"{}"})");
  auto empty = EmptyCommandReceipt(" c ", " r ", " s ");
  EXPECT_EQ(integration::Encode(empty),
            R"({"schema_version":0,"command_id":"c","request_id":"r","session_id":"s","state":"unknown",)"
            R"("replayed":false,"warnings":[]})");
}

}  // namespace
}  // namespace zolt::session
