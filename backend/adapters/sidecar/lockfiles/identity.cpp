#include "backend/adapters/sidecar/lockfiles/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar::lockfiles {
namespace {

bool AllZero(const std::array<unsigned char, 32>& sum) {
  return std::all_of(sum.begin(), sum.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace

StatIdentity StatPath(const std::filesystem::path& path) {
  auto info = sys::Lstat(path);
  if (!info) return {};
  return {.size = static_cast<std::int64_t>(info->st_size),
          .mod_time_ns = static_cast<std::int64_t>(info->st_mtim.tv_sec) * 1'000'000'000 + info->st_mtim.tv_nsec};
}

StatIdentity StatOpenFile(int fd) {
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) return {};
  return {.size = static_cast<std::int64_t>(info.st_size),
          .mod_time_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

ProjectionFileIdentity WrittenProjectionIdentity(const StatIdentity& stat, std::string_view bytes) {
  ProjectionFileIdentity identity;
  identity.stat = stat;
  identity.present = true;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), identity.sum.data());
  return identity;
}

ProjectionFileIdentity ReadProjectionFileIdentity(const std::filesystem::path& path, std::int64_t limit) {
  ProjectionFileIdentity identity;
  auto info = sys::Lstat(path);
  if (!info) return identity;
  identity.present = true;
  identity.stat = StatPath(path);
  auto opened = sys::OpenWithoutWaiting(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return identity;
  auto file = datafile::Only(std::move(*opened), path);
  if (!file) return identity;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return identity;
  std::array<char, 65536> buffer{};
  std::int64_t left = limit;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
    auto n = file->Read(std::span<char>(buffer.data(), want));
    if (!n) return identity;
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    left -= static_cast<std::int64_t>(*n);
  }
  std::array<unsigned char, 32> sum{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum.data(), &length) != 1) return identity;
  identity.sum = sum;
  return identity;
}

bool ProjectionUnchanged(const ProjectionFileIdentity& now, const ProjectionFileIdentity& recorded) {
  return now.present && now.stat == recorded.stat && (AllZero(now.sum) || now.sum == recorded.sum);
}

bool SameOutsideVersion(const ProjectionFileIdentity& a, const ProjectionFileIdentity& b) {
  return a.stat == b.stat && a.sum == b.sum;
}

}  // namespace zolt::sidecar::lockfiles
