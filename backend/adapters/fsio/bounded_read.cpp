#include "backend/adapters/fsio/bounded_read.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/adapters/textutil/textutil.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace zolt::fsio {
namespace {

constexpr int kDefaultConfigStoreEntries = 512;

// The trimmed value of `name` when it is a decimal integer (optional sign)
// greater than 0 that fits T.
template <typename T>
std::optional<T> PositiveFromEnv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text = textutil::TrimSpace(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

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

std::int64_t Int64BudgetFromEnv(const char* name, std::int64_t fallback) {
  return PositiveFromEnv<std::int64_t>(name).value_or(fallback);
}

int IntBudgetFromEnv(int fallback, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = PositiveFromEnv<int>(name)) return *value;
  }
  return fallback;
}

Error ErrTooManyEntries(std::string_view label, std::int64_t count, std::int64_t limit) {
  return Error(std::string(label) + " has too many entries: " + std::to_string(count) + " exceeds " +
               std::to_string(limit) + " entry limit");
}

int ConfigStoreEntryBudget() {
  return IntBudgetFromEnv(kDefaultConfigStoreEntries,
                          {"ZOLT_MAX_CONFIG_STORE_ENTRIES", "ZOLT_CONFIG_STORE_MAX_ENTRIES"});
}

Result<void> ValidateConfigStoreEntries(std::string_view label, std::int64_t count) {
  const int budget = ConfigStoreEntryBudget();
  if (count > budget) return Fail(ErrTooManyEntries(label, count, budget));
  return Ok();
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

Result<std::string> MaintenanceFiles::ReadBoundedFile(const std::filesystem::path& path, std::int64_t limit,
                                                      std::string_view label) const {
  return fsio::ReadBoundedFile(path, limit, label);
}

Result<void> MaintenanceFiles::WriteAtomic(const std::filesystem::path& path, std::string_view data, mode_t perm,
                                           bool flush) const {
  return AtomicWrite(path, data, {.perm = perm, .fsync = flush});
}

Result<void> MaintenanceFiles::MkdirAll(const std::filesystem::path& path, mode_t perm) const {
  std::filesystem::path built;
  for (const auto& element : path) {
    built /= element;
    auto made = sys::Mkdir(built, perm);
    if (made.has_value()) continue;
    if (!errors::Is(made.error(), errors::ErrExist)) return made;
    const struct ::stat info = TRY(sys::Stat(built));
    if (!S_ISDIR(info.st_mode)) return Fail(errors::PathErrno("mkdir", built.native(), ENOTDIR));
  }
  return Ok();
}

Result<void> MaintenanceFiles::Remove(const std::filesystem::path& path) const { return sys::Remove(path); }

Result<void> MaintenanceFiles::RemoveAll(const std::filesystem::path& path) const {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(errors::PathErrno("unlinkat", path.native(), ec.value()));
  return Ok();
}

}  // namespace zolt::fsio
