#pragma once
// Reads that never go past a byte limit: whole files and streams, refused with
// TooLargeError rather than cut short. Blocking I/O; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::boundedread {

// A file or body over its limit. Text: "<label> is too large or corrupt:
// exceeds <limit> byte limit". Find it with errors::As<TooLargeError>.
struct TooLargeError final : ErrorNode {
  TooLargeError(std::string label, std::int64_t limit) : label(std::move(label)), limit(limit) {}
  std::string label;
  std::int64_t limit;
  std::string Text() const override;
};

// Opens a file for a bounded read.
using Opener = std::function<Result<sys::File>(const std::filesystem::path& path)>;
// Reads into the buffer; 0 at the end of the stream.
using Reader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// The whole file when it holds at most `limit` bytes, else TooLargeError
// (checked on the metadata first, then by reading at most limit + 1 bytes, so
// a file that grows meanwhile is cut off too). Never returns partial data.
// Opens with fsretry::Open followed by datafile::Only (regular files only).
Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit, std::string_view label);
// As ReadBoundedFile with the caller's opener; an opener error is returned as is.
Result<std::string> ReadBoundedFileWith(const Opener& opener, const std::filesystem::path& path, std::int64_t limit,
                                        std::string_view label);
// The stream's bytes when at most `limit` arrive, else TooLargeError. The
// stream is not closed here.
Result<std::string> ReadBoundedHTTPBody(const Reader& reader, std::int64_t limit, std::string_view label);

}  // namespace zolt::boundedread
