#pragma once
// Files written whole or not at all: the new content goes to a temporary file
// beside the target, is flushed when asked, and is then renamed over the
// target. A reader sees the old or the new content, never a mix; a crash
// leaves at most a stray temporary file, and no failure before the rename
// touches the target.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::atomicfile {

using RenameFunc = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;
using SyncDirFunc = std::function<Result<void>(const std::filesystem::path& dir)>;

struct AtomicWriteOptions {
  // Mode of the new file; 0 means 0644. Not applied to private files (0600).
  mode_t perm = 0;
  // A uniquely named temporary file ("<name>.tmp.<n>") in place of the fixed
  // "<path>.tmp": set when several tasks may write one target at once.
  bool unique_temp = false;
  // Flush the temporary file before the rename, and the parent directory after.
  bool fsync = false;
  // Moves the temporary file over the target; empty: fsretry::Rename.
  RenameFunc rename = {};
  // Flushes the parent directory after a flushed write; empty: fsync of the
  // directory.
  SyncDirFunc sync_parent = {};
  // Create the temporary file owner-only ("<name>.tmp.<16 hex digits>").
  bool private_file = false;
};

// The new content is in place and visible, but the flush of its directory
// failed, so its survival across a power loss is not confirmed. Callers treat
// the write as done. Text: "file published, durability unconfirmed for
// <path>: <err>"; unwraps to `err`.
struct PublishedError final : ErrorNode {
  PublishedError(std::string path, Error err) : path(std::move(path)), err(std::move(err)) {}
  std::string path;
  Error err;

  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// Receives the open temporary file and writes the whole new content into it.
using WriteFunc = std::function<Result<void>(sys::File& temp)>;

// Writes `path` atomically with `write`. Errors keep their cause: "create temp
// for <path>: ...", "create private temp for <path>: ...", "open temp <tmp>:
// ...", "chmod temp <tmp>: ...", "write temp <tmp>: ...", "sync temp <tmp>:
// ...", "close temp <tmp>: ...", "rename temp <tmp> to <path>: ...", and the
// PublishedError of SyncPublished. Blocks on disk I/O; any thread.
Result<void> AtomicWriteFunc(const std::filesystem::path& path, const WriteFunc& write,
                             const AtomicWriteOptions& options = {});

// Flushes the directory holding `path` with `sync_dir` (empty: fsync of the
// directory) and turns a failure into a PublishedError.
Result<void> SyncPublished(const std::filesystem::path& path, const SyncDirFunc& sync_dir = {});

// Whether the bare file name `name` is one a private write of a target named
// `target_name` gives its temporary file: `target_name`, ".tmp." and 16
// lowercase hex digits. No other write's temporary carries such a name, so the
// only writer of a target can tell the temporaries its killed predecessors
// left from everything else beside it.
bool IsPrivateTempName(std::string_view target_name, std::string_view name);

}  // namespace zolt::atomicfile
