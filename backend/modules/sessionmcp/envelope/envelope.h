#pragma once
// The two envelopes the engine may attach to a tool call in "_meta": the
// caller identity (which conversation calls which tool with which arguments)
// and the caller context (where the turn came from). Both are HMAC-SHA256
// signed with the secret the server hands the engine at spawn. This header
// holds their formats: reading them out of "_meta", the canonical digest of
// the arguments, the framed signing inputs and the field checks.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sessionmcp::envelope {

inline constexpr std::string_view kIdentityMetaKey = "zolt/desktopCallerIdentityV1";
inline constexpr std::string_view kContextMetaKey = "zolt/desktopCallerContextV1";
inline constexpr std::int64_t kClockWindowMs = 300000;
inline constexpr std::size_t kReplayMemory = 8192;

struct CallerIdentityEnvelope {
  std::uint8_t version = 0;
  std::string session_id{};
  std::string tool_name{};
  std::string arguments_sha256{};
  std::string audience{};
  std::uint64_t issued_at_ms = 0;
  std::string nonce{};
  std::string signature{};
};

struct CallerContextEnvelope {
  std::uint8_t version = 0;
  std::string session_id{};
  std::string tool_name{};
  std::string arguments_sha256{};
  std::string audience{};
  std::string origin_kind{};
  std::string im_channel{};
  std::string source_turn_id{};
  std::string permission_mode{};
  std::string assistant_message_id{};
  std::uint64_t issued_at_ms = 0;
  std::string nonce{};
  std::string signature{};
};

// The raw envelope under its key of "_meta"; nullopt when "_meta" is empty
// (absent) or lacks the key. "_meta" that is null, not an object or not one
// JSON value: "invalid _meta: expected an object".
Result<std::optional<std::string>> CallerIdentityFromMeta(std::string_view meta);
Result<std::optional<std::string>> CallerContextFromMeta(std::string_view meta);

// The arguments as canonical JSON: no white space, object keys in byte order,
// numbers exactly as written, strings escaped only where JSON must.
Result<std::string> CanonicalDesktopArgumentsJSON(std::string_view arguments);
// `text` as a canonical JSON string literal.
std::string WriteCanonicalJSONString(std::string_view text);
// SHA-256 (lower-case hex) of the domain text and the canonical arguments;
// empty `arguments` (the request had none) digests the "absent" domain text.
Result<std::string> ArgumentsSHA256(std::string_view arguments);

std::string CallerIdentitySigningInput(std::uint8_t version, std::string_view session_id, std::string_view tool_name,
                                       std::string_view arguments_sha256, std::string_view audience,
                                       std::uint64_t issued_at_ms, std::string_view nonce);
std::string CallerContextSigningInput(const CallerContextEnvelope& envelope);
// HMAC-SHA256 of `data` under `key`, lower-case hex.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

bool IsLowerHex(std::string_view text, std::size_t length);
bool IsLowerUUID(std::string_view text);
Result<void> ValidateCallerOrigin(std::string_view origin_kind, std::string_view im_channel);
Result<void> ValidatePermissionMode(std::string_view mode);
Result<void> ValidateSourceTurnID(std::string_view id);
// "permission_mode", "assistant_message_id": a fresh copy each call.
std::vector<std::string> DesktopCallerContextOptionalFields();

// Strict decoding of one envelope: exactly one JSON object (or null, which
// decodes to the empty envelope) with no key outside the format.
Result<CallerIdentityEnvelope> DecodeCallerIdentityEnvelope(std::string_view raw);
Result<CallerContextEnvelope> DecodeCallerContextEnvelope(std::string_view raw);

}  // namespace zolt::sessionmcp::envelope
