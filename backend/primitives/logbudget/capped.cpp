#include "backend/primitives/logbudget/capped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/secretfile/secretfile.h"

namespace zolt::logbudget {
namespace {

Result<std::string> ReadAt(sys::File& file, off_t offset, std::size_t length) {
  std::string data(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(file.fd(), data.data() + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::PathErrno("read", file.name(), errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

Result<void> WriteAt(sys::File& file, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(file.fd(), data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::PathErrno("write", file.name(), errno));
    if (n == 0) return Fail(sys::ErrShortWrite);
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// What stays of `tail`, which holds the byte before the last `cap` bytes
// followed by those bytes: a partial first line is dropped, unless the cut
// falls right after a line feed or the tail holds none.
std::string_view KeptTail(std::string_view tail) {
  if (tail.empty()) return tail;
  const std::string_view last = tail.substr(1);
  if (tail.front() == '\n') return last;
  const std::size_t newline = last.find('\n');
  if (newline == std::string_view::npos) return last;
  return last.substr(newline + 1);
}

Result<void> TrimOpen(sys::File& file, std::int64_t cap) {
  const struct ::stat info = TRY(file.Stat());
  if (!S_ISREG(info.st_mode) || info.st_size <= cap) return Ok();
  std::string kept;
  if (cap > 0) {
    const off_t from = info.st_size - static_cast<off_t>(cap) - 1;
    const std::string tail = TRY(ReadAt(file, from, static_cast<std::size_t>(cap) + 1));
    kept = std::string(KeptTail(tail));
  }
  TRY(file.Truncate(0));
  return WriteAt(file, kept);
}

}  // namespace

Result<void> TrimFile(const std::filesystem::path& path, std::int64_t max_bytes) {
  const std::int64_t cap = max_bytes < 0 ? 0 : max_bytes;
  auto info = sys::Stat(path);
  if (!info.has_value()) {
    if (errors::Is(info.error(), errors::ErrNotExist)) return Ok();
    return Fail(info.error());
  }
  if (!S_ISREG(info->st_mode) || info->st_size <= cap) return Ok();
  sys::File file = TRY(sys::OpenWithoutWaiting(path, O_RDWR));
  Result<void> trimmed = TrimOpen(file, cap);
  Result<void> closed = file.Close();
  if (!trimmed.has_value()) return trimmed;
  return closed;
}

Result<void> EmptyFile(const std::filesystem::path& path) { return TrimFile(path, 0); }

Result<sys::File> OpenAppendWithMax(const std::filesystem::path& path, mode_t dir_mode, mode_t file_mode,
                                    std::int64_t max_bytes) {
  TRY(internal::MkdirAll(path.parent_path(), dir_mode));
  if (max_bytes > 0) (void)TrimFile(path, max_bytes);
  if ((file_mode & 0077) != 0) return datafile::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, file_mode);
  return secretfile::OpenAppend(path);
}

Result<sys::File> OpenAppend(const std::filesystem::path& path, mode_t dir_mode, mode_t file_mode) {
  return OpenAppendWithMax(path, dir_mode, file_mode, kDefaultAppendCap);
}

}  // namespace zolt::logbudget
