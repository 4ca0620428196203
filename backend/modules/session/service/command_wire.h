#pragma once
// The records the command plane exchanges with the page and the engine, and
// the functions that turn one engine exchange (status, body, transport error)
// into a command receipt, a creation result or an IntegrationError.
//
// The engine's answers are read leniently (several key spellings, wrong types
// read as empty) and then checked strictly (echoed identities, schema
// version, known receipt states). Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/session_records.h"

namespace zolt::session {

struct SessionCommandExpectedDto {
  std::optional<std::int64_t> session_epoch{};
  std::optional<std::int64_t> session_seq{};
  std::optional<std::string> leaf_id{};
  static const integration::RecordDescriptor& Descriptor();
};

struct SessionCommandRequestDto {
  std::int64_t schema_version = 0;
  std::string command_id{};
  std::string request_id{};
  std::string session_id{};
  std::optional<std::string> session_key{};
  std::optional<std::string> gateway_id{};
  std::optional<SessionCommandExpectedDto> expected{};
  std::string frame_json{};
  static const integration::RecordDescriptor& Descriptor();
};

struct SessionCommandProofDto {
  std::string kind{};
  std::optional<std::string> turn_id{};
  std::optional<std::string> prompt_id{};
  std::optional<std::string> message_id{};
  std::optional<std::int64_t> event_seq{};
  std::optional<std::string> event_id{};
  std::optional<std::string> interaction_id{};
  std::optional<std::string> record_id{};
  std::optional<std::string> trigger_id{};
  std::optional<std::string> finding_id{};
  static const integration::RecordDescriptor& Descriptor();
};

struct SessionCommandErrorDto {
  std::string code{};
  std::optional<std::string> message{};
  bool retryable = false;
  integration::JsonObject details{};
  static const integration::RecordDescriptor& Descriptor();
};

struct SessionCommandReceiptDto {
  std::int64_t schema_version = 0;
  std::string command_id{};
  std::string request_id{};
  std::string session_id{};
  std::optional<std::string> session_key{};
  std::string state{};
  std::optional<SessionCommandProofDto> proof{};
  std::optional<SessionCommandErrorDto> error{};
  std::optional<std::string> gateway_boot_id{};
  bool replayed = false;
  std::optional<std::string> accepted_at{};
  std::optional<std::string> updated_at{};
  integration::List<std::string> warnings{};
  static const integration::RecordDescriptor& Descriptor();
};

struct SessionCreateInitialDto {
  std::optional<std::string> model{};
  std::optional<bool> plan_mode{};
  static const integration::RecordDescriptor& Descriptor();
};

struct SessionCreateRequestDto {
  std::int64_t schema_version = 0;
  std::string creation_request_id{};
  std::string request_id{};
  std::string surface{};
  std::optional<std::string> workspace{};
  std::optional<SessionCreateInitialDto> initial{};
  std::optional<bool> human_action_cards{};
  std::optional<std::string> gateway_id{};
  static const integration::RecordDescriptor& Descriptor();
};

struct SessionCreateResultDto {
  std::int64_t schema_version = 0;
  std::string creation_request_id{};
  std::string request_id{};
  std::string session_id{};
  std::optional<std::string> session_key{};
  std::string surface{};
  bool created = false;
  std::optional<integration::StreamPosition> stream_position{};
  std::optional<integration::SessionCursor> session_cursor{};
  integration::JsonObject capabilities{};
  integration::JsonObject initial{};
  std::optional<std::string> gateway_boot_id{};
  integration::List<std::string> warnings{};
  static const integration::RecordDescriptor& Descriptor();
};

// The eight receipt states.
bool IsSessionCommandState(std::string_view state);

// The body POSTed to a session's commands route. `request` must have passed
// admission (its frame is a JSON object).
std::string CommandBody(const SessionCommandRequestDto& request);
// The body POSTed to the sessions route.
std::string CreateBody(const SessionCreateRequestDto& request);

// Member readers over one decoded answer object: the first candidate key whose
// value is present and not null is read; a value of the wrong type gives the
// empty value.
std::string WireString(const integration::Json& members, std::initializer_list<std::string_view> keys);
bool WireBool(const integration::Json& members, std::initializer_list<std::string_view> keys);
std::uint64_t WireUint64(const integration::Json& members, std::initializer_list<std::string_view> keys);
std::optional<integration::JsonObject> WireObject(const integration::Json& members,
                                                  std::initializer_list<std::string_view> keys);
std::optional<integration::StreamPosition> WireStreamPosition(const integration::Json& members,
                                                              std::initializer_list<std::string_view> keys);
std::optional<integration::SessionCursor> WireSessionCursor(const integration::Json& members,
                                                            std::initializer_list<std::string_view> keys);

std::optional<SessionCommandReceiptDto> DecodeSessionCommandReceipt(std::string_view body);
std::optional<SessionCreateResultDto> DecodeSessionCreateResult(std::string_view body);

struct SessionCreateRefusal {
  std::string code{};
  std::string message{};
};
std::optional<SessionCreateRefusal> DecodeSessionCreateRefusal(std::string_view body);

// The receipt that goes with a refusal of Submit: state "unknown", the
// trimmed ids, schema version 0, no warnings.
SessionCommandReceiptDto EmptyCommandReceipt(std::string_view command_id, std::string_view request_id,
                                             std::string_view session_id);

// A receipt always comes back; `error` is set when the exchange failed, and
// the receipt is then the stand-by one.
struct ReceiptAnswer {
  SessionCommandReceiptDto receipt{};
  std::optional<Error> error{};
};

// `transport` is the failure to get an answer at all (status and body are
// then ignored).
ReceiptAnswer ReceiptFrom(int status, std::string_view body, const std::optional<Error>& transport,
                          std::string_view command_id, std::string_view request_id);
Result<SessionCreateResultDto> CreateResultFrom(int status, std::string_view body,
                                                const std::optional<Error>& transport, std::string_view request_id,
                                                std::string_view creation_request_id);

}  // namespace zolt::session
