#include "backend/primitives/logbudget/sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/logbudget/log_dir_testing.h"
#include "backend/primitives/sys/file.h"

namespace zolt::logbudget {
namespace {

using std::chrono::hours;
using SweepTest = LogDirTest;

SweepConfig Config(std::int64_t budget, std::chrono::nanoseconds age, const clock::Clock& clock) {
  return SweepConfig{.max_total_bytes = budget,
                     .max_backup_age = age,
                     .bases = {"desktop", "sidecar"},
                     .trim_targets = {},
                     .now = &clock};
}

TEST_F(SweepTest, AgePassRemovesOnlyOldBackups) {
  const Time now = clock_.Now();
  Put("desktop-20240101-000000.log", "old backup\n", now - hours(24 * 10));
  Put("sidecar-20240304-000000-3.log", "recent backup\n", now - hours(24));
  Put("desktop.log", "old active\n", now - hours(24 * 10));
  Put("notes.txt", "old foreign\n", now - hours(24 * 10));
  Put("other-20240101-000000.log", "old, of another base\n", now - hours(24 * 10));
  Put("desktop-20240101-000000.log.gz", "old, not a backup name\n", now - hours(24 * 10));

  SweepDir(dir_, Config(0, hours(24 * 7), clock_));

  EXPECT_EQ(Names(), (std::set<std::string>{"sidecar-20240304-000000-3.log", "desktop.log", "notes.txt",
                                            "other-20240101-000000.log", "desktop-20240101-000000.log.gz"}));
}

TEST_F(SweepTest, BudgetPassRemovesOldestFirstUntilWithinBudget) {
  const Time now = clock_.Now();
  const std::string forty(40, 'x');
  // Name order and age order differ on purpose.
  Put("sidecar-20240301-000000.log", forty, now - hours(3));   // oldest
  Put("desktop-20240302-000000.log", forty, now - hours(2));
  Put("desktop-20240101-000000.log", forty, now - hours(1));   // newest backup
  Put("desktop.log", forty, now - hours(5));
  Put("notes.txt", forty, now - hours(5));

  SweepDir(dir_, Config(130, std::chrono::nanoseconds(0), clock_));

  EXPECT_EQ(Names(), (std::set<std::string>{"desktop-20240101-000000.log", "desktop.log", "notes.txt"}));
}

TEST_F(SweepTest, EqualTimesOfOneSecondGoByOrdinal) {
  const Time mod = clock_.Now() - hours(1);
  Put("desktop-20240305-060000-10.log", "0123456789", mod);
  Put("desktop-20240305-060000-2.log", "0123456789", mod);
  Put("desktop-20240305-060000.log", "0123456789", mod);

  SweepDir(dir_, Config(15, std::chrono::nanoseconds(0), clock_));

  EXPECT_EQ(Names(), (std::set<std::string>{"desktop-20240305-060000-10.log"}));
}

TEST_F(SweepTest, AFailedRemovalProtectsTheNewerBackupsOfItsFamily) {
  const Time now = clock_.Now();
  const std::string ten(10, 'x');
  Put("sidecar-20240301-000000.log", ten, now - hours(4));  // removal fails
  Put("desktop-20240301-000000.log", ten, now - hours(3));
  Put("sidecar-20240302-000000.log", ten, now - hours(2));
  Put("desktop-20240302-000000.log", ten, now - hours(1));

  internal::SweepDirWithRemover(dir_, Config(1, std::chrono::nanoseconds(0), clock_),
                                [](const std::filesystem::path& path) -> Result<void> {
                                  if (path.filename() == "sidecar-20240301-000000.log") {
                                    return Fail(errors::PathErrno("remove", path.native(), EBUSY));
                                  }
                                  return sys::Remove(path);
                                });

  EXPECT_EQ(Names(), (std::set<std::string>{"sidecar-20240301-000000.log", "sidecar-20240302-000000.log"}));
}

TEST_F(SweepTest, EachBaseKeepsOnlyItsNewestBackupsPastTheCount) {
  const Time now = clock_.Now();
  const std::string ten(10, 'x');
  const auto lay_out = [&] {
    // Name order and age order differ on purpose.
    Put("desktop-20240305-000000.log", ten, now - hours(5));  // oldest
    Put("desktop-20240301-000000.log", ten, now - hours(4));
    Put("desktop-20240305-000000-1.log", ten, now - hours(3));
    Put("desktop-20240302-000000.log", ten, now - hours(2));
    Put("desktop-20240303-000000.log", ten, now - hours(1));  // newest
    Put("sidecar-20240101-000000.log", ten, now - hours(9));
    Put("sidecar-20240102-000000.log", ten, now - hours(8));
    Put("desktop.log", ten, now - hours(9));
    Put("notes.txt", ten, now - hours(9));
  };
  const std::set<std::string> untouched = {"sidecar-20240101-000000.log", "sidecar-20240102-000000.log",
                                           "desktop.log", "notes.txt"};
  const auto with = [&](std::set<std::string> names) {
    names.insert(untouched.begin(), untouched.end());
    return names;
  };
  const std::set<std::string> all_desktop = {"desktop-20240305-000000.log", "desktop-20240301-000000.log",
                                             "desktop-20240305-000000-1.log", "desktop-20240302-000000.log",
                                             "desktop-20240303-000000.log"};
  const struct {
    const char* name;
    std::int64_t max_backups;
    std::int64_t budget;
    const char* failing;  // The removal of this name fails.
    std::set<std::string> want;
  } cases[] = {
      {"three of each base", 3, 0, "",
       with({"desktop-20240305-000000-1.log", "desktop-20240302-000000.log", "desktop-20240303-000000.log"})},
      {"no bound", 0, 0, "", with(all_desktop)},
      {"within the bound", 5, 0, "", with(all_desktop)},
      // 9 files of 10 bytes: the count pass leaves 80, within the budget.
      {"count before budget", 4, 80, "",
       with({"desktop-20240301-000000.log", "desktop-20240305-000000-1.log", "desktop-20240302-000000.log",
             "desktop-20240303-000000.log"})},
      {"a failed removal keeps the newer backups of its base", 3, 0, "desktop-20240305-000000.log",
       with(all_desktop)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    lay_out();
    SweepConfig config = Config(c.budget, std::chrono::nanoseconds(0), clock_);
    config.max_backups_per_base = c.max_backups;
    internal::SweepDirWithRemover(dir_, config, [&](const std::filesystem::path& path) -> Result<void> {
      if (path.filename() == c.failing) return Fail(errors::PathErrno("remove", path.native(), EBUSY));
      return sys::Remove(path);
    });
    EXPECT_EQ(Names(), c.want);
  }
}

TEST_F(SweepTest, AForeignFileOverTheBudgetLeavesNoBackupButStays) {
  const Time now = clock_.Now();
  Put("desktop-20240301-000000.log", "a\n", now - hours(2));
  Put("sidecar-20240301-000000.log", "b\n", now - hours(1));
  // A sparse file: 150 MiB by size, nothing on disk.
  const auto foreign = Put("core.dump", "");
  ASSERT_EQ(::truncate(foreign.c_str(), 150LL * 1024 * 1024), 0);

  SweepDir(dir_, Config(100LL * 1024 * 1024, std::chrono::nanoseconds(0), clock_));

  EXPECT_EQ(Names(), (std::set<std::string>{"core.dump"}));
}

TEST_F(SweepTest, TrimTargetsAreCutBeforeSizesAreCounted) {
  const Time now = clock_.Now();
  Put("desktop-20240301-000000.log", std::string(10, 'x'), now - hours(1));
  Put("desktop-stdout.log", "launch one\nlaunch two\n");
  SweepConfig config = Config(25, std::chrono::nanoseconds(0), clock_);
  config.trim_targets = {{"desktop-stdout.log", 11}, {"skipped.log", 0}};
  Put("skipped.log", "");

  SweepDir(dir_, config);

  EXPECT_EQ(Read("desktop-stdout.log"), "launch two\n");
  // 10 + 11 bytes are within the budget: the backup stays.
  EXPECT_TRUE(Names().contains("desktop-20240301-000000.log"));
}

TEST_F(SweepTest, DefaultConfigReadsTheEnvironment) {
  ::setenv("ZOLT_LOG_DIR_BUDGET_BYTES", "2048", 1);
  ::setenv("ZOLT_LOG_MAX_AGE_DAYS", "3", 1);
  ::setenv("ZOLT_LOG_MAX_FILE_BYTES", "4096", 1);
  const SweepConfig config = DefaultSweepConfig();
  EXPECT_EQ(config.max_total_bytes, 2048);
  EXPECT_EQ(config.max_backup_age, hours(72));
  EXPECT_EQ(config.max_backups_per_base, kMaxBackupsPerBase);
  EXPECT_EQ(config.bases, (std::vector<std::string>{"desktop", "sidecar", "sidecar-fallback", "weixin-bridge",
                                                    "whatsapp-baileys-bridge"}));
  EXPECT_EQ(config.trim_targets.at("desktop-stdout.log"), 2 * 1024 * 1024);
  EXPECT_EQ(config.trim_targets.at("launchd.err.log"), 4096);
}

}  // namespace
}  // namespace zolt::logbudget
