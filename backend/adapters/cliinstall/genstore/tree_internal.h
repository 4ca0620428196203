#pragma once
// Private to genstore: helpers shared by the tree receipt, the tree copy and
// the archive expansion. Writes go through a confined directory handle, so no
// name can lead them outside the destination.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/root.h"

namespace zolt::cliinstall::genstore::internal {

// `text` with every character mapped to its Unicode lower case (simple case
// mapping); bytes that are not valid UTF-8 are kept as they are.
std::string LowerPath(std::string_view text);

// Makes directory `rel` and its missing parents beneath `root` with `mode`
// (less the umask). An existing directory is accepted; a non-directory in the
// way fails with "mkdir <rel>: not a directory".
Result<void> MkdirAllBeneath(const sys::Root& root, const std::string& rel, mode_t mode);

// Sets the mode of directory `rel` beneath `root` (never through a link).
Result<void> ChmodDirBeneath(const sys::Root& root, const std::string& rel, mode_t mode);

// MkdirArchiveDirectory beneath `root`.
Result<void> MkdirArchiveDirectoryBeneath(const sys::Root& root, const std::string& rel, mode_t mode);

// RestoreDirectoryModes beneath `root`.
Result<void> RestoreDirectoryModesBeneath(const sys::Root& root, const std::map<std::string, mode_t>& modes);

// A source of an entry's bytes: fills the buffer, 0 at the end.
using EntryReader = std::function<Result<std::size_t>(std::span<char>)>;

// Creates file `rel` beneath `root` exclusively with `mode` (set again on the
// open file; parents made with 0755), copies at most `limit` bytes from
// `reader`, flushes and closes it. Returns the count copied.
Result<int64_t> CopyIntoNewFile(const sys::Root& root, const std::string& rel, mode_t mode, int64_t limit,
                                const EntryReader& reader);

// Creates file `rel` beneath `root` exclusively with `mode` (set again on the
// open file), copies at most size + 1 bytes from `reader`, flushes and closes
// it. Errors: the creation's; "archive entry size mismatch: <rel>" when the
// count differs from `size`; the read's; the flush's or close's.
Result<void> WriteArchiveFile(const sys::Root& root, const std::string& rel, mode_t mode, int64_t size,
                              const EntryReader& reader);

}  // namespace zolt::cliinstall::genstore::internal
