#include "backend/adapters/sidecar/embedded.h"

#include <mutex>
#include <shared_mutex>

#include "backend/adapters/sidecar/contract.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar {
namespace {

// The registration and the build's digest: process-wide, because the program
// carries one engine and registers it at start-up, before any supervisor exists.
struct Registration {
  std::shared_mutex mu;
  EmbeddedBinary binary;        // Guarded by mu.
  std::string expected_digest;  // Guarded by mu.
};

Registration& Registered() {
  static Registration registration;
  return registration;
}

constexpr std::string_view kCarriedFileName = engine::kExecutableName;

}  // namespace

void SetEmbeddedBinaryGzip(std::span<const std::byte> bytes, std::string file_name, std::string content_digest) {
  Registration& r = Registered();
  const std::unique_lock lock(r.mu);
  r.binary = EmbeddedBinary{.bytes = bytes,
                            .file_name = std::move(file_name),
                            .encoding = std::string(kEncodingGzip),
                            .content_digest = std::move(content_digest)};
}

EmbeddedBinary GetEmbeddedBinary() {
  Registration& r = Registered();
  const std::shared_lock lock(r.mu);
  return r.binary;
}

void SetExpectedEngineDigest(std::string_view digest) {
  Registration& r = Registered();
  const std::unique_lock lock(r.mu);
  r.expected_digest = std::string(utf8::TrimUnicodeSpace(digest));
}

std::string ExpectedEngineDigest() {
  Registration& r = Registered();
  const std::shared_lock lock(r.mu);
  return r.expected_digest;
}

bool ReleaseIntegrityEnabled() { return !ExpectedEngineDigest().empty(); }

void RegisterCarriedEngine(std::span<const std::byte> gzip, std::string_view expected_digest,
                           std::string_view content_digest) {
  SetEmbeddedBinaryGzip(gzip, std::string(kCarriedFileName), std::string(content_digest));
  SetExpectedEngineDigest(expected_digest);
}

}  // namespace zolt::sidecar
