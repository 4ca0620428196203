#include "backend/primitives/datafile/datafile.h"

#include <fcntl.h>

#include "backend/primitives/fsretry/fsretry.h"

namespace zolt::datafile {

const Error ErrNotDataFile = errors::New("not a file of data");

namespace {

// The type letters of a file's kind, in the order d L D p S c ?, then nine
// hyphens: the permission bits are left out of the refusal text.
std::string KindText(mode_t mode) {
  std::string text;
  if (S_ISDIR(mode)) text += 'd';
  if (S_ISLNK(mode)) text += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) text += 'D';
  if (S_ISFIFO(mode)) text += 'p';
  if (S_ISSOCK(mode)) text += 'S';
  if (S_ISCHR(mode)) text += 'c';
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISBLK(mode) && !S_ISCHR(mode) && !S_ISFIFO(mode) &&
      !S_ISSOCK(mode)) {
    text += '?';
  }
  return text + "---------";
}

}  // namespace

Result<void> Refuse(const struct ::stat& info, const std::filesystem::path& path) {
  const mode_t mode = info.st_mode;
  if (S_ISDIR(mode) || S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
    return Fail(errors::WrapText(path.native() + ": " + ErrNotDataFile.Text() + " (" + KindText(mode) + ")",
                                 ErrNotDataFile));
  }
  return Ok();
}

Result<sys::File> Only(sys::File file, const std::filesystem::path& path) {
  auto info = file.Stat();
  Result<void> refused = info.has_value() ? Refuse(*info, path) : Fail(info.error());
  if (!refused.has_value()) {
    (void)file.Close();
    return Fail(refused.error());
  }
  return file;
}

Result<sys::File> Open(const std::filesystem::path& path) {
  sys::File file = TRY(fsretry::OpenExpectedPaced(path, {}));
  return Only(std::move(file), path);
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  sys::File file = TRY(Open(path));
  std::string data = TRY(file.ReadAll());
  TRY(file.Close());
  return data;
}

Result<sys::File> OpenFile(const std::filesystem::path& path, int flags, mode_t perm) {
  sys::File file = TRY(sys::OpenWithoutWaiting(path, flags, perm));
  return Only(std::move(file), path);
}

Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, mode_t perm) {
  sys::File file = TRY(OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm));
  Result<void> written = file.Write(data);
  Result<void> closed = file.Close();
  if (!written.has_value()) return written;
  return closed;
}

}  // namespace zolt::datafile
