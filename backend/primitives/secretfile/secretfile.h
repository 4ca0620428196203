#pragma once
// Owner-only files and directories, for secrets, spools and lock files. A file
// is private when it is owned by the effective user and its mode grants nothing
// to group or others; a directory likewise. Files are created 0600 and
// directories 0700, with the mode set through the descriptor so the umask
// cannot widen or narrow it. Secret paths are never opened through a final
// symbolic link, and an open file is checked through its descriptor to be a
// regular file owned by the effective user before it is handed out.
//
// No state is kept; every function may run on any thread at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::secretfile {

// "file is not owned by the current user": an owner-only open found a file
// that another user owns. Wrapped in a PathError "open".
extern const Error ErrNotOwned;

// Creates every missing level of the absolute directory `dir` owner-only, then
// makes the final directory private. Every existing level must be a directory
// and not a symbolic link. Errors: PathError "mkdir" with ErrInvalid (relative
// path, a level that is a file or a link) or the creation errno.
Result<void> EnsurePrivateDir(const std::filesystem::path& dir);

// Creates a new, empty owner-only file for reading and writing. An existing
// path (also a link) fails with PathError "open", path, errors::ErrExist, and
// is left untouched.
Result<sys::File> Create(const std::filesystem::path& path);

// Creates a new owner-only file named `prefix` plus 16 random lowercase hex
// digits in `dir` (empty: the system temporary directory). The caller owns
// the file and its removal.
Result<sys::File> CreateTemp(const std::filesystem::path& dir, std::string_view prefix);

// Owner-only opens: a new file is created private; an existing one is made
// private first. The open refuses a final symbolic link (ELOOP), anything but a
// regular file (ErrNotDataFile) and a file of another owner (ErrNotOwned).
Result<sys::File> OpenAppend(const std::filesystem::path& path);     // write-only, append
Result<sys::File> OpenTruncate(const std::filesystem::path& path);   // write-only, emptied
Result<sys::File> OpenReadWrite(const std::filesystem::path& path);  // read-write

// OpenTruncate, writes all of `data`, closes.
Result<void> WriteFile(const std::filesystem::path& path, std::string_view data);

// Makes an existing regular file private when it is not; directories, links
// and other entries are left alone. A missing path returns the lstat error.
Result<void> EnsurePrivate(const std::filesystem::path& path);

// Sets the owner-only mode on a file (0600) or directory (0700) unconditionally;
// refuses a symbolic link. Error: "restrict <path> to its owner: <cause>".
Result<void> Harden(const std::filesystem::path& path);

// Whether the entry at `path` (not following a final link: a link itself is
// never private) is owned by the effective user and closed to everyone else.
// Error: "read security info for <path>: <cause>" (ErrNotExist when missing).
Result<bool> IsPrivate(const std::filesystem::path& path);

// Makes an open regular file private through its descriptor. True only when a
// change was made and verified; false when it already was private. Errors:
// "restrict unopened file", "restrict non-regular file", "opened file remains
// public after repair".
Result<bool> RestrictOpenFile(sys::File& file);

// Checks, repairs and re-verifies each path in order; missing paths are
// skipped. `repaired` counts the paths made private; `err` joins every failure
// (each still matchable), and is empty when there was none.
struct SweepResult {
  int repaired = 0;
  std::optional<Error> err = {};
};
SweepResult SweepPaths(const std::vector<std::filesystem::path>& paths);

}  // namespace zolt::secretfile
