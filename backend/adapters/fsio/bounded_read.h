#pragma once
// Reads that never go past a byte limit, the budgets that set such limits from
// the environment, and the stateless file port of maintenance code.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::fsio {

// A file or body over its limit. Text: "<label> is too large or corrupt:
// exceeds <limit> byte limit". Find it with errors::As<TooLargeError>.
struct TooLargeError final : ErrorNode {
  TooLargeError(std::string label, std::int64_t limit) : label(std::move(label)), limit(limit) {}
  std::string label;
  std::int64_t limit;
  std::string Text() const override;
};

// The trimmed value of `name` as a base-10 integer (optional sign) when it is
// greater than 0; otherwise `fallback`.
std::int64_t Int64BudgetFromEnv(const char* name, std::int64_t fallback);
// The first of `names` whose trimmed value is a decimal integer greater than
// 0; otherwise `fallback`.
int IntBudgetFromEnv(int fallback, std::initializer_list<const char*> names);

// "<label> has too many entries: <count> exceeds <limit> entry limit".
Error ErrTooManyEntries(std::string_view label, std::int64_t count, std::int64_t limit);
// The entry budget of configuration stores: ZOLT_MAX_CONFIG_STORE_ENTRIES, else
// ZOLT_CONFIG_STORE_MAX_ENTRIES, else 512. A count equal to it passes.
int ConfigStoreEntryBudget();
Result<void> ValidateConfigStoreEntries(std::string_view label, std::int64_t count);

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

// The stateless file port handed to maintenance and reset code.
struct MaintenanceFiles {
  Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit,
                                      std::string_view label) const;
  // AtomicWrite with `perm` and `flush` (fsync), other options at their defaults.
  Result<void> WriteAtomic(const std::filesystem::path& path, std::string_view data, mode_t perm, bool flush) const;
  Result<void> MkdirAll(const std::filesystem::path& path, mode_t perm) const;
  Result<void> Remove(const std::filesystem::path& path) const;
  Result<void> RemoveAll(const std::filesystem::path& path) const;
};

}  // namespace zolt::fsio
