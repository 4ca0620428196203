#pragma once
// Guarded removal of a directory that this program installed beneath a base
// directory, while someone else may have put a link or another directory under
// the same name. The directory is removed only when it is a plain directory
// reached through plain directories, carries the ownership marker its
// installer wrote, and stays the very same directory (device and inode) at
// every step: it is moved into a fresh quarantine directory beside it
// (".<name>.removing-<32 hex digits>"), checked again there, emptied through
// confined handles without following any link or crossing into another file
// system, and moved back under its name when a check fails. The parent is
// flushed where the removal is committed or undone.
//
// Synchronous; takes no lock. Thread-safety: any thread; safe against other
// processes changing the tree at the same time.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/root.h"

namespace zolt::rootdelete {

// Two entries are the same file when both values are equal.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  static FileIdentity Of(const struct ::stat& info) { return {info.st_dev, info.st_ino}; }
  bool operator==(const FileIdentity&) const = default;
};

// Receives the quarantined directory; an error refuses the removal, and the
// directory goes back under its name.
using Validation = std::function<Result<void>(const sys::Root& candidate)>;

// `removed` is true only when the directory and its quarantine are gone and
// the parent was flushed. Removed false with no error: nothing to remove (the
// parent path or the target does not exist, or the target has no marker).
// Several failures of one removal come joined in `err`.
struct RemoveResult {
  bool removed = false;
  std::optional<Error> err;
};

// Removes `target` (a relative path beneath `base`, not ".") when it holds
// the regular file `marker` (a single name). `base` stays open and untouched.
RemoveResult RemoveMarkedDir(const sys::Root* base, std::string_view target, std::string_view marker);

// As RemoveMarkedDir; also requires the target to still be `expected` (when
// given) and the quarantined directory to pass `validation` (when given).
RemoveResult RemoveMarkedDirValidated(const sys::Root* base, std::string_view target, std::string_view marker,
                                      std::optional<FileIdentity> expected, const Validation& validation);

// Test seam, process-wide: a hook run after the ownership check, just before
// the directory is moved into its quarantine (empty: none). Quarantine names
// come from sys::RandomHex, whose source sys::SetRandomSourceForTest
// replaces.
void SetBeforeQuarantineHookForTest(std::function<void()> hook);

}  // namespace zolt::rootdelete
