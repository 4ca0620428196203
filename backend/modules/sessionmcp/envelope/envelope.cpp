#include "backend/modules/sessionmcp/envelope/envelope.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sessionmcp::envelope {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDigestJSONDomain = "zolt.desktop_mcp.arguments.v1\njson\n";
constexpr std::string_view kDigestAbsentDomain = "zolt.desktop_mcp.arguments.v1\nabsent\n";
constexpr std::string_view kIdentityPrefix = "zolt.desktop_mcp_caller_identity.v1\n";
constexpr std::string_view kContextPrefix = "zolt.desktop_mcp_caller_context.v1\n";

// The canonical form: byte-ordered keys, nothing escaped that JSON allows raw.
const canonjson::EncodeOptions kCanonical{
    .key_order = canonjson::KeyOrder::kSorted, .escape_html = false, .escape_line_separators = false};

Result<std::optional<std::string>> FromMeta(std::string_view meta, std::string_view key) {
  if (meta.empty()) return std::optional<std::string>();
  const Error invalid("invalid _meta: expected an object");
  if (ascii::TrimSpace(meta) == "null") return Fail(invalid);
  auto decoded = canonjson::DecodeStrict(meta, {.keep_number_literals = true});
  if (!decoded || !decoded->is_object()) return Fail(invalid);
  const auto it = decoded->find(std::string(key));
  if (it == decoded->end()) return std::optional<std::string>();
  auto raw = canonjson::Encode(*it);
  if (!raw) return Fail(invalid);
  return std::optional<std::string>(std::move(*raw));
}

void Frame(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += '\n';
}

// A text member: absent or null is the empty text; any other kind fails.
bool TextField(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool UnsignedField(const Json& object, const char* key, std::uint64_t max, std::uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  const auto value = it->get<std::uint64_t>();
  if (value > max) return false;
  out = value;
  return true;
}

Result<Json> DecodeEnvelopeObject(std::string_view raw, std::initializer_list<const char*> keys,
                                  std::string_view failure) {
  std::vector<canonjson::SchemaField> fields;
  for (const char* key : keys) fields.push_back({key});
  auto decoded = canonjson::DecodeStrict(raw, {.schema = canonjson::Schema::Object(std::move(fields))});
  if (!decoded) return Fail(std::string(failure));
  if (decoded->is_null()) return Json::object();
  if (!decoded->is_object()) return Fail(std::string(failure));
  return std::move(*decoded);
}

bool ChannelLike(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(i > 0 && (c == '-' || c == '_'))) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> CallerIdentityFromMeta(std::string_view meta) {
  return FromMeta(meta, kIdentityMetaKey);
}

Result<std::optional<std::string>> CallerContextFromMeta(std::string_view meta) {
  return FromMeta(meta, kContextMetaKey);
}

Result<std::string> CanonicalDesktopArgumentsJSON(std::string_view arguments) {
  auto value = TRY(canonjson::DecodeStrict(arguments, {.keep_number_literals = true}));
  return canonjson::Encode(value, kCanonical);
}

std::string WriteCanonicalJSONString(std::string_view text) { return canonjson::QuoteString(text, kCanonical); }

Result<std::string> ArgumentsSHA256(std::string_view arguments) {
  if (arguments.empty()) return sha256::Sha256Hex(kDigestAbsentDomain);
  const std::string canonical = TRY(CanonicalDesktopArgumentsJSON(arguments));
  sha256::Sha256 hasher;
  hasher.Update(kDigestJSONDomain);
  hasher.Update(canonical);
  return hasher.HexDigest();
}

std::string CallerIdentitySigningInput(std::uint8_t version, std::string_view session_id, std::string_view tool_name,
                                       std::string_view arguments_sha256, std::string_view audience,
                                       std::uint64_t issued_at_ms, std::string_view nonce) {
  std::string out(kIdentityPrefix);
  Frame(out, std::to_string(version));
  Frame(out, session_id);
  Frame(out, tool_name);
  Frame(out, arguments_sha256);
  Frame(out, audience);
  Frame(out, std::to_string(issued_at_ms));
  Frame(out, nonce);
  return out;
}

std::string CallerContextSigningInput(const CallerContextEnvelope& e) {
  std::string out(kContextPrefix);
  Frame(out, std::to_string(e.version));
  Frame(out, e.session_id);
  Frame(out, e.tool_name);
  Frame(out, e.arguments_sha256);
  Frame(out, e.audience);
  Frame(out, e.origin_kind);
  Frame(out, e.im_channel);
  Frame(out, e.source_turn_id);
  Frame(out, std::to_string(e.issued_at_ms));
  Frame(out, e.nonce);
  // The optional fields are framed up to the last one that is set.
  if (!e.permission_mode.empty() || !e.assistant_message_id.empty()) Frame(out, e.permission_mode);
  if (!e.assistant_message_id.empty()) Frame(out, e.assistant_message_id);
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

bool IsLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsLowerUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<void> ValidateCallerOrigin(std::string_view origin_kind, std::string_view im_channel) {
  if (ascii::TrimSpace(origin_kind) != origin_kind || ascii::TrimSpace(im_channel) != im_channel) {
    return Fail("desktop caller context origin is not canonical");
  }
  if (origin_kind == "im") {
    if (!ChannelLike(im_channel)) return Fail("desktop caller context IM channel is invalid");
    return {};
  }
  if (origin_kind == "desktop_local" || origin_kind == "unknown_or_remote") {
    if (!im_channel.empty()) return Fail("desktop caller context channel is invalid for this origin");
    return {};
  }
  return Fail("desktop caller context origin is unsupported");
}

Result<void> ValidatePermissionMode(std::string_view mode) {
  if (mode.empty() || ChannelLike(mode)) return {};
  return Fail("desktop caller context permission mode is invalid");
}

Result<void> ValidateSourceTurnID(std::string_view id) {
  if (id.empty()) return {};
  bool ok = id.size() <= 256 && utf8::ValidUTF8(id) && ascii::TrimSpace(id) == id;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) ok = false;
  }
  if (!ok) return Fail("desktop caller context source turn id is invalid");
  return {};
}

std::vector<std::string> DesktopCallerContextOptionalFields() { return {"permission_mode", "assistant_message_id"}; }

Result<CallerIdentityEnvelope> DecodeCallerIdentityEnvelope(std::string_view raw) {
  constexpr std::string_view kInvalid = "invalid desktop caller identity envelope";
  const Json object = TRY(DecodeEnvelopeObject(raw,
                                                     {"version", "session_id", "tool_name", "arguments_sha256",
                                                      "audience", "issued_at_ms", "nonce", "signature"},
                                                     kInvalid));
  CallerIdentityEnvelope e;
  std::uint64_t version = 0;
  const bool ok = UnsignedField(object, "version", 255, version) && TextField(object, "session_id", e.session_id) &&
                  TextField(object, "tool_name", e.tool_name) &&
                  TextField(object, "arguments_sha256", e.arguments_sha256) &&
                  TextField(object, "audience", e.audience) &&
                  UnsignedField(object, "issued_at_ms", UINT64_MAX, e.issued_at_ms) &&
                  TextField(object, "nonce", e.nonce) && TextField(object, "signature", e.signature);
  if (!ok) return Fail(std::string(kInvalid));
  e.version = static_cast<std::uint8_t>(version);
  return e;
}

Result<CallerContextEnvelope> DecodeCallerContextEnvelope(std::string_view raw) {
  constexpr std::string_view kInvalid = "invalid desktop caller context envelope";
  const Json object = TRY(DecodeEnvelopeObject(raw,
                                  {"version", "session_id", "tool_name", "arguments_sha256", "audience",
                                   "origin_kind", "im_channel", "source_turn_id", "permission_mode",
                                   "assistant_message_id", "issued_at_ms", "nonce", "signature"},
                                  kInvalid));
  CallerContextEnvelope e;
  std::uint64_t version = 0;
  const bool ok = UnsignedField(object, "version", 255, version) && TextField(object, "session_id", e.session_id) &&
                  TextField(object, "tool_name", e.tool_name) &&
                  TextField(object, "arguments_sha256", e.arguments_sha256) &&
                  TextField(object, "audience", e.audience) && TextField(object, "origin_kind", e.origin_kind) &&
                  TextField(object, "im_channel", e.im_channel) &&
                  TextField(object, "source_turn_id", e.source_turn_id) &&
                  TextField(object, "permission_mode", e.permission_mode) &&
                  TextField(object, "assistant_message_id", e.assistant_message_id) &&
                  UnsignedField(object, "issued_at_ms", UINT64_MAX, e.issued_at_ms) &&
                  TextField(object, "nonce", e.nonce) && TextField(object, "signature", e.signature);
  if (!ok) return Fail(std::string(kInvalid));
  e.version = static_cast<std::uint8_t>(version);
  return e;
}

}  // namespace zolt::sessionmcp::envelope
