#pragma once
// The operation key names one contract on one destination, whatever way the
// destination was spelled: the trimmed contract id, one NUL byte and the
// canonical destination root. Its hash names the key lock and is written into
// every journal record of the operation.
//
// Thread-safety: no state; any thread.

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::cliinstall::oplocks {

struct KeyAndHash {
  std::string key{};       // contract id, '\0', canonical root.
  std::string key_hash{};  // Lower-case hex SHA-256 of `key`, 64 characters.
};

// The key of (`contract_id`, `dest_root`). The contract id loses its leading
// and trailing white space. Errors: "contract id required" (nothing left, or a
// NUL in it); CanonicalDestRoot's errors.
Result<KeyAndHash> OperationKey(std::string_view contract_id, std::string_view dest_root);

// The canonical form of a destination directory, used as its identity (in
// operation keys and by other subsystems to compare directories); never opened
// as a path. The path is made absolute against the working directory and
// cleaned lexically ("." and ".." folded before any link is followed, doubled
// and trailing separators dropped); then the deepest ancestor that resolves is
// replaced by its real path (symbolic links resolved) and the segments below
// it that do not exist are appended as written. No case folding: paths here are
// case-sensitive. Errors: "invalid destination root" (empty, or holding a NUL);
// the working directory's error; the resolution error of "/" itself. Reads the
// file system (one realpath per missing segment, plus one); does not block
// otherwise.
Result<std::string> CanonicalDestRoot(std::string_view path);

// Lower-case hex SHA-256 of `data`, 64 characters.
using sha256::Sha256Hex;

}  // namespace zolt::cliinstall::oplocks
