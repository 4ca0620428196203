#include "backend/adapters/nativehost/frames/frames.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "backend/contract/errors/error.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::nativehost {

const Error ErrBootstrapOversized = errors::New("native_bootstrap_oversized");
const Error ErrInvalidJSONUTF8 = errors::New("invalid_json_utf8");
const Error ErrInvalidJSONObject = errors::New("invalid_json_object");
const Error ErrInvalidJSONArray = errors::New("invalid_json_array");
const Error ErrInvalidJSONValue = errors::New("invalid_json_value");
const Error ErrUnknownOrDuplicate = errors::New("unknown_or_duplicate_json_field");
const Error ErrTrailingJSON = errors::New("trailing_json");
const Error ErrInvalidJSONType = errors::New("invalid_json_type");

namespace {

using Json = nlohmann::ordered_json;

std::string HmacRaw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &length);
  ZOLT_CHECK(ok != nullptr);
  std::string raw(reinterpret_cast<const char*>(out), length);
  OPENSSL_cleanse(out, sizeof out);
  return raw;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> DecodeLowerHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string JoinLines(std::initializer_list<std::string_view> lines) {
  std::string frame;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) frame += '\n';
    frame += line;
    first = false;
  }
  return frame;
}

Error TypeError(std::string_view key) {
  return errors::WrapText(fmt::format("invalid_json_type: {}", key), ErrInvalidJSONType);
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<SecretBytes> SecretBytes::Random(std::size_t size) {
  std::string bytes(size, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    return Fail("entropy_unavailable");
  }
  return SecretBytes(std::move(bytes));
}

std::optional<SecretBytes> SecretBytes::FromHex(std::string_view hex) {
  auto raw = DecodeLowerHex(hex);
  if (!raw) return std::nullopt;
  return SecretBytes(std::move(*raw));
}

std::string SecretBytes::RevealHex() const { return HexLower(bytes_); }

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> RandomID(std::size_t n) {
  SecretBytes bytes = TRY(SecretBytes::Random(n));
  return bytes.RevealHex();
}

std::string Digest(std::string_view body) { return sha256::Sha256Hex(body); }

std::string RequestFrameForPath(std::string_view launch_id, std::string_view listener_id, std::uint64_t sequence,
                                std::string_view path, std::string_view body) {
  const std::string seq = std::to_string(sequence);
  const std::string digest = Digest(body);
  return JoinLines({"zolt-native-host/request/v1", launch_id, listener_id, seq, "POST", path, digest});
}

std::string ResponseFrame(std::string_view request_signature, int status, std::string_view body) {
  const std::string code = std::to_string(status);
  const std::string digest = Digest(body);
  return JoinLines({"zolt-native-host/response/v1", request_signature, code, digest});
}

std::string EventFrame(std::string_view launch_id, std::string_view listener_id,
                       std::string_view watch_request_signature, std::uint64_t sequence, std::string_view body) {
  const std::string seq = std::to_string(sequence);
  const std::string digest = Digest(body);
  return JoinLines({"zolt-native-host/event/v1", launch_id, listener_id, watch_request_signature, seq, digest});
}

std::string ArmKeyFrame(std::string_view root_launch_id, std::uint64_t arm, std::string_view new_launch_id,
                        std::string_view listener_id, std::string_view kernel_nonce, std::string_view desktop_nonce) {
  const std::string number = std::to_string(arm);
  return JoinLines({"zolt-native-host/arm-key/v1", root_launch_id, number, new_launch_id, listener_id, kernel_nonce,
                    desktop_nonce});
}

SecretBytes ArmKey(const SecretBytes& root_key, std::string_view arm_key_frame) {
  return SecretBytes(HmacRaw(root_key.bytes(), arm_key_frame));
}

std::string Sign(const SecretBytes& key, std::string_view frame) { return HexLower(HmacRaw(key.bytes(), frame)); }

bool ValidSignature(const SecretBytes& key, std::string_view frame, std::string_view offered) {
  if (offered.size() != 64) return false;
  // DecodeLowerHex takes lowercase digits only, so upper-case hex fails here
  // whatever its value.
  const auto offered_bytes = DecodeLowerHex(offered);
  if (!offered_bytes) return false;
  const std::string expected = HmacRaw(key.bytes(), frame);
  if (expected.size() != offered_bytes->size()) return false;
  return CRYPTO_memcmp(expected.data(), offered_bytes->data(), expected.size()) == 0;
}

namespace {

Json BootstrapJson(const Bootstrap& b, bool redact) {
  Json j = Json::object();
  j["version"] = b.version;
  j["launchId"] = b.launch_id;
  j["listenerId"] = b.listener_id;
  j["agentDir"] = b.agent_dir;
  j["generation"] = b.generation;
  j["endpoint"] = b.endpoint;
  j["secretHex"] = redact ? std::string("[redacted]") : b.secret.RevealHex();
  if (b.recursive_enabled) j["recursiveEnabled"] = *b.recursive_enabled;
  return j;
}

}  // namespace

std::string Bootstrap::Redacted() const {
  auto text = canonjson::Encode(BootstrapJson(*this, /*redact=*/true));
  return text ? *text : std::string("{}");
}

Result<std::string> BootstrapBytes(const Bootstrap& bootstrap) {
  std::string json = TRY(canonjson::Encode(BootstrapJson(bootstrap, /*redact=*/false)));
  if (json.size() > kBootstrapMaxJSON) {
    OPENSSL_cleanse(json.data(), json.size());
    return Fail(ErrBootstrapOversized);
  }
  std::string out(4 + json.size(), '\0');
  out[2] = static_cast<char>((json.size() >> 8) & 0xFF);
  out[3] = static_cast<char>(json.size() & 0xFF);
  std::copy(json.begin(), json.end(), out.begin() + 4);
  OPENSSL_cleanse(json.data(), json.size());
  return out;
}

Result<Bootstrap> ParseBootstrapBytes(std::string_view bytes) {
  if (bytes.size() < 4) return Fail("native_bootstrap_truncated");
  const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 24) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(bytes[1])) << 16) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8) |
                             static_cast<std::size_t>(static_cast<unsigned char>(bytes[3]));
  if (length > kBootstrapMaxJSON) return Fail(ErrBootstrapOversized);
  if (bytes.size() != 4 + length) return Fail("native_bootstrap_truncated");
  static const canonjson::Schema kSchema = canonjson::Schema::Object(
      {{"version"}, {"launchId"}, {"listenerId"}, {"agentDir"}, {"generation"}, {"endpoint"}, {"secretHex"},
       {"recursiveEnabled"}});
  Json j = TRY(DecodeStrictBody(bytes.substr(4), kSchema));
  Bootstrap b;
  std::string secret_hex;
  bool recursive = false;
  TRY(ReadI64(j, "version", b.version));
  TRY(ReadString(j, "launchId", b.launch_id));
  TRY(ReadString(j, "listenerId", b.listener_id));
  TRY(ReadString(j, "agentDir", b.agent_dir));
  TRY(ReadU64(j, "generation", b.generation));
  TRY(ReadString(j, "endpoint", b.endpoint));
  TRY(ReadString(j, "secretHex", secret_hex));
  if (j.contains("recursiveEnabled")) {
    TRY(ReadBool(j, "recursiveEnabled", recursive));
    b.recursive_enabled = recursive;
  }
  auto secret = SecretBytes::FromHex(secret_hex);
  OPENSSL_cleanse(secret_hex.data(), secret_hex.size());
  if (!secret || secret->bytes().size() != 32) return Fail("native_bootstrap_invalid_secret");
  b.secret = std::move(*secret);
  return b;
}

Result<Json> DecodeStrictBody(std::string_view body, const canonjson::Schema& schema) {
  auto decoded = canonjson::DecodeStrict(body, {.schema = schema, .refuse_null = true});
  if (decoded) return decoded;
  const Error& err = decoded.error();
  if (errors::Is(err, canonjson::ErrInvalidUTF8)) return Fail(ErrInvalidJSONUTF8);
  if (errors::Is(err, canonjson::ErrUnknownKey) || errors::Is(err, canonjson::ErrDuplicateKey)) {
    return Fail(ErrUnknownOrDuplicate);
  }
  if (errors::Is(err, canonjson::ErrTrailingData)) return Fail(ErrTrailingJSON);
  if (errors::Is(err, canonjson::ErrNullValue)) return Fail(ErrInvalidJSONValue);
  if (errors::Is(err, canonjson::ErrWrongKind)) {
    return Fail(err.Text().find("an array") != std::string::npos ? ErrInvalidJSONArray : ErrInvalidJSONObject);
  }
  return Fail(err);  // A syntax error, unchanged.
}

Result<void> ReadString(const Json& object, std::string_view key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) return Fail(TypeError(key));
  out = it->get<std::string>();
  return {};
}

Result<void> ReadU64(const Json& object, std::string_view key, std::uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_number_unsigned()) return Fail(TypeError(key));
  out = it->get<std::uint64_t>();
  return {};
}

Result<void> ReadU32(const Json& object, std::string_view key, std::uint32_t& out) {
  std::uint64_t wide = 0;
  const auto it = object.find(key);
  if (it == object.end()) return {};
  TRY(ReadU64(object, key, wide));
  if (wide > std::numeric_limits<std::uint32_t>::max()) return Fail(TypeError(key));
  out = static_cast<std::uint32_t>(wide);
  return {};
}

Result<void> ReadI64(const Json& object, std::string_view key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Fail(TypeError(key));
    out = static_cast<std::int64_t>(value);
    return {};
  }
  if (!it->is_number_integer()) return Fail(TypeError(key));
  out = it->get<std::int64_t>();
  return {};
}

Result<void> ReadBool(const Json& object, std::string_view key, bool& out) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return Fail(TypeError(key));
  out = it->get<bool>();
  return {};
}

}  // namespace zolt::nativehost
