#include "backend/primitives/boundedread/boundedread.h"

#include <sys/stat.h>

#include <algorithm>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace zolt::boundedread {
namespace {

Error TooLarge(std::string_view label, std::int64_t limit) {
  return errors::Make<TooLargeError>(std::string(label), limit);
}

// The open `file` within `limit`: refused on its metadata `info` (null when it
// could not be read) first, then by reading at most limit + 1 bytes.
Result<std::string> ReadOpenBounded(sys::File& file, const struct ::stat* info, std::int64_t limit,
                                    std::string_view label) {
  if (info != nullptr && S_ISREG(info->st_mode) && info->st_size > limit) return Fail(TooLarge(label, limit));
  return ReadBoundedHTTPBody([&file](std::span<char> buffer) { return file.Read(buffer); }, limit, label);
}

}  // namespace

std::string TooLargeError::Text() const {
  return label + " is too large or corrupt: exceeds " + std::to_string(limit) + " byte limit";
}

Result<std::string> ReadBoundedHTTPBody(const Reader& reader, std::int64_t limit, std::string_view label) {
  // Read at most limit + 1 bytes: one byte past the limit proves it was crossed.
  const std::uint64_t cap = limit < 0 ? 0 : static_cast<std::uint64_t>(limit) + 1;
  std::string data;
  char buffer[32 * 1024];
  while (data.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - data.size()));
    const std::size_t n = TRY(reader(std::span<char>(buffer, want)));
    if (n == 0) break;
    data.append(buffer, n);
  }
  if (limit < 0 || data.size() > static_cast<std::uint64_t>(limit)) return Fail(TooLarge(label, limit));
  return data;
}

Result<std::string> ReadBoundedFileWith(const Opener& opener, const std::filesystem::path& path, std::int64_t limit,
                                        std::string_view label) {
  sys::File file = TRY(opener(path));
  auto info = file.Stat();
  return ReadOpenBounded(file, info.has_value() ? &*info : nullptr, limit, label);
}

Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit, std::string_view label) {
  // The checks of datafile::Only, with one fstat serving them and the size check.
  sys::File file = TRY(fsretry::Open(path));
  const struct ::stat info = TRY(file.Stat());
  TRY(datafile::Refuse(info, path));
  return ReadOpenBounded(file, &info, limit, label);
}

}  // namespace zolt::boundedread
