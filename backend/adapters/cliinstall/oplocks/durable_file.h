#pragma once
// The file primitives that crash safety of journals and stores rests on:
// opening a regular file without following links (and confirming the path
// still names the file that was opened), flushing a directory, replacing a
// file atomically, and telling errors of a locked file apart.
//
// Thread-safety: no state; any thread. All functions block on disk I/O.

#include <sys/types.h>

#include <filesystem>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::cliinstall::oplocks {

// "not a regular no-follow file": the path names a symbolic link (even one to a
// regular file), a directory, a FIFO or another non-regular file.
extern const Error ErrNotRegularNoFollow;
// "file changed while opening": the path named another file by the time it was
// checked again, or a file changed between a scan and its repair.
extern const Error ErrFileChangedWhileOpening;

// Opens `path` with open(2) `flags` (O_RDONLY, O_WRONLY or O_RDWR, plus any of
// O_CREAT, O_EXCL, O_TRUNC, O_APPEND; O_NOFOLLOW and O_CLOEXEC are added) and
// `perm` for a created file, never following a final symbolic link and never
// waiting on a FIFO. Then confirms (ConfirmRegularNoFollow). Errors: the open's
// PathError (a missing file matches errors::ErrNotExist; O_CREAT|O_EXCL on an
// existing entry matches ErrExist); ErrNotRegularNoFollow (wrapped with the
// path) for a link or any non-regular file; ErrFileChangedWhileOpening. The
// file is closed before any error is returned.
Result<sys::File> CreateRegularNoFollow(const std::filesystem::path& path, int flags,
                                        mode_t perm = 0600);

// Checks that `file` is a regular file and that `path`, examined again without
// following links, still names that very file (same st_dev and st_ino).
// Errors: ErrNotRegularNoFollow; ErrFileChangedWhileOpening; the examination's
// PathError. All wrapped with the path.
Result<void> ConfirmRegularNoFollow(const std::filesystem::path& path, const sys::File& file);

// Whether `path` names a regular file, opened read-only without following
// links. A missing path is false with no error; a link, a directory, a changed
// file or a refused access is an error.
Result<bool> OperationJournalPathExists(const std::filesystem::path& path);

// Creates directory `dir` and its missing parents with `mode` (less the umask).
// Existing directories, and links to directories, are accepted as they are.
// Errors: the mkdir or examination PathError ("mkdir <path>: not a directory"
// when a non-directory stands in the way).
Result<void> MkdirAll(const std::filesystem::path& dir, mode_t mode = 0700);

// Flushes the entries of directory `dir` to stable storage. Errors: "open
// operation directory for flush: <cause>"; the flush's and close's errors,
// joined.
Result<void> SyncParentDir(const std::filesystem::path& dir);

// Replaces `to` with `from` in one step and returns once the move is on disk
// (rename, then the directory flush of `to`'s directory, and of `from`'s when
// it differs). Errors: the rename's LinkError; SyncParentDir's.
Result<void> AtomicReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// True when `err` is, or wraps, the failure of a file that someone else holds:
// a refused access (EACCES, EPERM), a busy file (EBUSY, ETXTBSY), a lock
// conflict (EAGAIN/EWOULDBLOCK) or filelock::ErrHeld. The store classifies
// these as FILE_LOCKED.
bool IsFileLocked(const Error& err);

}  // namespace zolt::cliinstall::oplocks
