#include "backend/adapters/workspaceauthority/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::workspaceauthority {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;

std::string Hex(std::uint64_t value) { return fmt::format("{:x}", value); }

// Opens `path` (absolute and clean) one element at a time without following
// any link, so the result is the directory the path names literally.
Result<sys::UniqueFd> OpenWithoutLinks(const std::string& path) {
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrno("open", "/", errno));
  sys::UniqueFd current(fd);
  for (std::string_view part : sys::SplitPath(path)) {
    if (part == "." || part == "..") return Fail(errors::PathErrno("open", path, EINVAL));
    const std::string name(part);
    fd = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errors::PathErrno("open", path, errno));
    current = sys::UniqueFd(fd);
  }
  return current;
}

Result<DirectoryIdentity> IdentityOfPath(const std::string& path) {
  const sys::UniqueFd fd = TRY(OpenWithoutLinks(path));
  return IdentityOf(fd.get());
}

}  // namespace

Result<DirectoryIdentity> IdentityOf(int fd) {
  struct ::statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return Fail(errors::Wrap(errors::Errno(errno), "statx"));
  }
  struct ::statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return Fail(errors::Wrap(errors::Errno(errno), "fstatfs"));
  std::uint64_t birth = 0;
  if ((info.stx_mask & STATX_BTIME) != 0) {
    birth = static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1'000'000'000ULL + info.stx_btime.tv_nsec;
  }
  const std::uint64_t fsid = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(volume.f_fsid.__val[0])) << 32) |
                             static_cast<std::uint32_t>(volume.f_fsid.__val[1]);
  return DirectoryIdentity{
      .volume_id = Hex(makedev(info.stx_dev_major, info.stx_dev_minor)),
      .file_id = Hex(info.stx_ino),
      .birth_time = Hex(birth),
      .filesystem_id = Hex(fsid),
  };
}

Result<Directory> OpenDirectory(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes ||
      path.find('\0') != std::string_view::npos) {
    return Fail(ErrDirectoryChanged);
  }
  const std::string wanted(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(wanted.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(ErrDirectoryChanged);
  std::string canonical = sys::CleanPath(resolved.get());
  auto root = sys::Root::Open(canonical);
  if (!root) return Fail(ErrDirectoryChanged);
  auto identity = IdentityOf(root->fd());
  if (!identity) return Fail(ErrDirectoryChanged);
  // The handle was opened by a path that a link could have been put into
  // after it was resolved; it counts only when the literal path leads to it.
  auto literal = IdentityOfPath(canonical);
  if (!literal || *literal != *identity) return Fail(ErrDirectoryChanged);
  return Directory(std::move(canonical), std::move(*identity), std::move(*root));
}

bool Directory::Current() const {
  if (root_.fd() < 0) return false;
  auto identity = IdentityOfPath(path_);
  return identity && *identity == identity_;
}

Result<sys::File> Directory::OpenReadable(std::string_view path) const {
  auto absolute = sys::AbsPath(path);
  if (!absolute) return Fail(ErrConfirmationDenied);
  const std::optional<std::string> relative = sys::RelPath(path_, *absolute);
  if (!relative || *relative == ".." || relative->starts_with("../") || relative->starts_with("/")) {
    return Fail(ErrConfirmationDenied);
  }
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  sys::File file = TRY(root_.OpenFile(*relative, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  auto info = file.Stat();
  if (!info) return Fail(info.error());
  if (!S_ISREG(info->st_mode)) return Fail(ErrConfirmationDenied);
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(errors::PathErrno("fcntl", file.name(), errno));
  }
  return file;
}

void Directory::Close() {
  sys::Root closing = std::move(root_);
  (void)closing;
}

}  // namespace zolt::workspaceauthority
