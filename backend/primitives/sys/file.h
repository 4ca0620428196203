#pragma once
// Thin wrappers over the file-system calls. Each returns a Result whose error is
// a PathError (or LinkError) naming the operation and the path, with the errno
// inside, so callers can still test it with errors::Is (ErrNotExist, ...).
// Every descriptor is opened close-on-exec. Thread-safety: any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sys {

// "short write": a write that reported success for fewer bytes than asked.
extern const Error ErrShortWrite;

// A failed operation on two paths. Text: "<op> <old> <new>: <cause>".
struct LinkError final : ErrorNode {
  LinkError(std::string op, std::string old_path, std::string new_path, Error err)
      : op(std::move(op)), old_path(std::move(old_path)), new_path(std::move(new_path)), err(std::move(err)) {}
  std::string op;
  std::string old_path;
  std::string new_path;
  Error err;

  std::string Text() const override;
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// An open file: its descriptor and the name it was opened by (used in error
// texts). Move-only; the destructor closes it and drops the close error.
// Thread-safety: one owner at a time.
class File {
 public:
  File() = default;
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  const std::string& name() const { return name_; }

  // One read(2) (EINTR retried); 0 at end of file. Error: "read <name>: ...".
  Result<std::size_t> Read(std::span<char> buffer);
  // Reads from the current offset to the end of the file.
  Result<std::string> ReadAll();
  // Writes all of `data`, continuing after partial writes. A write that makes
  // no progress fails with ErrShortWrite. Error: "write <name>: ...".
  Result<void> Write(std::string_view data);
  // fstat through the descriptor. Error: "stat <name>: ...".
  Result<struct ::stat> Stat() const;
  // fsync. Error: "sync <name>: ...".
  Result<void> Sync();
  // fchmod through the descriptor. Error: "chmod <name>: ...".
  Result<void> Chmod(mode_t mode);
  // ftruncate. Error: "truncate <name>: ...".
  Result<void> Truncate(off_t size);
  // Closes; "close <name>: file already closed" when it was not open.
  Result<void> Close();
  // Hands the descriptor over without closing it.
  UniqueFd Release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  std::string name_;
};

// open(2) (O_CLOEXEC added). Error: PathError "open", path, errno.
Result<File> Open(const std::filesystem::path& path, int flags, mode_t perm = 0);
// As Open, but an open that would wait for the other end of a FIFO (or on a
// device) does not: it opens with O_NONBLOCK, which is then cleared unless
// `flags` asked for it. For opens that must refuse such entries afterwards.
Result<File> OpenWithoutWaiting(const std::filesystem::path& path, int flags, mode_t perm = 0);
// stat(2) / lstat(2). Error: PathError "stat" / "lstat".
Result<struct ::stat> Stat(const std::filesystem::path& path);
Result<struct ::stat> Lstat(const std::filesystem::path& path);
// rename(2): replaces `to` atomically. Error: LinkError "rename".
Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// renameat2(RENAME_NOREPLACE): fails with EEXIST when `to` exists. Error:
// LinkError "rename".
Result<void> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file, link or empty directory (unlink, then rmdir for a
// directory). Error: PathError "remove".
Result<void> Remove(const std::filesystem::path& path);
// readlink(2): the whole target of the link, however long. Error: PathError
// "readlink".
Result<std::string> ReadLink(const std::filesystem::path& path);
// mkdir(2) with `mode` (subject to the umask). Error: PathError "mkdir".
Result<void> Mkdir(const std::filesystem::path& path, mode_t mode);
// Mkdir of `path` and each missing parent, in order; existing directories are
// kept as they are. Error: that of the first Mkdir or Stat that fails, or
// PathError "mkdir", <element>, ENOTDIR where an element exists as another
// kind of entry.
Result<void> MkdirAll(const std::filesystem::path& path, mode_t mode);
// chmod of the entry itself, never through a final symbolic link (refused
// with EOPNOTSUPP). Error: PathError "chmod".
Result<void> ChmodNoFollow(const std::filesystem::path& path, mode_t mode);
// Opens `dir` and fsyncs it, so the entries renamed or created in it survive
// a power loss. Errors: PathError "open" or "sync".
Result<void> FsyncDirectory(const std::filesystem::path& dir);
// The directory for temporary files: $TMPDIR, else /tmp.
std::string TempDir();

}  // namespace zolt::sys
