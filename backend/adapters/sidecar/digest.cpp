#include "backend/adapters/sidecar/digest.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "backend/adapters/sidecar/record.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/netproxy/ascii.h"

namespace zolt::sidecar {
namespace {

struct DigestCacheEntry {
  FileIdentity identity;
  std::string digest;
};

// The slot digest cache: process-wide, never emptied. The mutex is held only
// to look up or store, never while a file is hashed.
std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, DigestCacheEntry>& Cache() {
  static std::map<std::string, DigestCacheEntry> cache;
  return cache;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string Hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<FileIdentity> StatIdentity(const std::filesystem::path& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{.size = static_cast<std::int64_t>(info.st_size),
                      .mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                  info.st_mtim.tv_nsec};
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  ZOLT_CHECK(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) == 1);
  return Hex(md, len);
}

Result<std::string> BinaryFileDigest(const std::filesystem::path& path) {
  sys::File file = TRY(datafile::Open(path));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  ZOLT_CHECK(md != nullptr && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1);
  std::vector<char> buffer(1 << 20);
  std::int64_t total = 0;
  while (true) {
    const std::size_t n = TRY(file.Read(buffer));
    if (n == 0) break;
    ZOLT_CHECK(EVP_DigestUpdate(md.get(), buffer.data(), n) == 1);
    total += static_cast<std::int64_t>(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  ZOLT_CHECK(EVP_DigestFinal_ex(md.get(), out, &len) == 1);
  Log().Debug("hashed engine file", {{"path", path.string()}, {"bytes", total}});
  return Hex(out, len);
}

Result<std::string> BinaryDigestFromDisk(const std::filesystem::path& path) {
  const std::optional<FileIdentity> identity = StatIdentity(path);
  if (!identity) return Fail(errors::Wrap(errors::Errno(errno), "binaryDigestFromDisk: stat failed"));
  {
    const std::lock_guard lock(CacheMutex());
    if (auto it = Cache().find(path.string()); it != Cache().end() && it->second.identity == *identity) {
      return it->second.digest;
    }
  }
  std::string digest = TRY(BinaryFileDigest(path));
  const std::lock_guard lock(CacheMutex());
  Cache()[path.string()] = {*identity, digest};
  return digest;
}

void ForgetBinaryDigest(const std::filesystem::path& path) {
  const std::lock_guard lock(CacheMutex());
  Cache().erase(path.string());
}

bool SameDigest(std::string_view a, std::string_view b) { return netproxy::AsciiEqualFold(a, b); }

}  // namespace zolt::sidecar
