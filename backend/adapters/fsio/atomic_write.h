#pragma once
// The write side of the file port: whole-file writes by rename, the rename
// itself and the directory flush.

#include <filesystem>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/atomicfile/atomicfile.h"

namespace zolt::fsio {

using atomicfile::AtomicWriteOptions;
using atomicfile::PublishedError;

// Writes `data` whole or not at all: temp file beside `path`, then rename
// (atomicfile::AtomicWriteFunc). Blocks on disk I/O; any thread. With fsync, a
// failed directory flush returns PublishedError, yet the new content is in
// place: treat it as written.
[[nodiscard]] Result<void> AtomicWrite(const std::filesystem::path& path, std::string_view data,
                                       const AtomicWriteOptions& options = {});

// Replaces `to` with `from` (fsretry::Rename).
[[nodiscard]] Result<void> ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the entries of directory `dir` to disk. Errors: "encode directory
// for sync: ..." (a path holding a NUL), "open directory for sync: ...", and
// "flush directory: ..." / "close directory handle: ..." joined.
[[nodiscard]] Result<void> SyncDirectory(const std::filesystem::path& dir);

}  // namespace zolt::fsio
