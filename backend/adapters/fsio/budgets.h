#pragma once
// Limits set from the environment: byte budgets of bounded reads and the entry
// budget of configuration stores. Any thread.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::fsio {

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

}  // namespace zolt::fsio
