#pragma once
// The engine the program carries: its compressed bytes, the file name it is
// unpacked under, and the digest the build fixed for it. Registered once at
// start-up, before anything else of the supervisor runs; read from then on.
// Thread-safety: any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zolt::sidecar {

// "gzip": the registered bytes are a gzip stream. "" or "raw" would be the
// executable itself.
inline constexpr std::string_view kEncodingGzip = "gzip";

struct EmbeddedBinary {
  std::span<const std::byte> bytes{};  // Not owned: registered bytes live as long as the program.
  std::string file_name{};
  std::string encoding{};
  // The SHA-256 of the decompressed bytes as the build recorded it, or empty.
  // It lets a slot that already holds them be recognised without
  // decompressing; it checks nothing.
  std::string content_digest{};
};

// Registers `bytes` (a gzip stream, which must outlive every use) under
// `file_name` with the digest the build recorded of its content (may be
// empty), replacing an earlier registration.
void SetEmbeddedBinaryGzip(std::span<const std::byte> bytes, std::string file_name,
                           std::string content_digest = {});
// The registration; empty fields until SetEmbeddedBinaryGzip.
EmbeddedBinary GetEmbeddedBinary();

// Sets the SHA-256 of the decompressed engine that the build fixed (empty for
// local builds). The program's entry sets it once with the build's value.
void SetExpectedEngineDigest(std::string_view digest);
// That digest, trimmed of white space.
std::string ExpectedEngineDigest();
// Release integrity: on when the expected digest is non-empty. It makes the
// slot, the location and the spawn check digests, and turns off the override
// variable and the search-path fallback.
bool ReleaseIntegrityEnabled();

// Registers the engine a build carries, under the name "zolt-cli", with its
// fixed digest (release integrity; may be empty) and the digest the build
// recorded of its content.
void RegisterCarriedEngine(std::span<const std::byte> gzip, std::string_view expected_digest,
                           std::string_view content_digest);

}  // namespace zolt::sidecar
