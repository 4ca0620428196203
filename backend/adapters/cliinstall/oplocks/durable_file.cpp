#include "backend/adapters/cliinstall/oplocks/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::oplocks {

namespace fs = std::filesystem;

const Error ErrNotRegularNoFollow = errors::New("not a regular no-follow file");
const Error ErrFileChangedWhileOpening = errors::New("file changed while opening");

Result<void> ConfirmRegularNoFollow(const fs::path& path, const sys::File& file) {
  const struct stat opened = TRY(file.Stat());
  if (!S_ISREG(opened.st_mode)) {
    return Fail(errors::Make<PathError>("open", path.string(), ErrNotRegularNoFollow));
  }
  // The probe: what the path names now, without following a link. A rename or
  // link swap between our open and this look shows up as another identity.
  const struct stat probe = TRY(sys::Lstat(path));
  if (!S_ISREG(probe.st_mode)) {
    return Fail(errors::Make<PathError>("open", path.string(), ErrNotRegularNoFollow));
  }
  if (probe.st_dev != opened.st_dev || probe.st_ino != opened.st_ino) {
    return Fail(errors::Make<PathError>("open", path.string(), ErrFileChangedWhileOpening));
  }
  return Ok();
}

Result<sys::File> CreateRegularNoFollow(const fs::path& path, int flags, mode_t perm) {
  auto opened = sys::OpenWithoutWaiting(path, flags | O_NOFOLLOW, perm);
  if (!opened) {
    // O_NOFOLLOW refuses a final link with ELOOP: report it as the link it is.
    if (errors::HasErrno(opened.error(), {ELOOP})) {
      if (auto st = sys::Lstat(path); st && S_ISLNK(st->st_mode)) {
        return Fail(errors::Make<PathError>("open", path.string(), ErrNotRegularNoFollow));
      }
    }
    return Fail(opened.error());
  }
  sys::File file = std::move(*opened);
  if (auto confirmed = ConfirmRegularNoFollow(path, file); !confirmed) {
    (void)file.Close();
    return Fail(confirmed.error());
  }
  return file;
}

Result<bool> OperationJournalPathExists(const fs::path& path) {
  auto opened = CreateRegularNoFollow(path, O_RDONLY);
  if (!opened) {
    if (errors::Is(opened.error(), errors::ErrNotExist)) return false;
    return Fail(opened.error());
  }
  TRY(opened->Close());
  return true;
}

Result<void> MkdirAll(const fs::path& dir, mode_t mode) {
  const std::string clean = sys::CleanPath(dir.string());
  // Walk down from the top, creating what is missing.
  std::string prefix = clean.starts_with('/') ? "/" : "";
  for (std::string_view element : sys::SplitPath(clean)) {
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    prefix += element;
    auto st = sys::Stat(prefix);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return Fail(errors::PathErrno("mkdir", prefix, ENOTDIR));
      continue;
    }
    if (!errors::Is(st.error(), errors::ErrNotExist)) return Fail(st.error());
    if (auto made = sys::Mkdir(prefix, mode); !made) {
      // Another creator may have won the race; a directory is all we need.
      if (!errors::Is(made.error(), errors::ErrExist)) return made;
      auto again = sys::Stat(prefix);
      if (!again || !S_ISDIR(again->st_mode)) return made;
    }
  }
  return Ok();
}

Result<void> SyncParentDir(const fs::path& dir) {
  auto opened = sys::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    return Fail(errors::WrapText("open operation directory for flush: " + opened.error().Text(),
                                 opened.error()));
  }
  std::vector<Error> failures;
  if (auto synced = opened->Sync(); !synced) failures.push_back(synced.error());
  if (auto closed = opened->Close(); !closed) failures.push_back(closed.error());
  if (failures.empty()) return Ok();
  return Fail(errors::Join(std::move(failures)));
}

Result<void> AtomicReplaceFile(const fs::path& from, const fs::path& to) {
  TRY(sys::Rename(from, to));
  const fs::path to_dir = fs::path(sys::DirName(to.string()));
  const fs::path from_dir = fs::path(sys::DirName(from.string()));
  TRY(SyncParentDir(to_dir));
  if (sys::CleanPath(from_dir.string()) != sys::CleanPath(to_dir.string())) {
    TRY(SyncParentDir(from_dir));
  }
  return Ok();
}

bool IsFileLocked(const Error& err) {
  if (errors::Is(err, filelock::ErrHeld)) return true;
  // EWOULDBLOCK is EAGAIN here.
  return errors::HasErrno(err, {EACCES, EPERM, EBUSY, ETXTBSY, EAGAIN});
}

}  // namespace zolt::cliinstall::oplocks
