#pragma once
// What every archive expansion of the install stages shares: the bounds
// (10,000 entries, 1 GiB in all), the containment of entry names in the
// expansion directory, and the writing of one entry's body with its mode
// stripped of setuid, setgid and sticky bits.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "backend/contract/errors/result.h"

struct archive;

namespace zolt::cliinstall::installtask {

inline constexpr int64_t kMaxArchiveEntries = 10'000;
inline constexpr int64_t kMaxExpandedBytes = int64_t{1} << 30;

// `dir` joined with an archive entry's name, lexically cleaned; refused with
// "path escape inside payload: <name>" when it leaves `dir` (an absolute name
// included).
Result<std::filesystem::path> SafeJoin(const std::filesystem::path& dir, std::string_view name);

// Writes the current entry of `a` to `target` (parents made, created or
// truncated, mode & 0777), taking its bytes off `*budget`. Errors: the file
// system's, "archive read: ...", "payload exceeds expanded size bound".
Result<void> WriteEntryBody(struct archive* a, const std::filesystem::path& target, mode_t mode, int64_t* budget);

}  // namespace zolt::cliinstall::installtask
