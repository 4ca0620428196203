#include "backend/primitives/sys/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zolt::sys {
namespace {

Error PathFail(std::string_view op, const std::string& path, int code) { return errors::PathErrno(op, path, code); }

}  // namespace

const Error ErrShortWrite = errors::New("short write");

std::string LinkError::Text() const { return op + " " + old_path + " " + new_path + ": " + err.Text(); }

Result<std::size_t> File::Read(std::span<char> buffer) {
  if (!fd_) return Fail(Error(std::make_shared<const PathError>("read", name_, errors::ErrClosed)));
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(PathFail("read", name_, errno));
  }
}

Result<std::string> File::ReadAll() {
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = TRY(Read(buffer));
    if (n == 0) return data;
    data.append(buffer, n);
  }
}

Result<void> File::Write(std::string_view data) {
  if (!fd_) return Fail(Error(std::make_shared<const PathError>("write", name_, errors::ErrClosed)));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathFail("write", name_, errno));
    }
    if (n == 0) return Fail(Error(std::make_shared<const PathError>("write", name_, ErrShortWrite)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<struct ::stat> File::Stat() const {
  struct ::stat info {};
  if (::fstat(fd_.get(), &info) != 0) return Fail(PathFail("stat", name_, errno));
  return info;
}

Result<void> File::Sync() {
  if (::fsync(fd_.get()) != 0) return Fail(PathFail("sync", name_, errno));
  return Ok();
}

Result<void> File::Chmod(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return Fail(PathFail("chmod", name_, errno));
  return Ok();
}

Result<void> File::Truncate(off_t size) {
  if (::ftruncate(fd_.get(), size) != 0) return Fail(PathFail("truncate", name_, errno));
  return Ok();
}

Result<void> File::Close() {
  if (!fd_) return Fail(Error(std::make_shared<const PathError>("close", name_, errors::ErrClosed)));
  const int fd = fd_.Release();
  // The descriptor is gone even when close fails (also on EINTR): never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathFail("close", name_, errno));
  return Ok();
}

Result<File> Open(const std::filesystem::path& path, int flags, mode_t perm) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  if (fd < 0) return Fail(PathFail("open", path.native(), errno));
  return File(UniqueFd(fd), path.native());
}

Result<File> OpenWithoutWaiting(const std::filesystem::path& path, int flags, mode_t perm) {
  File file = TRY(Open(path, flags | O_NONBLOCK, perm));
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(file.fd(), F_GETFL);
    if (status < 0 || ::fcntl(file.fd(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return Fail(PathFail("open", path.native(), errno));
    }
  }
  return file;
}

Result<struct ::stat> Stat(const std::filesystem::path& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return Fail(PathFail("stat", path.native(), errno));
  return info;
}

Result<struct ::stat> Lstat(const std::filesystem::path& path) {
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Fail(PathFail("lstat", path.native(), errno));
  return info;
}

Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(errors::Make<LinkError>("rename", from.native(), to.native(), errors::Errno(errno)));
  }
  return Ok();
}

Result<void> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(errors::Make<LinkError>("rename", from.native(), to.native(), errors::Errno(errno)));
  }
  return Ok();
}

Result<void> Remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  // unlink refuses a directory with EISDIR; only then is rmdir's answer the one that counts.
  if (errno != EISDIR) return Fail(PathFail("remove", path.native(), errno));
  if (::rmdir(path.c_str()) != 0) return Fail(PathFail("remove", path.native(), errno));
  return Ok();
}

Result<std::string> ReadLink(const std::filesystem::path& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathFail("readlink", path.native(), errno));
    // A target that fills the buffer may have been cut: read again with more room.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<void> Mkdir(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(PathFail("mkdir", path.native(), errno));
  return Ok();
}

Result<void> MkdirAll(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path built;
  for (const auto& element : path) {
    built /= element;
    auto made = Mkdir(built, mode);
    if (made.has_value()) continue;
    if (!errors::Is(made.error(), errors::ErrExist)) return made;
    const struct ::stat info = TRY(Stat(built));
    if (!S_ISDIR(info.st_mode)) return Fail(PathFail("mkdir", built.native(), ENOTDIR));
  }
  return Ok();
}

Result<void> ChmodNoFollow(const std::filesystem::path& path, mode_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathFail("chmod", path.native(), errno));
  }
  return Ok();
}

Result<void> FsyncDirectory(const std::filesystem::path& dir) {
  File file = TRY(Open(dir, O_RDONLY | O_DIRECTORY));
  TRY(file.Sync());
  return file.Close();
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace zolt::sys
