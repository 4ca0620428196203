#pragma once
// A confined directory handle: a directory through which files and
// sub-directories are opened, listed, created, moved and removed by relative
// name, and through which no lookup leaves the directory. Names that climb out
// with "..", absolute names and symbolic links that lead outside are refused
// with ErrPathEscapes; links that stay inside are followed (except by the
// operations that act on the link itself: Lstat, Remove, Rename, Mkdir).
//
// Lookups use openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where the
// kernel or a seccomp filter refuses openat2, they walk the name one element
// at a time with O_NOFOLLOW, resolving links by hand under the same rules.
//
// Move-only; the destructor closes the handle. Thread-safety: every operation
// is const and leaves the handle as it was, so any number of threads may use
// one Root at once.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sys {

// "path escapes from parent": a name that would leave the confined directory.
extern const Error ErrPathEscapes;

class Root {
 public:
  // Opens `dir` (following links in `dir` itself) as the confining directory.
  // Error: PathError "open", dir, errno (ENOTDIR for a file).
  static Result<Root> Open(const std::filesystem::path& dir);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  // The path the handle was opened by, for messages.
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }

  // Opens `name` beneath the root with open(2) flags and, when creating, perm.
  // Error: PathError "openat", name, cause (ErrPathEscapes, errno).
  Result<File> OpenFile(const std::string& name, int flags, mode_t perm = 0) const;
  // A new confined handle on the directory `name` beneath this one.
  Result<Root> OpenRoot(const std::string& name) const;
  // Metadata of `name` (following a final link that stays inside) or of the
  // entry itself. Error: PathError "statat".
  Result<struct ::stat> Stat(const std::string& name) const;
  Result<struct ::stat> Lstat(const std::string& name) const;
  // The entry names of directory `name` ("." for the root itself), without
  // "." and "..", in directory order. Error: PathError "readdirent".
  Result<std::vector<std::string>> ReadDir(const std::string& name) const;
  // Creates directory `name` (its parent must exist). Error: PathError "mkdirat".
  Result<void> Mkdir(const std::string& name, mode_t mode) const;
  // Removes the file, link or empty directory `name`. Error: PathError "removeat".
  Result<void> Remove(const std::string& name) const;
  // Moves `from` to `to`, both beneath the root, replacing `to`. Error:
  // LinkError "renameat".
  Result<void> Rename(const std::string& from, const std::string& to) const;

  // Test seam: while set, lookups skip openat2 and always walk by hand, as on
  // kernels that refuse it. Process-wide.
  static void ForceWalkForTest(bool on);

 private:
  Root(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  UniqueFd fd_;  // O_PATH descriptor of the confining directory.
  std::string name_;
};

}  // namespace zolt::sys
