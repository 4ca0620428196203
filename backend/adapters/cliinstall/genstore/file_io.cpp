#include "backend/adapters/cliinstall/genstore/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include "backend/primitives/sha256/sha256.h"

namespace zolt::cliinstall::genstore::internal {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// One pread (EINTR retried); 0 at end of file.
Result<std::size_t> ReadAt(const sys::File& file, std::span<char> buffer, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(file.fd(), buffer.data(), buffer.size(), offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Fail(errors::PathErrno("read", file.name(), errno));
  }
}

}  // namespace

Result<std::string> ReadAllAt(const sys::File& file) {
  std::string out;
  std::vector<char> buffer(kChunk);
  off_t offset = 0;
  for (;;) {
    const std::size_t n = TRY(ReadAt(file, buffer, offset));
    if (n == 0) return out;
    out.append(buffer.data(), n);
    offset += static_cast<off_t>(n);
  }
}

Result<FileDigest> DigestAt(const sys::File& file) {
  sha256::Sha256 hash;
  std::vector<char> buffer(kChunk);
  off_t offset = 0;
  for (;;) {
    const std::size_t n = TRY(ReadAt(file, buffer, offset));
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), n));
    offset += static_cast<off_t>(n);
  }
  return FileDigest{.sha256 = hash.HexDigest(), .size = static_cast<int64_t>(offset)};
}

Result<FileDigest> CopyAt(const sys::File& from, sys::File& to, int64_t limit) {
  sha256::Sha256 hash;
  std::vector<char> buffer(kChunk);
  off_t offset = 0;
  for (;;) {
    std::size_t want = buffer.size();
    if (limit >= 0) {
      const int64_t left = limit - static_cast<int64_t>(offset);
      if (left <= 0) break;
      if (static_cast<uint64_t>(left) < want) want = static_cast<std::size_t>(left);
    }
    const std::size_t n = TRY(ReadAt(from, std::span(buffer.data(), want), offset));
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), n);
    TRY(to.Write(chunk));
    hash.Update(chunk);
    offset += static_cast<off_t>(n);
  }
  return FileDigest{.sha256 = hash.HexDigest(), .size = static_cast<int64_t>(offset)};
}

Result<int64_t> CopyBounded(sys::File& from, sys::File& to, int64_t limit) {
  std::vector<char> buffer(kChunk);
  int64_t copied = 0;
  while (copied < limit) {
    const int64_t left = limit - copied;
    const std::size_t want =
        static_cast<uint64_t>(left) < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    const std::size_t n = TRY(from.Read(std::span(buffer.data(), want)));
    if (n == 0) break;
    TRY(to.Write(std::string_view(buffer.data(), n)));
    copied += static_cast<int64_t>(n);
  }
  return copied;
}

}  // namespace zolt::cliinstall::genstore::internal
