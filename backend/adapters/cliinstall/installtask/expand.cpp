#include "backend/adapters/cliinstall/installtask/expand.h"

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>

#include <fmt/format.h>

#include "backend/primitives/sys/unique_fd.h"

namespace zolt::cliinstall::installtask {

Result<std::filesystem::path> SafeJoin(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path clean = dir.lexically_normal();
  const std::filesystem::path joined =
      (clean / std::filesystem::path(std::string(name)).relative_path()).lexically_normal();
  std::string c = clean.string();
  while (c.size() > 1 && c.ends_with('/')) c.pop_back();
  std::string j = joined.string();
  while (j.size() > 1 && j.ends_with('/')) j.pop_back();
  const bool absolute_name = !name.empty() && name.front() == '/';
  if (!absolute_name && (j == c || j.starts_with(c + "/"))) return std::filesystem::path(j);
  return Fail(fmt::format("path escape inside payload: {}", name));
}

Result<void> WriteEntryBody(struct archive* a, const std::filesystem::path& target, mode_t mode, int64_t* budget) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return Fail(errors::PathErrno("mkdir", target.parent_path().string(), ec.value()));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (fd < 0) return Fail(errors::PathErrno("open", target.string(), errno));
  sys::UniqueFd file(fd);
  char buf[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Fail(fmt::format("archive read: {}", archive_error_string(a)));
    if (n == 0) break;
    *budget -= n;
    if (*budget < 0) return Fail("payload exceeds expanded size bound");
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(errors::PathErrno("write", target.string(), errno));
      }
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  // The umask may have taken bits the entry asked for; special bits never.
  ::fchmod(fd, mode & 0777);
  return file.Close();
}

}  // namespace zolt::cliinstall::installtask
