#include "backend/adapters/fsio/budgets.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace zolt::fsio {
namespace {

using testsupport::ScopedEnv;

TEST(Budgets, OnlyPositiveDecimalValuesCount) {
  const struct {
    std::optional<std::string> value;
    std::int64_t budget;
  } cases[] = {
      {std::nullopt, 77}, {"", 77},      {"abc", 77},  {"0", 77},         {"-5", 77},
      {"12x", 77},        {" 40 ", 40},  {"+7", 7},    {"\t9\n", 9},      {"5000000000", 5000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("ZOLT_TEST_BUDGET", c.value);
    EXPECT_EQ(Int64BudgetFromEnv("ZOLT_TEST_BUDGET", 77), c.budget);
  }
}

TEST(Budgets, ConfigStoreEntries) {
  {
    ScopedEnv env("ZOLT_MAX_CONFIG_STORE_ENTRIES", "letters");
    env.Set("ZOLT_CONFIG_STORE_MAX_ENTRIES", " 40 ");
    EXPECT_EQ(ConfigStoreEntryBudget(), 40);
  }
  {
    ScopedEnv env("ZOLT_MAX_CONFIG_STORE_ENTRIES", "30");
    env.Set("ZOLT_CONFIG_STORE_MAX_ENTRIES", "40");
    EXPECT_EQ(ConfigStoreEntryBudget(), 30);
  }
  ScopedEnv env("ZOLT_MAX_CONFIG_STORE_ENTRIES", std::nullopt);
  env.Set("ZOLT_CONFIG_STORE_MAX_ENTRIES", std::nullopt);
  EXPECT_EQ(ConfigStoreEntryBudget(), 512);
  EXPECT_TRUE(ValidateConfigStoreEntries("providers", 512).has_value());
  auto refused = ValidateConfigStoreEntries("providers", 513);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "providers has too many entries: 513 exceeds 512 entry limit");
}

}  // namespace
}  // namespace zolt::fsio
