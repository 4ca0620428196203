#pragma once
// The engine executable this program carries: its gzip stream, placed in the
// program's image by the build, the SHA-256 of the decompressed file that the
// build fixed, and the SHA-256 the build worked out. A release build fixes the
// digest; a local build leaves it empty, which turns release integrity off.

#include <cstddef>
#include <span>
#include <string_view>

namespace zolt::embeddedengine {

// The file name the engine is unpacked under.
inline constexpr std::string_view kFileName = "zolt-cli";

struct CarriedEngine {
  std::span<const std::byte> gzip;   // The whole gzip stream; never empty.
  std::string_view expected_digest;  // 64 lower-case hex digits, or empty.
  // The decompressed file's SHA-256 in every build (64 lower-case hex
  // digits): a slot that already holds it is recognised without
  // decompressing. It checks nothing; release integrity is expected_digest.
  std::string_view content_digest;
};

// The engine of this build. Both views live as long as the program. Any thread.
CarriedEngine Carried();

}  // namespace zolt::embeddedengine
