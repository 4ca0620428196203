#include "backend/primitives/sys/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <expected>
#include <utility>

#include "backend/primitives/sys/path.h"

namespace zolt::sys {

const Error ErrPathEscapes = errors::New("path escapes from parent");

namespace {

std::atomic<bool> force_walk{false};

// Links followed in one lookup before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// A lookup failure: an errno, or an escape from the root.
struct LookupError {
  int code = 0;
  bool escapes = false;
  Error ToError() const { return escapes ? ErrPathEscapes : errors::Errno(code); }
};

template <typename T>
using Lookup = std::expected<T, LookupError>;

std::unexpected<LookupError> Errno(int code) { return std::unexpected(LookupError{code, false}); }
std::unexpected<LookupError> Escapes() { return std::unexpected(LookupError{0, true}); }

std::deque<std::string> SplitNames(std::string_view name) {
  const std::vector<std::string_view> parts = SplitPath(name);
  return {parts.begin(), parts.end()};
}

Lookup<std::string> ReadLinkAt(int dirfd, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0) return Errno(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The lookup by hand: every element is opened relative to the directory
// before it with O_NOFOLLOW, links are read and spliced into the remaining
// name, and ".." pops a directory this walk itself opened, so nothing can lead
// above the starting directory.
Lookup<UniqueFd> WalkBeneath(int root_fd, const std::string& name, int flags, mode_t perm) {
  if (name.empty()) return Errno(ENOENT);
  if (name.front() == '/') return Escapes();
  std::deque<std::string> parts = SplitNames(name);
  std::vector<UniqueFd> stack;  // Directories entered below the root.
  int links = 0;
  auto current = [&] { return stack.empty() ? root_fd : stack.back().get(); };
  auto open_final = [&](const std::string& part, int extra) -> Lookup<UniqueFd> {
    const int fd = ::openat(current(), part.c_str(), flags | extra | O_CLOEXEC, perm);
    if (fd < 0) return Errno(errno);
    return UniqueFd(fd);
  };
  if (parts.empty()) return open_final(".", 0);
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    if (part == "." || part == "..") {
      if (part == "..") {
        if (stack.empty()) return Escapes();
        stack.pop_back();
      }
      if (last) return open_final(".", 0);
      continue;
    }
    if (last && (flags & O_NOFOLLOW) != 0) return open_final(part, 0);
    const int probe = ::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) {
      if (last && errno == ENOENT && (flags & O_CREAT) != 0) return open_final(part, O_NOFOLLOW);
      return Errno(errno);
    }
    UniqueFd probe_fd(probe);
    struct ::stat info {};
    if (::fstat(probe_fd.get(), &info) != 0) return Errno(errno);
    if (S_ISLNK(info.st_mode)) {
      if (last && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return Errno(EEXIST);
      if (++links > kMaxLinks) return Errno(ELOOP);
      auto read = ReadLinkAt(current(), part);
      if (!read) return std::unexpected(read.error());
      std::string target = std::move(*read);
      if (target.empty()) return Errno(ENOENT);
      if (target.front() == '/') return Escapes();
      std::deque<std::string> spliced = SplitNames(target);
      if (spliced.empty()) spliced.emplace_back(".");
      parts.insert(parts.begin(), spliced.begin(), spliced.end());
      continue;
    }
    if (last) return open_final(part, O_NOFOLLOW);
    if (!S_ISDIR(info.st_mode)) return Errno(ENOTDIR);
    stack.push_back(std::move(probe_fd));
  }
  return open_final(".", 0);  // Unreachable: the loop returns on the last element.
}

Lookup<UniqueFd> OpenBeneath(int root_fd, const std::string& name, int flags, mode_t perm) {
  if (!force_walk.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? perm : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
      if (errno == EAGAIN || errno == EINTR) continue;
      // Kernels before 5.6 lack openat2, and seccomp filters often refuse it.
      if (errno == ENOSYS || errno == EPERM) break;
      if (errno == EXDEV) return Escapes();
      return Errno(errno);
    }
  }
  return WalkBeneath(root_fd, name, flags, perm);
}

// The directory that holds the last element of `name`, and that element.
struct Parent {
  UniqueFd dir;
  std::string base;
};

Lookup<Parent> OpenParent(int root_fd, const std::string& name) {
  std::string_view view = name;
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  const std::size_t slash = view.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(view.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? view : view.substr(slash + 1));
  if (view.empty()) return Errno(ENOENT);
  if (view.front() == '/') return Escapes();
  if (base == "." || base == "..") return Errno(EINVAL);
  auto fd = OpenBeneath(root_fd, dir, O_PATH | O_DIRECTORY, 0);
  if (!fd) return std::unexpected(fd.error());
  return Parent{std::move(*fd), std::move(base)};
}

Error PathFail(std::string_view op, const std::string& name, const LookupError& err) {
  return Error(std::make_shared<const PathError>(std::string(op), name, err.ToError()));
}

}  // namespace

Result<Root> Root::Open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrno("open", dir.native(), errno));
  return Root(UniqueFd(fd), dir.native());
}

Result<File> Root::OpenFile(const std::string& name, int flags, mode_t perm) const {
  auto fd = OpenBeneath(fd_.get(), name, flags, perm);
  if (!fd) return Fail(PathFail("openat", name, fd.error()));
  return File(std::move(*fd), name_ + "/" + name);
}

Result<Root> Root::OpenRoot(const std::string& name) const {
  auto fd = OpenBeneath(fd_.get(), name, O_PATH | O_DIRECTORY, 0);
  if (!fd) return Fail(PathFail("openat", name, fd.error()));
  return Root(std::move(*fd), name_ + "/" + name);
}

Result<struct ::stat> Root::Stat(const std::string& name) const {
  auto fd = OpenBeneath(fd_.get(), name, O_PATH, 0);
  if (!fd) return Fail(PathFail("statat", name, fd.error()));
  struct ::stat info {};
  if (::fstat(fd->get(), &info) != 0) return Fail(errors::PathErrno("statat", name, errno));
  return info;
}

Result<struct ::stat> Root::Lstat(const std::string& name) const {
  auto parent = OpenParent(fd_.get(), name);
  // "." and ".." name directories, which are never links.
  if (!parent && !parent.error().escapes && parent.error().code == EINVAL) return Stat(name);
  if (!parent) return Fail(PathFail("statat", name, parent.error()));
  struct ::stat info {};
  if (::fstatat(parent->dir.get(), parent->base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(errors::PathErrno("statat", name, errno));
  }
  return info;
}

Result<std::vector<std::string>> Root::ReadDir(const std::string& name) const {
  auto fd = OpenBeneath(fd_.get(), name, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return Fail(PathFail("readdirent", name, fd.error()));
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return Fail(errors::PathErrno("readdirent", name, errno));
  fd->Release();  // Owned by `dir` now.
  std::vector<std::string> names;
  int failure = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  ::closedir(dir);
  if (failure != 0) return Fail(errors::PathErrno("readdirent", name, failure));
  return names;
}

Result<void> Root::Mkdir(const std::string& name, mode_t mode) const {
  auto parent = OpenParent(fd_.get(), name);
  if (!parent) return Fail(PathFail("mkdirat", name, parent.error()));
  if (::mkdirat(parent->dir.get(), parent->base.c_str(), mode) != 0) {
    return Fail(errors::PathErrno("mkdirat", name, errno));
  }
  return Ok();
}

Result<void> Root::Remove(const std::string& name) const {
  auto parent = OpenParent(fd_.get(), name);
  if (!parent) return Fail(PathFail("removeat", name, parent.error()));
  if (::unlinkat(parent->dir.get(), parent->base.c_str(), 0) == 0) return Ok();
  if (errno != EISDIR) return Fail(errors::PathErrno("removeat", name, errno));
  if (::unlinkat(parent->dir.get(), parent->base.c_str(), AT_REMOVEDIR) != 0) {
    return Fail(errors::PathErrno("removeat", name, errno));
  }
  return Ok();
}

Result<void> Root::Rename(const std::string& from, const std::string& to) const {
  auto fail = [&](const Error& cause) {
    return Fail(errors::Make<LinkError>("renameat", from, to, cause));
  };
  auto from_parent = OpenParent(fd_.get(), from);
  if (!from_parent) return fail(from_parent.error().ToError());
  auto to_parent = OpenParent(fd_.get(), to);
  if (!to_parent) return fail(to_parent.error().ToError());
  if (::renameat(from_parent->dir.get(), from_parent->base.c_str(), to_parent->dir.get(),
                 to_parent->base.c_str()) != 0) {
    return fail(errors::Errno(errno));
  }
  return Ok();
}

void Root::ForceWalkForTest(bool on) { force_walk.store(on, std::memory_order_relaxed); }

}  // namespace zolt::sys
