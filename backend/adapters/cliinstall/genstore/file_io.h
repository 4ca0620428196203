#pragma once
// Private to genstore: position-free reads of held files, hashed as they go.
//
// Reads go through pread from offset 0, so a held handle's position never
// matters and two readers of one handle cannot disturb each other's reads.

#include <cstdint>
#include <string>

#include "backend/adapters/cliinstall/genstore/layout.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::cliinstall::genstore::internal {

// The whole content of `file`, read from offset 0. Error: "read <name>: ...".
Result<std::string> ReadAllAt(const sys::File& file);

// SHA-256 and length of `file`'s content from offset 0.
Result<FileDigest> DigestAt(const sys::File& file);

// Copies `from` (from offset 0) to the end of `to` while hashing, reading at
// most `limit` bytes when limit >= 0. Returns the digest and count of what
// was copied.
Result<FileDigest> CopyAt(const sys::File& from, sys::File& to, int64_t limit = -1);

// Copies at most `limit` bytes of `from` from its current position into `to`.
// Returns the number of bytes copied.
Result<int64_t> CopyBounded(sys::File& from, sys::File& to, int64_t limit);

}  // namespace zolt::cliinstall::genstore::internal
