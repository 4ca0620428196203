#include "backend/primitives/logbudget/budgets.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/primitives/applog/capture_testing.h"

namespace zolt::logbudget {
namespace {

class BudgetsTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    applog::SetPlainOutput(sink_);
  }
  void TearDown() override {
    for (const char* name : {"ZOLT_LOG_MAX_FILE_BYTES", "ZOLT_LOG_DIR_BUDGET_BYTES", "ZOLT_LOG_MAX_AGE_DAYS"}) {
      ::unsetenv(name);
    }
    CapturedLogTest::TearDown();
  }
};

TEST_F(BudgetsTest, OnlyPositiveDecimalValuesCount) {
  const struct {
    const char* name;
    const char* value;  // nullptr: unset
    std::int64_t want;
    const char* logged;  // nullptr: nothing
  } cases[] = {
      {"unset", nullptr, 10485760, nullptr},
      {"empty", "", 10485760, nullptr},
      {"blank", "   ", 10485760, nullptr},
      {"trimmed", " 4096\t", 4096, nullptr},
      {"zero", "0", 10485760, "applog: invalid ZOLT_LOG_MAX_FILE_BYTES=\"0\"; using default 10485760\n"},
      {"negative", "-5", 10485760, "applog: invalid ZOLT_LOG_MAX_FILE_BYTES=\"-5\"; using default 10485760\n"},
      {"text", "abc", 10485760, "applog: invalid ZOLT_LOG_MAX_FILE_BYTES=\"abc\"; using default 10485760\n"},
      {"unit", "10MB", 10485760, "applog: invalid ZOLT_LOG_MAX_FILE_BYTES=\"10MB\"; using default 10485760\n"},
      {"overflow", "99999999999999999999", 10485760,
       "applog: invalid ZOLT_LOG_MAX_FILE_BYTES=\"99999999999999999999\"; using default 10485760\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value == nullptr) {
      ::unsetenv("ZOLT_LOG_MAX_FILE_BYTES");
    } else {
      ::setenv("ZOLT_LOG_MAX_FILE_BYTES", c.value, 1);
    }
    const std::size_t before = sink_.Writes().size();
    EXPECT_EQ(MaxFileBytesFromEnv(), c.want);
    const auto writes = sink_.Writes();
    if (c.logged == nullptr) {
      EXPECT_EQ(writes.size(), before);
    } else {
      ASSERT_EQ(writes.size(), before + 1);
      EXPECT_EQ(writes.back(), std::string("2024/03/05 07:08:09 ") + c.logged);
    }
  }
}

TEST_F(BudgetsTest, DirectoryBudgetAndAgeLimit) {
  EXPECT_EQ(MaxDirBytesFromEnv(), 104857600);
  EXPECT_EQ(MaxBackupAgeFromEnv(), std::chrono::hours(7 * 24));
  ::setenv("ZOLT_LOG_DIR_BUDGET_BYTES", "5000", 1);
  EXPECT_EQ(MaxDirBytesFromEnv(), 5000);
  ::setenv("ZOLT_LOG_MAX_AGE_DAYS", "40000", 1);
  EXPECT_EQ(MaxBackupAgeFromEnv(), std::chrono::hours(36500LL * 24));
  ::setenv("ZOLT_LOG_MAX_AGE_DAYS", "2", 1);
  EXPECT_EQ(MaxBackupAgeFromEnv(), std::chrono::hours(48));
  EXPECT_TRUE(sink_.Writes().empty());
}

}  // namespace
}  // namespace zolt::logbudget
