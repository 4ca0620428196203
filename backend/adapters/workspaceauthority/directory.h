#pragma once
// A workspace directory held open: its canonical path, its identity and a
// confined handle through which every lookup stays beneath it.

#include <string>
#include <string_view>

#include "backend/adapters/workspaceauthority/records.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/root.h"

namespace zolt::workspaceauthority {

// Move-only; owns the confined handle until Close or destruction.
// Thread-safety: the const members from any thread while no thread closes it.
class Directory {
 public:
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

  // The canonical absolute path: every link resolved, in clean form.
  const std::string& path() const { return path_; }
  const DirectoryIdentity& identity() const { return identity_; }
  // The confined handle; invalid after Close.
  const sys::Root& root() const { return root_; }

  // Whether the path still leads, without following any link, to the same
  // directory (all four identity values equal). Any failure answers false.
  // Blocks on file-system lookups.
  bool Current() const;

  // Opens a regular file beneath the directory for reading. `path` is made
  // absolute against the working directory and must lie beneath path();
  // ErrConfirmationDenied when it does not, or when it names anything but a
  // regular file. The open itself goes through the confined handle, so no
  // lookup leaves the directory; its error is passed on.
  Result<sys::File> OpenReadable(std::string_view path) const;

  // Closes the confined handle. Later calls do nothing.
  void Close();

 private:
  friend Result<Directory> OpenDirectory(std::string_view path);
  Directory(std::string path, DirectoryIdentity identity, sys::Root root)
      : path_(std::move(path)), identity_(std::move(identity)), root_(std::move(root)) {}

  std::string path_;
  DirectoryIdentity identity_;
  sys::Root root_;
};

// Resolves `path` (absolute, at most 4096 bytes, no NUL) through every link,
// opens the directory it leads to and takes its identity. Any failure closes
// what was opened and gives ErrDirectoryChanged. Blocks on the file system.
Result<Directory> OpenDirectory(std::string_view path);

// The identity of an open directory (any descriptor of it, O_PATH included).
// Error: the statx or fstatfs failure.
Result<DirectoryIdentity> IdentityOf(int fd);

}  // namespace zolt::workspaceauthority
