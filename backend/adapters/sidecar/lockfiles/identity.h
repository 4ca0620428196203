#pragma once
// How the desktop tells that a file it wrote for the engine was changed by
// someone else: its size, modification time and the SHA-256 of its content,
// taken right after the write and compared with a fresh reading on each tick.
// Pure file reads; any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zolt::sidecar::lockfiles {

// Size and modification time of a path as lstat reports them; all zero when
// the path cannot be examined. A link, pipe or directory put in place of the
// file reports its own size and time, never those of what it points to.
struct StatIdentity {
  std::int64_t size = 0;
  std::int64_t mod_time_ns = 0;
  bool operator==(const StatIdentity&) const = default;
};

struct ProjectionFileIdentity {
  StatIdentity stat{};
  std::array<unsigned char, 32> sum{};  // All zero: the content could not be read.
  bool present = false;                 // The path could be examined.
};

StatIdentity StatPath(const std::filesystem::path& path);

// The identity of a write of `bytes`: the written file's size and time, and
// the digest of the bytes.
ProjectionFileIdentity WrittenProjectionIdentity(const StatIdentity& stat, std::string_view bytes);
// The size and time of an open file; all zero when it cannot be examined.
StatIdentity StatOpenFile(int fd);

// The identity on disk: the stat, and the digest of at most the first `limit`
// bytes of a regular file (a link is not followed; anything else hashes as
// all zero).
ProjectionFileIdentity ReadProjectionFileIdentity(const std::filesystem::path& path, std::int64_t limit);

// Unchanged: present, same size and time, and a digest that is unreadable
// (all zero) or equal. A vanished file is a change.
bool ProjectionUnchanged(const ProjectionFileIdentity& now, const ProjectionFileIdentity& recorded);

// Same size, time and digest: the same outside version seen again.
bool SameOutsideVersion(const ProjectionFileIdentity& a, const ProjectionFileIdentity& b);

}  // namespace zolt::sidecar::lockfiles
