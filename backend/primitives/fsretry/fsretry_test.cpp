#include "backend/primitives/fsretry/fsretry.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::fsretry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempHome;

const std::vector<Wait> kStandardWaits = {2ms, 4ms, 6ms, 8ms, 10ms, 12ms, 14ms, 16ms, 18ms};

// Records the waits between attempts instead of sleeping, and runs an
// optional action at each wait (the "other process" of a test).
struct Waits {
  std::vector<Wait> seen;
  std::function<void(std::size_t index)> during;
  WaitHookForTest hook{[this](std::string_view, const std::string&, Wait wait) {
    seen.push_back(wait);
    if (during) during(seen.size() - 1);
  }};
};

// Makes the first `failures` attempts of `op` fail with `code` (all when negative).
struct Busy {
  Busy(std::string op, int failures, int code = EBUSY)
      : fault([op = std::move(op), failures, code, this](std::string_view attempt_op,
                                                         const std::string&) -> std::optional<Error> {
          if (attempt_op != op) return std::nullopt;
          ++attempts;
          if (failures >= 0 && attempts > failures) return std::nullopt;
          return errors::Errno(code);
        }) {}
  int attempts = 0;
  FaultForTest fault;
};

Result<void> Discard(Result<sys::File> opened) {
  if (!opened.has_value()) return Fail(opened.error());
  return Ok();
}

std::vector<Wait> Prefix(std::size_t n) { return {kStandardWaits.begin(), kStandardWaits.begin() + n}; }

TEST(Fsretry, StandardScheduleIsNineGrowingWaits) {
  const auto schedule = StandardSchedule();
  EXPECT_EQ(std::vector<Wait>(schedule.begin(), schedule.end()), kStandardWaits);
  EXPECT_EQ(std::accumulate(schedule.begin(), schedule.end(), Wait{0}), 90ms);
}

// The schedule as the operations live it: a busy file is retried with the
// standard waits until it frees up, or for 90 ms in all and then the last
// error comes back unwrapped.
TEST(Fsretry, BusyFileIsRetriedOnTheStandardSchedule) {
  TempHome home;
  const fs::path file = home.Write("state.json", "old");
  const fs::path next = home.Write("state.json.tmp", "new");
  struct Case {
    const char* name;
    const char* op;
    int failures;  // -1: busy throughout.
    std::function<Result<void>()> run;
  };
  const Case cases[] = {
      {"open freed after 3", "open", 3, [&] { return Discard(Open(file)); }},
      {"open busy throughout", "open", -1, [&] { return Discard(Open(file)); }},
      {"rename freed after 2", "rename", 2, [&] { return Rename(next, file); }},
      {"rename busy throughout", "rename", -1, [&] { return Rename(next, file); }},
      {"noreplace busy throughout", "rename-noreplace", -1, [&] { return RenameNoReplace(next, file); }},
      {"remove freed after 1", "remove", 1, [&] { return RemovePaced(next, StandardSchedule()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.Write("state.json.tmp", "new");
    Waits waits;
    Busy busy(c.op, c.failures);
    Result<void> result = c.run();
    if (c.failures >= 0) {
      EXPECT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(busy.attempts, c.failures + 1);
      EXPECT_EQ(waits.seen, Prefix(static_cast<std::size_t>(c.failures)));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(IsSharingViolation(result.error()));
      EXPECT_EQ(busy.attempts, 10);
      EXPECT_EQ(waits.seen, kStandardWaits);
    }
  }
}

TEST(Fsretry, ErrorsThatAreNotRetriedFailAtOnce) {
  TempHome home;
  const fs::path missing = home.agent_home() / "missing";
  const fs::path existing = home.Write("existing", "kept");
  const fs::path source = home.Write("source", "source");
  Waits waits;

  auto opened = Open(missing);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(errors::Is(opened.error(), errors::ErrNotExist));
  EXPECT_EQ(opened.error().Text(), "open " + missing.native() + ": no such file or directory");

  auto renamed = RenameNoReplace(source, existing);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(errors::Is(renamed.error(), errors::ErrExist));
  EXPECT_EQ(renamed.error().Text(), "rename " + source.native() + " " + existing.native() + ": file exists");
  EXPECT_EQ(TempHome::Read(existing), "kept");
  EXPECT_EQ(TempHome::Read(source), "source");

  // A permission refusal is not a busy file: no amount of waiting cures it.
  Busy denied("rename", -1, EACCES);
  EXPECT_FALSE(Rename(source, existing).has_value());
  EXPECT_EQ(denied.attempts, 1);
  EXPECT_TRUE(waits.seen.empty());
}

TEST(Fsretry, RenameReplacesWhileAReaderHoldsTheOldFile) {
  TempHome home;
  const fs::path target = home.Write("state.json", "old");
  const fs::path temp = home.Write("state.json.tmp", "new");
  sys::File reader = Open(target).value();
  Waits waits;
  ASSERT_TRUE(Rename(temp, target).has_value());
  EXPECT_TRUE(waits.seen.empty());
  EXPECT_EQ(reader.ReadAll().value(), "old");
  EXPECT_EQ(TempHome::Read(target), "new");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(Fsretry, OpenTrackedRetriesAMissingFileOnlyWhenItOpenedBefore) {
  TempHome home;
  const fs::path path = home.Write("tracked.json", "v1");
  const fs::path never = home.agent_home() / "never.json";

  // Never opened: a missing file is final at once.
  {
    Waits waits;
    EXPECT_TRUE(errors::Is(OpenTracked(never).error(), errors::ErrNotExist));
    EXPECT_TRUE(waits.seen.empty());
  }
  ASSERT_TRUE(OpenTracked(path).has_value());

  // Opened before, now missing mid-replace: it reappears during the third wait.
  fs::remove(path);
  {
    Waits waits;
    waits.during = [&](std::size_t index) {
      if (index == 2) home.Write("tracked.json", "v2");
    };
    auto reopened = OpenTracked(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
    EXPECT_EQ(reopened->ReadAll().value(), "v2");
    EXPECT_EQ(waits.seen, Prefix(3));
  }

  // Gone for good: the schedule runs out, and the path is forgotten.
  fs::remove(path);
  {
    Waits waits;
    EXPECT_TRUE(errors::Is(OpenTracked(path).error(), errors::ErrNotExist));
    EXPECT_EQ(waits.seen, kStandardWaits);
  }
  {
    Waits waits;
    EXPECT_TRUE(errors::Is(OpenTracked(path).error(), errors::ErrNotExist));
    EXPECT_TRUE(waits.seen.empty());
  }
}

TEST(Fsretry, OpenExpectedPacedRetriesAMissingFileUntilItWasFoundMissing) {
  TempHome home;
  const fs::path path = home.agent_home() / "expected.json";
  const std::vector<Wait> schedule = {1ms, 1ms, 1ms};
  auto attempt = [&] {
    Waits waits;
    const bool ok = OpenExpectedPaced(path, schedule).has_value();
    return std::make_pair(ok, waits.seen.size());
  };
  EXPECT_EQ(attempt(), std::make_pair(false, std::size_t{3}));  // First miss: retried.
  EXPECT_EQ(attempt(), std::make_pair(false, std::size_t{0}));  // Known missing: at once.
  home.Write("expected.json", "{}");
  EXPECT_EQ(attempt(), std::make_pair(true, std::size_t{0}));
  fs::remove(path);
  EXPECT_EQ(attempt(), std::make_pair(false, std::size_t{3}));  // Seen again: retried again.
}

TEST(Fsretry, RetrySharingOpenRetriesOnlyBusyOpens) {
  TempHome home;
  const struct {
    const char* name;
    Error error;
    std::size_t waits;
  } cases[] = {
      {"busy open", errors::PathErrno("open", "/x", EBUSY), 9},
      {"busy other operation", errors::PathErrno("write", "/x", EBUSY), 0},
      {"missing", errors::PathErrno("open", "/x", ENOENT), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waits waits;
    int calls = 0;
    auto result = RetrySharingOpen("/x", [&]() -> Result<void> {
      ++calls;
      return Fail(c.error);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().SameAs(c.error));  // Returned unwrapped.
    EXPECT_EQ(waits.seen.size(), c.waits);
    EXPECT_EQ(calls, static_cast<int>(c.waits) + 1);
  }
}

// A read-then-replace stops retrying as soon as another writer changed the
// file it read: replacing it would throw that writer's content away.
TEST(Fsretry, UpdateStopsRetryingOnceTheTargetChanged) {
  const struct {
    const char* name;
    bool other_writer;
    int attempts;
    bool ok;
  } cases[] = {
      {"unchanged target", false, 4, true},
      {"target replaced meanwhile", true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path target = home.Write("settings.json", "read");
    Update update;
    ASSERT_TRUE(update.OpenExisting(target).has_value());
    if (c.other_writer) home.Write("settings.json", "written by someone else");
    const fs::path temp = home.Write("settings.json.tmp", "mine");
    Waits waits;
    Busy busy("rename", 3);
    auto result = update.Rename(temp, target);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(busy.attempts, c.attempts);
    EXPECT_EQ(TempHome::Read(target), c.ok ? "mine" : "written by someone else");
  }
}

TEST(Fsretry, UpdateOfAMissingFileRetriesWhileItStaysMissing) {
  TempHome home;
  const fs::path target = home.agent_home() / "new.json";
  Update update;
  {
    Waits waits;
    EXPECT_TRUE(errors::Is(update.OpenExisting(target).error(), errors::ErrNotExist));
    EXPECT_EQ(waits.seen, kStandardWaits);
  }
  const fs::path temp = home.Write("new.json.tmp", "first");
  Waits waits;
  Busy busy("rename", 2);
  ASSERT_TRUE(update.Rename(temp, target).has_value());
  EXPECT_EQ(busy.attempts, 3);
  EXPECT_EQ(TempHome::Read(target), "first");
}

}  // namespace
}  // namespace zolt::fsretry
