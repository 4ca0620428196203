#pragma once
// Answers, for an open file, whether only root can have written it: the file
// and every folder above it must be owned by root and closed to writers other
// than root. Reads metadata only; changes nothing on disk.
// Thread-safety: any thread; holds no state.

#include <filesystem>
#include <optional>
#include <string>

#include "backend/primitives/sys/file.h"

namespace zolt::managedtrust {

// Why a file is not trusted, and the shell commands that repair it (one per
// line; empty when no command fits, e.g. for a symbolic link).
struct TrustRefusal {
  std::string reason;
  std::string fix;
  bool acl = false;  // The refusal comes from an access control list entry.
  bool operator==(const TrustRefusal&) const = default;
};

// None when `file` (opened from `path`) is trusted: a regular file owned by
// uid 0, not writable by its group unless the group is gid 0, not writable by
// others, with no ACL entry granting write to a user or group other than
// root; the descriptor's /proc/self/fd target equals the cleaned `path`; and
// every folder from its parent up to "/" is a real folder (not a symbolic
// link) owned by root, not writable by others and with no ACL write grant to
// anyone but root. The first fault found is the answer.
std::optional<TrustRefusal> ManagedSettingsTrustRefusal(const sys::File& file, const std::filesystem::path& path);

}  // namespace zolt::managedtrust
