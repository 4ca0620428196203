#pragma once
// File digests and identities of engine executables. A file digest is the
// SHA-256 of the whole content as 64 lower-case hex digits; a file identity is
// its size and modification time, the key of the digest caches. Any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::sidecar {

struct FileIdentity {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // Modification time, nanoseconds since the epoch.

  bool operator==(const FileIdentity&) const = default;
};

// The identity of `path`, following links. Error: stat's ("stat <path>: ...").
Result<FileIdentity> StatIdentity(const std::filesystem::path& path);

// SHA-256 of `data` as 64 lower-case hex digits.
using sha256::Sha256Hex;

// The digest of the whole file, read through the data-file opener (only
// regular files). Errors: the open or read error.
Result<std::string> BinaryFileDigest(const std::filesystem::path& path);

// BinaryFileDigest through the slot digest cache: answered from memory while
// the file keeps the size and modification time it had when it was hashed.
// Errors: "binaryDigestFromDisk: stat failed: " and stat's, or the digest's.
Result<std::string> BinaryDigestFromDisk(const std::filesystem::path& path);

// Tells the slot digest cache that `path`, while it has `identity`, has
// `digest`: what a sentinel written when the file was hashed says.
void RememberBinaryDigest(const std::filesystem::path& path, const FileIdentity& identity, std::string digest);

// Drops what the slot digest cache holds for `path`, so its next use hashes
// the file again (and a bad slot is extracted anew instead of trusted).
void ForgetBinaryDigest(const std::filesystem::path& path);

// Whether two digests are equal ignoring letter case.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace zolt::sidecar
