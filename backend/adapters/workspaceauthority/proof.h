#pragma once
// The pieces of a binding's proof: unpadded standard base64 and plain Ed25519
// verification. Pure functions; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zolt::workspaceauthority {

// Standard base64 without padding.
std::string EncodeBase64Raw(std::span<const unsigned char> bytes);
// The bytes of strict unpadded standard base64: padding, characters outside
// the alphabet, an impossible length and non-zero trailing bits are refused
// (nullopt).
std::optional<std::string> DecodeBase64Raw(std::string_view text);

// Whether `signature` (64 bytes) is a valid plain Ed25519 signature of
// `message` under `public_key` (32 bytes). Wrong sizes answer false.
bool VerifyEd25519(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace zolt::workspaceauthority
