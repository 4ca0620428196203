#pragma once
// What both ends of the native governance channel share: body digests, the
// four signed frame kinds, signing and constant-time checking, the derivation
// of a re-armed arm's key, the bootstrap record handed to the engine at spawn
// and its byte form, and the strict body decoding with its error codes.
//
// Frames are never sent: each side rebuilds the frame from what it sends or
// receives and signs or verifies it. Keys and the bootstrap secret live in
// SecretBytes, which has no formatter and no stream operator, so a key cannot
// reach a log line by accident; the bootstrap's only text form for humans is
// Redacted().
//
// Thread-safety: pure functions apart from the random source; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/canonjson/decode.h"

namespace zolt::nativehost {

inline constexpr std::string_view kRecursivePath = "/native-host/v1/recursive";
inline constexpr std::string_view kSessionImportPath = "/native-host/v1/session-import";
inline constexpr std::size_t kBootstrapMaxJSON = 8192;

// Secret bytes (a root key, an arm key). Not printable: reveal the hex only
// where the protocol hands it over (the bootstrap's secret).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  // `size` bytes from OpenSSL's random source.
  static Result<SecretBytes> Random(std::size_t size);
  // From 2n lowercase hex characters; nullopt for anything else.
  static std::optional<SecretBytes> FromHex(std::string_view hex);

  std::string_view bytes() const { return bytes_; }
  std::string RevealHex() const;
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// Lowercase hex of `bytes`.
std::string HexLower(std::string_view bytes);
// `n` random bytes from OpenSSL's random source as 2n lowercase hex characters.
Result<std::string> RandomID(std::size_t n);

// The 64-character lowercase hex SHA-256 of `body`.
std::string Digest(std::string_view body);

std::string RequestFrameForPath(std::string_view launch_id, std::string_view listener_id, std::uint64_t sequence,
                                std::string_view path, std::string_view body);
std::string ResponseFrame(std::string_view request_signature, int status, std::string_view body);
std::string EventFrame(std::string_view launch_id, std::string_view listener_id,
                       std::string_view watch_request_signature, std::uint64_t sequence, std::string_view body);
std::string ArmKeyFrame(std::string_view root_launch_id, std::uint64_t arm, std::string_view new_launch_id,
                        std::string_view listener_id, std::string_view kernel_nonce, std::string_view desktop_nonce);

// The raw 32-byte HMAC-SHA256 of the arm-key frame under the root key.
SecretBytes ArmKey(const SecretBytes& root_key, std::string_view arm_key_frame);
// 64 lowercase hex characters: HMAC-SHA256 of `frame` under `key`.
std::string Sign(const SecretBytes& key, std::string_view frame);
// Whether `offered` is exactly Sign(key, frame): 64 lowercase hex characters
// (upper case refused even when its value is right), compared in constant time.
bool ValidSignature(const SecretBytes& key, std::string_view frame, std::string_view offered);

// The record handed to the engine once per launch.
struct Bootstrap {
  std::int64_t version = 1;
  std::string launch_id{};
  std::string listener_id{};
  std::string agent_dir{};
  std::uint64_t generation = 0;
  std::string endpoint{};
  SecretBytes secret{};  // The launch's 32-byte root key; travels as secretHex.
  std::optional<bool> recursive_enabled{};

  // A diagnostic form with the secret replaced by "[redacted]".
  std::string Redacted() const;
};

// 4-byte big-endian length, then the record's compact JSON (at most 8192
// bytes, else "native_bootstrap_oversized").
Result<std::string> BootstrapBytes(const Bootstrap& bootstrap);
// The engine's side: reads the byte form back (strictly).
Result<Bootstrap> ParseBootstrapBytes(std::string_view bytes);

// Strict body decoding: no unknown, duplicate or case-variant keys, no nulls,
// nothing after the value. Errors carry one of the codes below as their text.
Result<nlohmann::ordered_json> DecodeStrictBody(std::string_view body, const canonjson::Schema& schema);

extern const Error ErrBootstrapOversized;     // "native_bootstrap_oversized"
extern const Error ErrInvalidJSONUTF8;        // "invalid_json_utf8"
extern const Error ErrInvalidJSONObject;      // "invalid_json_object"
extern const Error ErrInvalidJSONArray;       // "invalid_json_array"
extern const Error ErrInvalidJSONValue;       // "invalid_json_value"
extern const Error ErrUnknownOrDuplicate;     // "unknown_or_duplicate_json_field"
extern const Error ErrTrailingJSON;           // "trailing_json"
extern const Error ErrInvalidJSONType;        // "invalid_json_type": typed decode of a field

// Typed reads of a decoded object's member; an absent member leaves `out`
// untouched. Wrong JSON type, or a number outside the field's width or sign,
// gives ErrInvalidJSONType.
Result<void> ReadString(const nlohmann::ordered_json& object, std::string_view key, std::string& out);
Result<void> ReadU64(const nlohmann::ordered_json& object, std::string_view key, std::uint64_t& out);
Result<void> ReadU32(const nlohmann::ordered_json& object, std::string_view key, std::uint32_t& out);
Result<void> ReadI64(const nlohmann::ordered_json& object, std::string_view key, std::int64_t& out);
Result<void> ReadBool(const nlohmann::ordered_json& object, std::string_view key, bool& out);

}  // namespace zolt::nativehost
