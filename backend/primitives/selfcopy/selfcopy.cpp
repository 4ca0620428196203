#include "backend/primitives/selfcopy/selfcopy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sys/file.h"

namespace zolt::selfcopy {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 1 << 16;

Result<void> MkdirAll(const fs::path& dir) {
  if (auto info = sys::Stat(dir)) {
    if (S_ISDIR(info->st_mode)) return Ok();
    return Fail(errors::PathErrno("mkdir", dir.native(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(MkdirAll(dir.parent_path()));
  auto made = sys::Mkdir(dir, 0700);
  // Someone else may have made it meanwhile.
  if (!made && !(errors::Is(made.error(), errors::ErrExist) && sys::Stat(dir).has_value())) return made;
  return Ok();
}

// The SHA-256 of the whole file; nullopt when it cannot be read.
std::optional<std::string> Digest(const fs::path& path) {
  auto file = sys::Open(path, O_RDONLY);
  if (!file) return std::nullopt;
  sha256::Sha256 hash;
  std::array<char, kChunk> buffer{};
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return hash.HexDigest();
    hash.Update(std::string_view(buffer.data(), *n));
  }
}

bool SameExecutable(const fs::path& a, const fs::path& b) {
  const auto first = Digest(a);
  const auto second = Digest(b);
  return first && second && *first == *second;
}

Result<void> CopyInto(sys::File& from, sys::File& to) {
  std::array<char, kChunk> buffer{};
  for (;;) {
    const std::size_t n = TRY(from.Read(buffer));
    if (n == 0) return Ok();
    TRY(to.Write(std::string_view(buffer.data(), n)));
  }
}

}  // namespace

Result<std::string> Ensure(const fs::path& directory, const std::string& file_name) {
  TRY(MkdirAll(directory));
  const fs::path target = directory / file_name;
  const std::string executable = TRY(sys::ReadLink("/proc/self/exe"));

  if (auto info = sys::Lstat(target); info && S_ISREG(info->st_mode) && info->st_size > 0) {
    if (SameExecutable(target, executable)) return target.string();
  }

  const fs::path staging = target.string() + ".staging";
  (void)sys::Remove(staging);
  sys::File source = TRY(sys::Open(executable, O_RDONLY));
  sys::File copy = TRY(sys::Open(staging, O_WRONLY | O_CREAT | O_EXCL, 0700));
  auto written = CopyInto(source, copy);
  if (written) written = copy.Sync();
  if (written) {
    written = copy.Close();
  } else {
    (void)copy.Close();
  }
  if (!written) {
    (void)sys::Remove(staging);
    return Fail(written.error());
  }
  // rename(2) replaces the old copy in one step, so there is no need to
  // remove it first, and no moment without a copy.
  if (auto renamed = sys::Rename(staging, target); !renamed) {
    (void)sys::Remove(staging);
    return Fail(renamed.error());
  }
  return target.string();
}

}  // namespace zolt::selfcopy
