#include "backend/adapters/fsio/budgets.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::fsio {
namespace {

constexpr int kDefaultConfigStoreEntries = 512;

// The trimmed value of `name` when it is a decimal integer (optional sign)
// greater than 0 that fits T.
template <typename T>
std::optional<T> PositiveFromEnv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text = ascii::TrimSpace(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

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

}  // namespace zolt::fsio
