#pragma once
// Append-only files kept small by trimming them to their tail: the crash and
// standard-output captures, error reports, audits. Every function blocks on
// disk I/O and may run on any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::logbudget {

inline constexpr std::int64_t kDefaultAppendCap = 2 * 1024 * 1024;

// Opens `path` write-only for appending, creating it when missing. Creates the
// missing parent directories with `dir_mode` first. With `max_bytes` above 0
// the file is first trimmed to its tail (TrimFile; a failed trim is ignored).
// A `file_mode` that grants anything to group or others opens as a plain data
// file with that mode; otherwise the file is owner-only (created 0600, an
// existing one made private, a link or another user's file refused).
// Errors: the directory creation's or the open's.
Result<sys::File> OpenAppendWithMax(const std::filesystem::path& path, mode_t dir_mode, mode_t file_mode,
                                    std::int64_t max_bytes);

// OpenAppendWithMax with a cap of 2 MiB.
Result<sys::File> OpenAppend(const std::filesystem::path& path, mode_t dir_mode, mode_t file_mode);

// Keeps only the tail of a regular file larger than `max_bytes` (below 0
// counts as 0): the last `max_bytes` bytes, less a partial first line when the
// cut falls inside one (the whole tail when it holds no line feed). A missing
// file, another kind of entry or a file within the cap is left alone without
// error. The file keeps its identity: it is cut and rewritten in place.
Result<void> TrimFile(const std::filesystem::path& path, std::int64_t max_bytes);

// Empties a non-empty file (TrimFile with a cap of 0).
Result<void> EmptyFile(const std::filesystem::path& path);

}  // namespace zolt::logbudget
