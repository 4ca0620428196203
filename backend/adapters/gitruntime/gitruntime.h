#pragma once
// The Git tree shipped in the program's resources (`<resources>/git`), if
// any: its root, git, the shells that come with it and the directories that
// belong on PATH. Builds for this system ship none, so the record is empty and
// the system's git serves. Nothing fails and no process is started.
//
// Only the executable's own directory and its ancestors are searched, never
// the working directory: a tree planted where the program is started must not
// reach the engine's PATH.

#include <filesystem>
#include <string>
#include <vector>

namespace zolt::gitruntime {

struct Runtime {
  std::string root{};   // `<resources>/git`.
  std::string git{};    // `<root>/<flavour>/bin/git`; empty when no tree was found (and so is every field).
  std::string bash{};   // `<root>/usr/bin/bash`, when it is a file.
  std::string shell{};  // `<root>/usr/bin/sh`, when it is a file.
  // Those of `<flavour>/bin`, `usr/bin`, `cmd` and `<flavour>/libexec/git-core`
  // under the root that are directories, in that order.
  std::vector<std::string> path_dirs{};

  bool operator==(const Runtime&) const = default;
};

// The lookup for the running executable, done on the first call; every later
// call returns the same record, also when it is empty and also when the disk
// changed since. Any thread; concurrent first calls wait for the one lookup.
const Runtime& Resolve();

// A lookup for `executable` without the cache: with D its directory, D and up
// to three ancestors, each with `resources` then `Resources` (`Resources`
// first under a root named "Contents"); the first holding a Git tree wins.
Runtime ResolveFrom(const std::filesystem::path& executable);

}  // namespace zolt::gitruntime
