#include "backend/adapters/rootdelete/rootdelete.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/random.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::rootdelete {
namespace {

using quote::Quote;

constexpr const char* kCandidate = "candidate";
constexpr int kQuarantineAttempts = 16;

struct Seams {
  std::mutex mu;
  std::function<void()> before_quarantine;  // Guarded by mu.
};

// Process-wide like the free functions they hook.
Seams& TestSeams() {
  static Seams seams;
  return seams;
}

void BeforeQuarantine() {
  std::function<void()> hook;
  {
    std::lock_guard lock(TestSeams().mu);
    hook = TestSeams().before_quarantine;
  }
  if (hook) hook();
}

// "<text>: <cause>" that still matches the cause.
Error WrapAs(std::string text, const Error& cause) {
  return errors::WrapText(fmt::format("{}: {}", text, cause.Text()), cause);
}

// Every present member joined; nullopt when none is.
std::optional<Error> JoinAll(std::vector<std::optional<Error>> members) {
  std::vector<Error> present;
  for (auto& member : members) {
    if (member) present.push_back(std::move(*member));
  }
  if (present.empty()) return std::nullopt;
  return errors::Join(std::move(present));
}

// Local: not empty, not absolute, and never leaving through "..".
bool IsLocal(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  const std::string clean = sys::CleanPath(path);
  return clean != ".." && !clean.starts_with("../");
}

bool SameFile(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<struct ::stat> LstatAt(int dirfd, const std::string& name) {
  struct ::stat info {};
  if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(errors::PathErrno("lstat", name, errno));
  }
  return info;
}

// Whether the directory entry is the root of a mount (a bind mount of the
// same file system included, which st_dev alone does not reveal).
bool IsMountRoot(int dirfd, const std::string& name) {
  struct ::statx info {};
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Result<struct ::stat> StatFd(int fd, const std::string& name) {
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) return Fail(errors::PathErrno("stat", name, errno));
  return info;
}

// Opens the relative directory `path` beneath `base` through plain
// directories only, each checked to be the entry that was looked at.
Result<sys::Root> OpenLocalDirNoLinks(const sys::Root& base, const std::string& path) {
  const std::string clean = sys::CleanPath(path);
  if (!IsLocal(clean)) return Fail(fmt::format("invalid local directory {}", Quote(path)));
  sys::Root current = TRY(base.OpenRoot("."));
  if (clean == ".") return current;
  for (std::string_view part : sys::SplitPath(clean)) {
    const std::string name(part);
    const struct ::stat seen = TRY(LstatAt(current.fd(), name));
    if (!S_ISDIR(seen.st_mode)) return Fail(fmt::format("directory path component is not trusted: {}", name));
    sys::Root next = TRY(current.OpenRoot(name));
    const struct ::stat opened = TRY(StatFd(next.fd(), name));
    if (!SameFile(seen, opened)) return Fail("directory identity changed while opening");
    current = std::move(next);
  }
  return current;
}

// The ownership marker, looked at without following links, must be a
// regular file. ErrNotExist (inside the error) when it is missing.
Result<void> ValidateMarker(const sys::Root& dir, const std::string& marker) {
  const struct ::stat info = TRY(LstatAt(dir.fd(), marker));
  if (!S_ISREG(info.st_mode)) return Fail(fmt::format("ownership marker is not a regular file: {}", marker));
  return Ok();
}

// fsync of the directory, so the renames and removals in it are on disk.
Result<void> SyncRootDirectory(const sys::Root* dir) {
  if (dir == nullptr) return Fail("sync root directory: nil root");
  const int fd = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(WrapAs("open rootdelete directory for flush", errors::PathErrno("open", dir->name(), errno)));
  sys::UniqueFd flush(fd);
  if (::fsync(flush.get()) != 0) return Fail(errors::PathErrno("sync", dir->name(), errno));
  TRY(flush.Close());
  return Ok();
}

Result<void> RenameNoReplaceAt(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(errors::Make<sys::LinkError>("rename", from, to, errors::Errno(errno)));
  }
  return Ok();
}

Result<void> RemoveDirAt(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return Fail(errors::PathErrno("remove", name, errno));
  return Ok();
}

// Removes `name` in `dir` with everything beneath it: a link is removed, never
// followed, and a directory on another device than `device` (or the root of
// another mount) is never entered. Entries go in name order; the first
// failure stops.
Result<void> RemoveEntry(const sys::Root& dir, const std::string& name, dev_t device) {
  auto info = LstatAt(dir.fd(), name);
  if (!info) return errors::Is(info.error(), errors::ErrNotExist) ? Ok() : Fail(info.error());
  if (S_ISDIR(info->st_mode)) {
    const std::string path = dir.name() + "/" + name;
    if (info->st_dev != device || IsMountRoot(dir.fd(), name)) {
      return Fail(fmt::format("{}: refusing to remove across file systems", path));
    }
    const sys::Root sub = TRY(dir.OpenRoot(name));
    const struct ::stat opened = TRY(StatFd(sub.fd(), path));
    if (!SameFile(*info, opened)) return Fail(fmt::format("{}: directory identity changed while removing", path));
    std::vector<std::string> names = TRY(sub.ReadDir("."));
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) TRY(RemoveEntry(sub, entry, device));
  }
  if (auto removed = dir.Remove(name); !removed && !errors::Is(removed.error(), errors::ErrNotExist)) return removed;
  return Ok();
}

Result<void> RemoveRootContents(const sys::Root& root) {
  const struct ::stat info = TRY(StatFd(root.fd(), root.name()));
  std::vector<std::string> names = TRY(root.ReadDir("."));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) TRY(RemoveEntry(root, name, info.st_dev));
  return Ok();
}

struct Quarantine {
  std::string name;
  sys::Root root;
};

Result<Quarantine> CreateQuarantine(const sys::Root& parent, const std::string& base_name) {
  for (int attempt = 0; attempt < kQuarantineAttempts; ++attempt) {
    auto random = sys::RandomHex(16);
    if (!random) return Fail(WrapAs("create quarantine name", random.error()));
    std::string name = "." + base_name + ".removing-" + *random;
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(WrapAs(fmt::format("create quarantine for {}", Quote(base_name)),
                         errors::PathErrno("mkdir", name, errno)));
    }
    auto root = parent.OpenRoot(name);
    if (!root) {
      auto removed = RemoveDirAt(parent.fd(), name);
      return Fail(*JoinAll({WrapAs(fmt::format("open quarantine {}", Quote(name)), root.error()),
                            removed ? std::nullopt : std::optional(removed.error())}));
    }
    return Quarantine{std::move(name), std::move(*root)};
  }
  return Fail(fmt::format("create quarantine for {}: name collision budget exhausted", Quote(base_name)));
}

// Moves "candidate" back under its name, flushes the parent and removes the
// quarantine when it is empty; every failure is returned, joined. When the
// move fails the directory stays in its quarantine.
std::optional<Error> RestoreMarkedDir(const sys::Root& parent, Quarantine& quarantine, const std::string& name) {
  std::vector<std::optional<Error>> errs;
  auto moved = RenameNoReplaceAt(quarantine.root.fd(), kCandidate, parent.fd(), name);
  { sys::Root closing = std::move(quarantine.root); }
  if (!moved) {
    errs.emplace_back(moved.error());
    return JoinAll(std::move(errs));
  }
  if (auto synced = SyncRootDirectory(&parent); !synced) errs.emplace_back(synced.error());
  if (::unlinkat(parent.fd(), quarantine.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    errs.emplace_back(WrapAs(fmt::format("remove empty directory {}", Quote(quarantine.name)),
                             errors::PathErrno("remove", quarantine.name, errno)));
  }
  return JoinAll(std::move(errs));
}

RemoveResult Failed(Error err) { return RemoveResult{.removed = false, .err = std::move(err)}; }

RemoveResult RemoveMarkedDirIdentity(const sys::Root* base, std::string_view target, std::string_view marker_name,
                                     const std::optional<FileIdentity>& expected, const Validation& validation) {
  if (base == nullptr) return Failed(Error("remove marked directory: nil root"));
  const std::string clean = sys::CleanPath(target);
  if (target.empty() || !IsLocal(clean) || clean == ".") {
    return Failed(Error(fmt::format("remove marked directory: invalid target {}", Quote(clean))));
  }
  const std::string marker(marker_name);
  if (!IsLocal(marker) || sys::BaseName(marker) != marker || marker == ".") {
    return Failed(Error(fmt::format("remove marked directory: invalid marker {}", Quote(marker))));
  }
  const std::string parent_path = sys::DirName(clean);
  const std::string name = sys::BaseName(clean);

  auto parent = OpenLocalDirNoLinks(*base, parent_path);
  if (!parent) {
    if (errors::Is(parent.error(), errors::ErrNotExist)) return {};
    return Failed(WrapAs(fmt::format("open marked directory parent {}", Quote(parent_path)), parent.error()));
  }
  auto parent_info = StatFd(parent->fd(), parent_path);
  if (!parent_info) {
    return Failed(WrapAs(fmt::format("open marked directory parent {}", Quote(parent_path)), parent_info.error()));
  }

  auto seen = LstatAt(parent->fd(), name);
  if (!seen) {
    if (errors::Is(seen.error(), errors::ErrNotExist)) return {};
    return Failed(WrapAs(fmt::format("inspect marked directory {}", Quote(clean)), seen.error()));
  }
  // A mount point is not ours to remove, whatever it holds.
  if (!S_ISDIR(seen->st_mode) || seen->st_dev != parent_info->st_dev || IsMountRoot(parent->fd(), name)) {
    return Failed(Error(fmt::format("marked directory is not a trusted directory: {}", clean)));
  }
  if (expected && FileIdentity::Of(*seen) != *expected) {
    return Failed(Error(fmt::format("marked directory identity no longer matches plan: {}", clean)));
  }

  struct ::stat checked {};
  {
    auto dir = parent->OpenRoot(name);
    if (!dir) return Failed(WrapAs(fmt::format("open marked directory {}", Quote(clean)), dir.error()));
    auto info = StatFd(dir->fd(), clean);
    if (!info) return Failed(WrapAs(fmt::format("stat marked directory {}", Quote(clean)), info.error()));
    if (!SameFile(*seen, *info)) {
      return Failed(Error(fmt::format("marked directory identity changed while opening: {}", clean)));
    }
    checked = *info;
    if (auto owned = ValidateMarker(*dir, marker); !owned) {
      if (errors::Is(owned.error(), errors::ErrNotExist)) return {};
      return Failed(WrapAs(fmt::format("inspect ownership marker for {}", Quote(clean)), owned.error()));
    }
    // No handle of the target stays open while it is moved.
  }
  BeforeQuarantine();

  auto created = CreateQuarantine(*parent, name);
  if (!created) return Failed(created.error());
  Quarantine quarantine = std::move(*created);
  const std::string candidate_path = sys::CleanPath(parent_path + "/" + quarantine.name + "/" + kCandidate);

  if (auto moved = RenameNoReplaceAt(parent->fd(), name, quarantine.root.fd(), kCandidate); !moved) {
    { sys::Root closing = std::move(quarantine.root); }
    auto removed = RemoveDirAt(parent->fd(), quarantine.name);
    return Failed(*JoinAll({WrapAs(fmt::format("quarantine marked directory {}", Quote(clean)), moved.error()),
                            removed ? std::nullopt : std::optional(removed.error())}));
  }
  auto move_back = [&](Error err) {
    return Failed(*JoinAll({std::move(err), RestoreMarkedDir(*parent, quarantine, name)}));
  };
  if (auto synced = SyncRootDirectory(&*parent); !synced) {
    return move_back(WrapAs(fmt::format("sync marked directory removal {}", Quote(clean)), synced.error()));
  }

  auto quarantined = LstatAt(quarantine.root.fd(), kCandidate);
  if (!quarantined) {
    return move_back(
        WrapAs(fmt::format("inspect quarantined directory {}", Quote(candidate_path)), quarantined.error()));
  }
  const Error changed("directory identity changed after ownership check");
  if (!S_ISDIR(quarantined->st_mode) || !SameFile(*quarantined, checked)) {
    return move_back(WrapAs(fmt::format("revalidate quarantined directory {}", Quote(candidate_path)), changed));
  }
  {
    auto candidate = quarantine.root.OpenRoot(kCandidate);
    if (!candidate) {
      return move_back(WrapAs(fmt::format("open quarantined directory {}", Quote(candidate_path)), candidate.error()));
    }
    auto info = StatFd(candidate->fd(), candidate_path);
    if (!info || !SameFile(*info, *quarantined)) {
      { sys::Root closing = std::move(*candidate); }
      return move_back(WrapAs(fmt::format("revalidate quarantined directory {}", Quote(candidate_path)),
                              info ? changed : info.error()));
    }
    if (validation) {
      if (auto valid = validation(*candidate); !valid) {
        { sys::Root closing = std::move(*candidate); }
        return move_back(
            WrapAs(fmt::format("revalidate quarantined directory {}", Quote(candidate_path)), valid.error()));
      }
    }
    if (auto owned = ValidateMarker(*candidate, marker); !owned) {
      { sys::Root closing = std::move(*candidate); }
      return move_back(WrapAs(fmt::format("revalidate ownership marker for {}", Quote(candidate_path)), owned.error()));
    }
    // From here on a failure leaves the directory, partly emptied, in its
    // quarantine: half of it must not come back under the old name.
    if (auto emptied = RemoveRootContents(*candidate); !emptied) {
      return Failed(
          WrapAs(fmt::format("remove quarantined directory contents {}", Quote(candidate_path)), emptied.error()));
    }
  }
  if (auto removed = RemoveDirAt(quarantine.root.fd(), kCandidate); !removed) {
    return Failed(WrapAs(fmt::format("remove empty quarantined directory {}", Quote(candidate_path)), removed.error()));
  }
  { sys::Root closing = std::move(quarantine.root); }
  if (auto removed = RemoveDirAt(parent->fd(), quarantine.name); !removed) {
    return Failed(WrapAs(fmt::format("remove empty quarantine {}", Quote(quarantine.name)), removed.error()));
  }
  if (auto synced = SyncRootDirectory(&*parent); !synced) {
    return Failed(WrapAs(fmt::format("sync quarantine cleanup {}", Quote(quarantine.name)), synced.error()));
  }
  return RemoveResult{.removed = true, .err = std::nullopt};
}

}  // namespace

RemoveResult RemoveMarkedDir(const sys::Root* base, std::string_view target, std::string_view marker) {
  return RemoveMarkedDirIdentity(base, target, marker, std::nullopt, nullptr);
}

RemoveResult RemoveMarkedDirValidated(const sys::Root* base, std::string_view target, std::string_view marker,
                                      std::optional<FileIdentity> expected, const Validation& validation) {
  return RemoveMarkedDirIdentity(base, target, marker, expected, validation);
}

void SetBeforeQuarantineHookForTest(std::function<void()> hook) {
  std::lock_guard lock(TestSeams().mu);
  TestSeams().before_quarantine = std::move(hook);
}

}  // namespace zolt::rootdelete
