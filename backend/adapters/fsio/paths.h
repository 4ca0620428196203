#pragma once
// Whether a path lies inside a root, paths relative to a root, safe file names
// from untrusted text, and directory and confined-directory opens. Paths are
// compared exactly (case-sensitive).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/root.h"

namespace zolt::fsio {

// Whether `path` is `root` or lies beneath it, lexically (after making both
// absolute and clean). A first element that merely begins with ".." counts as
// inside.
bool PathInside(std::string_view path, std::string_view root);

// The path of `path` relative to `root`, lexically or, failing that, after
// resolving the symbolic links of both. nullopt when it is not inside.
std::optional<std::string> RelativeToReadableRoot(std::string_view path, std::string_view root);
// As RelativeToReadableRoot, also for a path that does not exist yet: its
// nearest existing ancestor must lie inside the root.
std::optional<std::string> RelativeToReadableRootAllowMissing(std::string_view path, std::string_view root);

// The last element of an untrusted name as a file name: never empty, ".",
// ".." or holding a separator ("file" stands in for the impossible ones).
std::string SafeBasename(std::string_view name);

// Opens a directory read-only. Error: PathError "open", path, cause ("not a
// directory" for anything else).
Result<sys::File> OpenDirectory(const std::filesystem::path& path);

// A confined handle on directory `dir` (a link to a directory confines the
// directory; a file is refused). Error: PathError "open", "", "invalid
// argument" for an empty path.
Result<sys::Root> OpenDirectoryRoot(const std::filesystem::path& dir);
// A confined handle on the child directory `name` of `root`. Error: PathError
// "openat", "", "invalid argument" for an empty name.
Result<sys::Root> OpenChildDirectoryRoot(const sys::Root& root, const std::string& name);
// Opens `name` read-only through `root`.
Result<sys::File> OpenRootFile(const sys::Root& root, const std::string& name);

}  // namespace zolt::fsio
