#include "backend/primitives/secretfile/secretfile.h"

#include <fcntl.h>
#include <unistd.h>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/random.h"

namespace zolt::secretfile {

const Error ErrNotOwned = errors::New("file is not owned by the current user");

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr int kTempAttempts = 10000;

// What an owner-only entry grants: everything to its owner, nothing to group
// or others. A file keeps its owner-execute bit.
mode_t OwnerOnlyMode(const struct ::stat& info) {
  return S_ISDIR(info.st_mode) ? kDirMode : (kFileMode | (info.st_mode & S_IXUSR));
}

bool PrivateInfo(const struct ::stat& info) {
  return !S_ISLNK(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

Error OpenError(const std::filesystem::path& path, Error cause) {
  return Error(std::make_shared<const PathError>("open", path.native(), std::move(cause)));
}

// The owner-only open shared by OpenAppend, OpenTruncate and OpenReadWrite. The
// final open never follows a link, and what it opened is checked through the
// descriptor (a regular file of ours, nothing granted to others) before any
// byte is written or truncated, so an entry swapped in after the checks on the
// path is refused or repaired, never written through.
Result<sys::File> OpenRestricted(const std::filesystem::path& path, int flags) {
  auto created = Create(path);
  if (created.has_value()) {
    TRY(created->Close());
  } else if (errors::Is(created.error(), errors::ErrExist)) {
    TRY(EnsurePrivate(path));
  } else {
    return Fail(created.error());
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  // datafile::OpenFile, with one fstat serving its check and the owner's.
  sys::File file = TRY(sys::OpenWithoutWaiting(path, (flags & ~O_TRUNC) | O_NOFOLLOW, kFileMode));
  const struct ::stat info = TRY(file.Stat());
  TRY(datafile::Refuse(info, path));
  if (info.st_uid != ::geteuid()) return Fail(OpenError(path, ErrNotOwned));
  if ((info.st_mode & 077) != 0) TRY(file.Chmod(OwnerOnlyMode(info)));
  if (truncate) TRY(file.Truncate(0));
  return file;
}

}  // namespace

Result<bool> IsPrivate(const std::filesystem::path& path) {
  auto info = sys::Lstat(path);
  if (!info) return Fail(errors::Wrap(info.error(), "read security info for " + path.native()));
  return PrivateInfo(*info);
}

Result<void> Harden(const std::filesystem::path& path) {
  auto fail = [&](const Error& cause) { return Fail(errors::Wrap(cause, "restrict " + path.native() + " to its owner")); };
  auto info = sys::Lstat(path);
  if (!info) return fail(info.error());
  // A link is never hardened: changing it would change whatever it points to.
  if (S_ISLNK(info->st_mode)) return fail(errors::Errno(ELOOP));
  if (auto changed = sys::ChmodNoFollow(path, OwnerOnlyMode(*info)); !changed) return fail(changed.error());
  return Ok();
}

Result<void> EnsurePrivate(const std::filesystem::path& path) {
  const struct ::stat info = TRY(sys::Lstat(path));
  if (!S_ISREG(info.st_mode)) return Ok();
  if (PrivateInfo(info)) return Ok();
  return Harden(path);
}

Result<void> EnsurePrivateDir(const std::filesystem::path& dir) {
  const std::string& raw = dir.native();
  auto invalid = [](const std::string& level) {
    return Fail(Error(std::make_shared<const PathError>("mkdir", level, errors::ErrInvalid)));
  };
  if (raw.empty() || raw.front() != '/') return invalid(raw);
  const std::string clean = sys::CleanPath(raw);

  std::vector<std::string> missing;  // Deepest first.
  for (std::string level = clean;;) {
    auto info = sys::Lstat(level);
    if (info.has_value()) {
      if (!S_ISDIR(info->st_mode)) return invalid(level);
    } else if (errors::Is(info.error(), errors::ErrNotExist)) {
      missing.push_back(level);
    } else {
      return Fail(info.error());
    }
    std::string parent = sys::DirName(level);
    if (parent == level) break;
    level = std::move(parent);
  }

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = sys::Mkdir(*it, kDirMode);
    if (!made.has_value()) {
      if (!errors::Is(made.error(), errors::ErrExist)) return made;
      // Someone else created it meanwhile: accept it only as a real directory.
      auto info = sys::Lstat(*it);
      if (!info.has_value() || !S_ISDIR(info->st_mode)) return invalid(*it);
      continue;
    }
    // The umask may have taken bits the owner needs; set the mode itself.
    TRY(sys::ChmodNoFollow(*it, kDirMode));
  }

  if (TRY(IsPrivate(clean))) return Ok();
  return Harden(clean);
}

Result<sys::File> Create(const std::filesystem::path& path) {
  auto file = sys::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
  if (!file.has_value()) {
    if (errors::Is(file.error(), errors::ErrExist)) return Fail(OpenError(path, errors::ErrExist));
    return file;
  }
  // The umask applies to the creation mode; set the mode itself.
  TRY(file->Chmod(kFileMode));
  return file;
}

Result<sys::File> CreateTemp(const std::filesystem::path& dir, std::string_view prefix) {
  const std::filesystem::path base = dir.empty() ? std::filesystem::path(sys::TempDir()) : dir;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto suffix = sys::RandomHex(8);
    if (!suffix) return Fail(errors::Wrap(suffix.error(), "random temp suffix"));
    auto file = Create(base / (std::string(prefix) + *suffix));
    if (file.has_value() || !errors::Is(file.error(), errors::ErrExist)) return file;
  }
  return Fail("create private temp in " + base.native() + ": exhausted name attempts");
}

Result<sys::File> OpenAppend(const std::filesystem::path& path) {
  return OpenRestricted(path, O_WRONLY | O_CREAT | O_APPEND);
}

Result<sys::File> OpenTruncate(const std::filesystem::path& path) {
  return OpenRestricted(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<sys::File> OpenReadWrite(const std::filesystem::path& path) { return OpenRestricted(path, O_RDWR | O_CREAT); }

Result<void> WriteFile(const std::filesystem::path& path, std::string_view data) {
  sys::File file = TRY(OpenTruncate(path));
  Result<void> written = file.Write(data);
  Result<void> closed = file.Close();
  if (!written.has_value()) return written;
  return closed;
}

Result<bool> RestrictOpenFile(sys::File& file) {
  if (!file.valid()) return Fail("restrict unopened file");
  const struct ::stat info = TRY(file.Stat());
  if (!S_ISREG(info.st_mode)) return Fail("restrict non-regular file");
  if (PrivateInfo(info)) return false;
  TRY(file.Chmod(OwnerOnlyMode(info)));
  const struct ::stat after = TRY(file.Stat());
  if (!PrivateInfo(after)) return Fail("opened file remains public after repair");
  return true;
}

SweepResult SweepPaths(const std::vector<std::filesystem::path>& paths) {
  SweepResult result;
  std::vector<Error> failures;
  for (const auto& path : paths) {
    auto before = IsPrivate(path);
    if (!before.has_value()) {
      if (!errors::Is(before.error(), errors::ErrNotExist)) failures.push_back(before.error());
      continue;
    }
    if (*before) continue;
    if (auto ensured = EnsurePrivate(path); !ensured.has_value()) {
      failures.push_back(ensured.error());
      continue;
    }
    auto after = IsPrivate(path);
    if (!after.has_value()) {
      failures.push_back(errors::Wrap(after.error(), "verify " + path.native()));
    } else if (*after) {
      ++result.repaired;
    } else if (auto info = sys::Lstat(path); info.has_value() && S_ISREG(info->st_mode)) {
      failures.push_back(
          Error(path.native() + ": still readable by other users after a repair that reported success"));
    }
  }
  if (!failures.empty()) result.err = errors::Join(std::move(failures));
  return result;
}

}  // namespace zolt::secretfile
