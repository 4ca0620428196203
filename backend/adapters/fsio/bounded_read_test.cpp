#include "backend/adapters/fsio/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "backend/primitives/datafile/datafile.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::fsio {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempHome;

void ExpectTooLarge(const Result<std::string>& result, std::string_view label, std::int64_t limit) {
  ASSERT_FALSE(result.has_value());
  const auto* too_large = errors::As<TooLargeError>(result.error());
  ASSERT_NE(too_large, nullptr) << result.error().Text();
  EXPECT_EQ(too_large->label, label);
  EXPECT_EQ(too_large->limit, limit);
  EXPECT_EQ(result.error().Text(),
            std::string(label) + " is too large or corrupt: exceeds " + std::to_string(limit) + " byte limit");
}

TEST(BoundedRead, FileAtTheLimitIsReadOneByteOverIsRefused) {
  TempHome home;
  const fs::path at = home.Write("at", std::string(64, 'a'));
  const fs::path over = home.Write("over", std::string(65, 'a'));
  EXPECT_EQ(ReadBoundedFile(at, 64, "state").value(), std::string(64, 'a'));
  ExpectTooLarge(ReadBoundedFile(over, 64, "state"), "state", 64);
  EXPECT_EQ(ReadBoundedFile(home.Write("empty", ""), 0, "state").value(), "");
}

// The refusal comes from the file's size before any byte is read: a
// descriptor that cannot be read from still gets the too-large error.
TEST(BoundedRead, OversizedFileIsRefusedFromItsMetadata) {
  TempHome home;
  const fs::path over = home.Write("over", std::string(100, 'a'));
  auto write_only = [](const fs::path& p) { return sys::Open(p, O_WRONLY); };
  ExpectTooLarge(ReadBoundedFileWith(write_only, over, 10, "unreadable"), "unreadable", 10);
}

// A source with no end (as a file still growing) is cut off after limit + 1.
TEST(BoundedRead, EndlessSourceIsCutOff) {
  auto zero = [](const fs::path& p) { return sys::Open(p, O_RDONLY); };
  ExpectTooLarge(ReadBoundedFileWith(zero, "/dev/zero", 1000, "zeros"), "zeros", 1000);

  std::size_t served = 0;
  Reader endless = [&](std::span<char> buffer) -> Result<std::size_t> {
    std::fill(buffer.begin(), buffer.end(), 'x');
    served += buffer.size();
    return buffer.size();
  };
  ExpectTooLarge(ReadBoundedHTTPBody(endless, 100000, "body"), "body", 100000);
  EXPECT_EQ(served, 100001u);
}

TEST(BoundedRead, HTTPBodyAtTheLimitIsAccepted) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{11}}) {
    SCOPED_TRACE(size);
    std::string body(size, 'b');
    std::size_t offset = 0;
    Reader reader = [&](std::span<char> buffer) -> Result<std::size_t> {
      // Dribble three bytes at a time.
      const std::size_t n = std::min({buffer.size(), body.size() - offset, std::size_t{3}});
      std::copy_n(body.data() + offset, n, buffer.data());
      offset += n;
      return n;
    };
    auto result = ReadBoundedHTTPBody(reader, 10, "response");
    if (size <= 10) {
      EXPECT_EQ(result.value(), body);
    } else {
      ExpectTooLarge(result, "response", 10);
    }
  }
  Reader failing = [](std::span<char>) -> Result<std::size_t> { return Fail("connection reset"); };
  EXPECT_EQ(ReadBoundedHTTPBody(failing, 10, "response").error().Text(), "connection reset");
}

TEST(BoundedRead, OnlyFilesOfDataAreRead) {
  TempHome home;
  auto dir = ReadBoundedFile(home.agent_home(), 100, "state");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(errors::Is(dir.error(), datafile::ErrNotDataFile));
  auto missing = ReadBoundedFile(home.agent_home() / "missing", 100, "state");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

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

TEST(MaintenanceFiles, WritesReadsAndRemoves) {
  TempHome home;
  const MaintenanceFiles files;
  const fs::path dir = home.agent_home() / "a" / "b";
  ASSERT_TRUE(files.MkdirAll(dir, 0700).has_value());
  ASSERT_TRUE(files.MkdirAll(dir, 0700).has_value());
  const fs::path file = dir / "state.json";
  ASSERT_TRUE(files.WriteAtomic(file, "{}", 0600, true).has_value());
  EXPECT_EQ(files.ReadBoundedFile(file, 2, "state").value(), "{}");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_FALSE(files.MkdirAll(file / "below", 0700).has_value());
  ASSERT_TRUE(files.Remove(file).has_value());
  EXPECT_TRUE(errors::Is(files.Remove(file).error(), errors::ErrNotExist));
  ASSERT_TRUE(files.RemoveAll(home.agent_home() / "a").has_value());
  EXPECT_FALSE(fs::exists(home.agent_home() / "a"));
  EXPECT_TRUE(files.RemoveAll(home.agent_home() / "a").has_value());
}

}  // namespace
}  // namespace zolt::fsio
