#include "backend/modules/session/service/command_wire.h"

#include <array>
#include <utility>

#include "backend/contract/integration/describe.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::session {

using integration::Json;
using integration::RecordDescriptor;
using integration::describe::Field;
using integration::describe::kOmitEmpty;

const RecordDescriptor& SessionCommandExpectedDto::Descriptor() {
  using R = SessionCommandExpectedDto;
  static const RecordDescriptor d{"SessionCommandExpectedDto",
                                  {
                                      Field<&R::session_epoch>("session_epoch", kOmitEmpty),
                                      Field<&R::session_seq>("session_seq", kOmitEmpty),
                                      Field<&R::leaf_id>("leaf_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionCommandRequestDto::Descriptor() {
  using R = SessionCommandRequestDto;
  static const RecordDescriptor d{"SessionCommandRequestDto",
                                  {
                                      Field<&R::schema_version>("schema_version"),
                                      Field<&R::command_id>("command_id"),
                                      Field<&R::request_id>("request_id"),
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::session_key>("session_key", kOmitEmpty),
                                      Field<&R::gateway_id>("gateway_id", kOmitEmpty),
                                      Field<&R::expected>("expected", kOmitEmpty),
                                      Field<&R::frame_json>("frame_json"),
                                  }};
  return d;
}

const RecordDescriptor& SessionCommandProofDto::Descriptor() {
  using R = SessionCommandProofDto;
  static const RecordDescriptor d{"SessionCommandProofDto",
                                  {
                                      Field<&R::kind>("kind"),
                                      Field<&R::turn_id>("turn_id", kOmitEmpty),
                                      Field<&R::prompt_id>("prompt_id", kOmitEmpty),
                                      Field<&R::message_id>("message_id", kOmitEmpty),
                                      Field<&R::event_seq>("event_seq", kOmitEmpty),
                                      Field<&R::event_id>("event_id", kOmitEmpty),
                                      Field<&R::interaction_id>("interaction_id", kOmitEmpty),
                                      Field<&R::record_id>("record_id", kOmitEmpty),
                                      Field<&R::trigger_id>("trigger_id", kOmitEmpty),
                                      Field<&R::finding_id>("finding_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionCommandErrorDto::Descriptor() {
  using R = SessionCommandErrorDto;
  static const RecordDescriptor d{"SessionCommandErrorDto",
                                  {
                                      Field<&R::code>("code"),
                                      Field<&R::message>("message", kOmitEmpty),
                                      Field<&R::retryable>("retryable"),
                                      Field<&R::details>("details", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionCommandReceiptDto::Descriptor() {
  using R = SessionCommandReceiptDto;
  static const RecordDescriptor d{"SessionCommandReceiptDto",
                                  {
                                      Field<&R::schema_version>("schema_version"),
                                      Field<&R::command_id>("command_id"),
                                      Field<&R::request_id>("request_id"),
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::session_key>("session_key", kOmitEmpty),
                                      Field<&R::state>("state"),
                                      Field<&R::proof>("proof", kOmitEmpty),
                                      Field<&R::error>("error", kOmitEmpty),
                                      Field<&R::gateway_boot_id>("gateway_boot_id", kOmitEmpty),
                                      Field<&R::replayed>("replayed"),
                                      Field<&R::accepted_at>("accepted_at", kOmitEmpty),
                                      Field<&R::updated_at>("updated_at", kOmitEmpty),
                                      Field<&R::warnings>("warnings"),
                                  }};
  return d;
}

const RecordDescriptor& SessionCreateInitialDto::Descriptor() {
  using R = SessionCreateInitialDto;
  static const RecordDescriptor d{"SessionCreateInitialDto",
                                  {
                                      Field<&R::model>("model", kOmitEmpty),
                                      Field<&R::plan_mode>("plan_mode", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionCreateRequestDto::Descriptor() {
  using R = SessionCreateRequestDto;
  static const RecordDescriptor d{"SessionCreateRequestDto",
                                  {
                                      Field<&R::schema_version>("schema_version"),
                                      Field<&R::creation_request_id>("creation_request_id"),
                                      Field<&R::request_id>("request_id"),
                                      Field<&R::surface>("surface"),
                                      Field<&R::workspace>("workspace", kOmitEmpty),
                                      Field<&R::initial>("initial", kOmitEmpty),
                                      Field<&R::human_action_cards>("human_action_cards", kOmitEmpty),
                                      Field<&R::gateway_id>("gateway_id", kOmitEmpty),
                                  }};
  return d;
}

const RecordDescriptor& SessionCreateResultDto::Descriptor() {
  using R = SessionCreateResultDto;
  static const RecordDescriptor d{"SessionCreateResultDto",
                                  {
                                      Field<&R::schema_version>("schema_version"),
                                      Field<&R::creation_request_id>("creation_request_id"),
                                      Field<&R::request_id>("request_id"),
                                      Field<&R::session_id>("session_id"),
                                      Field<&R::session_key>("session_key", kOmitEmpty),
                                      Field<&R::surface>("surface", kOmitEmpty),
                                      Field<&R::created>("created"),
                                      Field<&R::stream_position>("stream_position", kOmitEmpty),
                                      Field<&R::session_cursor>("session_cursor"),
                                      Field<&R::capabilities>("capabilities", kOmitEmpty),
                                      Field<&R::initial>("initial", kOmitEmpty),
                                      Field<&R::gateway_boot_id>("gateway_boot_id", kOmitEmpty),
                                      Field<&R::warnings>("warnings"),
                                  }};
  return d;
}

namespace {

constexpr std::array<std::string_view, 8> kStates = {"accepted", "rejected",  "in_flight",  "succeeded",
                                                     "failed",   "cancelled", "superseded", "unknown"};

std::string Trimmed(std::string_view text) { return std::string(ascii::TrimSpace(text)); }

// The first candidate member that is present and not null.
const Json* Member(const Json& members, std::initializer_list<std::string_view> keys) {
  if (!members.is_object()) return nullptr;
  for (auto key : keys) {
    auto it = members.find(key);
    if (it != members.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::uint64_t AsUint64(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return 0;
}

// An answer body as one JSON object, or nothing.
std::optional<Json> ObjectBody(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto parsed = integration::ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

Error BuiltError(std::string code, std::string message, int status, std::string_view request_id) {
  integration::IntegrationError record;
  record.code = std::move(code);
  record.message = std::move(message);
  record.status = status;
  record.request_id = Trimmed(request_id);
  return integration::MakeIntegrationError(std::move(record));
}

SessionCommandReceiptDto FallbackReceipt(std::string_view command_id, std::string_view request_id) {
  SessionCommandReceiptDto receipt;
  receipt.command_id = std::string(command_id);
  receipt.request_id = std::string(request_id);
  receipt.state = "unknown";
  receipt.warnings = std::vector<std::string>{};
  return receipt;
}

}  // namespace

bool IsSessionCommandState(std::string_view state) {
  for (auto known : kStates) {
    if (known == state) return true;
  }
  return false;
}

std::string CommandBody(const SessionCommandRequestDto& request) {
  Json body = Json::object();
  body["schema_version"] = 1;
  body["command_id"] = Trimmed(request.command_id);
  body["request_id"] = Trimmed(request.request_id);
  body["session_id"] = Trimmed(request.session_id);
  auto frame = integration::ParseJson(ascii::TrimSpace(request.frame_json));
  body["frame"] = frame ? std::move(*frame) : Json::object();
  if (request.session_key && !ascii::TrimSpace(*request.session_key).empty()) {
    body["session_key"] = Trimmed(*request.session_key);
  }
  if (request.expected) {
    Json expected = Json::object();
    if (request.expected->session_epoch) expected["session_epoch"] = *request.expected->session_epoch;
    if (request.expected->session_seq) expected["session_seq"] = *request.expected->session_seq;
    if (request.expected->leaf_id) expected["leaf_id"] = *request.expected->leaf_id;
    body["expected"] = std::move(expected);
  }
  return integration::DumpJson(body);
}

std::string CreateBody(const SessionCreateRequestDto& request) {
  Json body = Json::object();
  body["schema_version"] = 1;
  body["creation_request_id"] = Trimmed(request.creation_request_id);
  body["request_id"] = Trimmed(request.request_id);
  body["surface"] = Trimmed(request.surface);
  if (request.workspace && !ascii::TrimSpace(*request.workspace).empty()) {
    body["workspace"] = Trimmed(*request.workspace);
  }
  if (request.initial) {
    Json initial = Json::object();
    if (request.initial->model && !ascii::TrimSpace(*request.initial->model).empty()) {
      initial["model"] = Trimmed(*request.initial->model);
    }
    if (request.initial->plan_mode) initial["plan_mode"] = *request.initial->plan_mode;
    if (!initial.empty()) body["initial"] = std::move(initial);
  }
  if (request.human_action_cards) body["human_action_cards"] = *request.human_action_cards;
  return integration::DumpJson(body);
}

std::string WireString(const Json& members, std::initializer_list<std::string_view> keys) {
  const Json* value = Member(members, keys);
  if (value == nullptr || !value->is_string()) return {};
  return Trimmed(value->get_ref<const std::string&>());
}

bool WireBool(const Json& members, std::initializer_list<std::string_view> keys) {
  const Json* value = Member(members, keys);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::uint64_t WireUint64(const Json& members, std::initializer_list<std::string_view> keys) {
  return AsUint64(Member(members, keys));
}

std::optional<integration::JsonObject> WireObject(const Json& members, std::initializer_list<std::string_view> keys) {
  const Json* value = Member(members, keys);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return integration::JsonObject(*value);
}

std::optional<integration::StreamPosition> WireStreamPosition(const Json& members,
                                                              std::initializer_list<std::string_view> keys) {
  const Json* value = Member(members, keys);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  integration::StreamPosition position;
  position.stream_id = WireString(*value, {"streamId", "stream_id"});
  if (position.stream_id.empty()) return std::nullopt;
  position.generation = WireUint64(*value, {"generation"});
  position.seq = WireUint64(*value, {"seq"});
  return position;
}

std::optional<integration::SessionCursor> WireSessionCursor(const Json& members,
                                                            std::initializer_list<std::string_view> keys) {
  const Json* value = Member(members, keys);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  integration::SessionCursor cursor;
  cursor.epoch = WireUint64(*value, {"epoch"});
  cursor.seq = WireUint64(*value, {"seq"});
  return cursor;
}

std::optional<SessionCommandReceiptDto> DecodeSessionCommandReceipt(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto receipt = integration::Decode<SessionCommandReceiptDto>(body);
  if (!receipt || !IsSessionCommandState(receipt->state)) return std::nullopt;
  // A JSON null decodes as the empty record, whose empty state is refused above.
  return std::move(*receipt);
}

std::optional<SessionCreateResultDto> DecodeSessionCreateResult(std::string_view body) {
  auto members = ObjectBody(body);
  if (!members) return std::nullopt;
  SessionCreateResultDto result;
  result.session_id = WireString(*members, {"session_id", "sessionId"});
  if (result.session_id.empty()) return std::nullopt;
  result.creation_request_id = WireString(*members, {"creation_request_id", "creationRequestId"});
  result.request_id = WireString(*members, {"request_id", "requestId"});
  if (auto key = WireString(*members, {"session_key", "sessionKey"}); !key.empty()) result.session_key = key;
  result.surface = WireString(*members, {"surface"});
  result.created = WireBool(*members, {"created"});
  result.stream_position = WireStreamPosition(*members, {"stream_position", "streamPosition"});
  result.session_cursor = WireSessionCursor(*members, {"session_cursor", "sessionCursor"});
  if (auto boot = WireString(*members, {"gateway_boot_id", "gatewayBootId"}); !boot.empty()) {
    result.gateway_boot_id = boot;
  }
  if (auto capabilities = WireObject(*members, {"capabilities"})) result.capabilities = *capabilities;
  if (auto initial = WireObject(*members, {"initial"})) result.initial = *initial;

  // The snake key wins even when its value cannot be read; zero, null and
  // unreadable values all mean the first version.
  std::int64_t version = 0;
  const Json* schema = nullptr;
  if (auto it = members->find("schema_version"); it != members->end()) {
    schema = &*it;
  } else if (auto camel = members->find("schemaVersion"); camel != members->end()) {
    schema = &*camel;
  }
  if (schema != nullptr && schema->is_number_integer()) {
    if (schema->is_number_unsigned() && schema->get<std::uint64_t>() > INT64_MAX) {
      version = 0;
    } else {
      version = schema->get<std::int64_t>();
    }
  }
  result.schema_version = version == 0 ? 1 : version;

  result.warnings = std::vector<std::string>{};
  if (auto it = members->find("warnings"); it != members->end() && it->is_array()) {
    std::vector<std::string> warnings;
    bool all_texts = true;
    for (const auto& item : *it) {
      if (!item.is_string()) {
        all_texts = false;
        break;
      }
      warnings.push_back(item.get<std::string>());
    }
    if (all_texts) result.warnings = std::move(warnings);
  }
  return result;
}

std::optional<SessionCreateRefusal> DecodeSessionCreateRefusal(std::string_view body) {
  auto members = ObjectBody(body);
  if (!members) return std::nullopt;
  auto it = members->find("error");
  if (it == members->end() || !it->is_object()) return std::nullopt;
  SessionCreateRefusal refusal{WireString(*it, {"code"}), WireString(*it, {"message"})};
  if (refusal.code.empty()) return std::nullopt;
  return refusal;
}

SessionCommandReceiptDto EmptyCommandReceipt(std::string_view command_id, std::string_view request_id,
                                             std::string_view session_id) {
  auto receipt = FallbackReceipt(ascii::TrimSpace(command_id), ascii::TrimSpace(request_id));
  receipt.session_id = Trimmed(session_id);
  return receipt;
}

ReceiptAnswer ReceiptFrom(int status, std::string_view body, const std::optional<Error>& transport,
                          std::string_view command_id, std::string_view request_id) {
  if (transport) {
    return {FallbackReceipt(command_id, request_id), sidecar::kit::IntegrationFailure(transport, 0, "", request_id)};
  }
  if (auto receipt = DecodeSessionCommandReceipt(body)) {
    if (receipt->command_id.empty()) receipt->command_id = std::string(command_id);
    if (receipt->request_id.empty()) receipt->request_id = std::string(request_id);
    if (!receipt->warnings) receipt->warnings = std::vector<std::string>{};
    return {std::move(*receipt), std::nullopt};
  }
  if (status == 404) {
    return {FallbackReceipt(command_id, request_id),
            BuiltError("unsupported_command_plane", "gateway does not expose the session command plane", 404,
                       request_id)};
  }
  return {FallbackReceipt(command_id, request_id),
          sidecar::kit::IntegrationFailure(std::nullopt, status, body, request_id)};
}

Result<SessionCreateResultDto> CreateResultFrom(int status, std::string_view body,
                                                const std::optional<Error>& transport, std::string_view request_id,
                                                std::string_view creation_request_id) {
  if (transport) return Fail(sidecar::kit::IntegrationFailure(transport, 0, "", request_id));
  const bool ok_status = status >= 200 && status <= 299;
  if (ok_status) {
    if (auto result = DecodeSessionCreateResult(body)) {
      if (!result->creation_request_id.empty() &&
          result->creation_request_id != ascii::TrimSpace(creation_request_id)) {
        return Fail(BuiltError("invalid_session_create_result",
                               "gateway create answer names a different creation_request_id", status, request_id));
      }
      if (!result->request_id.empty() && result->request_id != ascii::TrimSpace(request_id)) {
        return Fail(BuiltError("invalid_session_create_result", "gateway create answer names a different request_id",
                               status, request_id));
      }
      if (result->schema_version != 1) {
        return Fail(BuiltError("invalid_session_create_result",
                               "gateway create answer carried an unsupported schema_version", status, request_id));
      }
      return std::move(*result);
    }
  }
  if (auto refusal = DecodeSessionCreateRefusal(body)) {
    return Fail(BuiltError(refusal->code, refusal->message, status, request_id));
  }
  if (status == 404) {
    return Fail(
        BuiltError("unsupported_command_plane", "gateway does not expose session creation", 404, request_id));
  }
  if (!ok_status) return Fail(sidecar::kit::IntegrationFailure(std::nullopt, status, body, request_id));
  return Fail(
      BuiltError("invalid_session_create_result", "gateway create answer carried no session_id", status, request_id));
}

}  // namespace zolt::session
