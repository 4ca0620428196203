#include "backend/adapters/sidecar/digest.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "backend/adapters/sidecar/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar {
namespace {

struct DigestCacheEntry {
  FileIdentity identity;
  std::string digest;
};

// The slot digest cache: process-wide, because a digest is a fact about the
// file (keyed by its path, size and modification time), the same for every
// supervisor; never emptied. The mutex is held only to look up or store,
// never while a file is hashed.
std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, DigestCacheEntry>& Cache() {
  static std::map<std::string, DigestCacheEntry> cache;
  return cache;
}

}  // namespace

Result<FileIdentity> StatIdentity(const std::filesystem::path& path) {
  const struct ::stat info = TRY(sys::Stat(path));
  return FileIdentity{.size = static_cast<std::int64_t>(info.st_size),
                      .mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                  info.st_mtim.tv_nsec};
}

Result<std::string> BinaryFileDigest(const std::filesystem::path& path) {
  sys::File file = TRY(datafile::Open(path));
  sha256::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  std::int64_t total = 0;
  while (true) {
    const std::size_t n = TRY(file.Read(buffer));
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), n));
    total += static_cast<std::int64_t>(n);
  }
  Log().Debug("hashed engine file", {{"path", path.string()}, {"bytes", total}});
  return hash.HexDigest();
}

Result<std::string> BinaryDigestFromDisk(const std::filesystem::path& path) {
  const FileIdentity identity = TRY_CTX(StatIdentity(path), "binaryDigestFromDisk: stat failed");
  {
    const std::lock_guard lock(CacheMutex());
    if (auto it = Cache().find(path.string()); it != Cache().end() && it->second.identity == identity) {
      return it->second.digest;
    }
  }
  std::string digest = TRY(BinaryFileDigest(path));
  const std::lock_guard lock(CacheMutex());
  Cache()[path.string()] = {identity, digest};
  return digest;
}

void RememberBinaryDigest(const std::filesystem::path& path, const FileIdentity& identity, std::string digest) {
  const std::lock_guard lock(CacheMutex());
  Cache()[path.string()] = {identity, std::move(digest)};
}

void ForgetBinaryDigest(const std::filesystem::path& path) {
  const std::lock_guard lock(CacheMutex());
  Cache().erase(path.string());
}

bool SameDigest(std::string_view a, std::string_view b) { return ascii::EqualFold(a, b); }

}  // namespace zolt::sidecar
