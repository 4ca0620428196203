#pragma once
// The engine executable this program carries: its gzip stream, placed in the
// program's image by the build, and the SHA-256 of the decompressed file that
// the build fixed. A release build fixes the digest; a local build leaves it
// empty, which turns release integrity off.

#include <cstddef>
#include <span>
#include <string_view>

namespace zolt::embeddedengine {

// The file name the engine is unpacked under.
inline constexpr std::string_view kFileName = "zolt-cli";

struct CarriedEngine {
  std::span<const std::byte> gzip;   // The whole gzip stream; never empty.
  std::string_view expected_digest;  // 64 lower-case hex digits, or empty.
};

// The engine of this build. Both views live as long as the program. Any thread.
CarriedEngine Carried();

}  // namespace zolt::embeddedengine
