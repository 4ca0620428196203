#include "backend/primitives/logbudget/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/logbudget/log_dir_testing.h"
#include "backend/primitives/logbudget/sweep.h"
#include "backend/primitives/sys/file.h"
#include "testsupport/unprivileged.h"

namespace zolt::logbudget {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class WriterTest : public LogDirTest {
 protected:
  Writer Open(std::int64_t max_bytes) {
    auto writer = Writer::New({.dir = dir_, .base = "desktop", .max_bytes = max_bytes, .clock = &clock_});
    EXPECT_TRUE(writer.has_value()) << writer.error().Text();
    return std::move(*writer);
  }
  std::filesystem::path Active() const { return dir_ / "desktop.log"; }
  std::set<std::string> Backups() const {
    std::set<std::string> backups;
    for (const std::string& name : Names()) {
      if (name.starts_with("desktop-")) backups.insert(name);
    }
    return backups;
  }
};

TEST_F(WriterTest, NewRequiresDirAndBase) {
  EXPECT_TRUE(errors::Is(Writer::New({.dir = "", .base = "desktop"}).error(), ErrDirAndBaseRequired));
  EXPECT_TRUE(errors::Is(Writer::New({.dir = dir_, .base = ""}).error(), ErrDirAndBaseRequired));
  EXPECT_EQ(ErrDirAndBaseRequired.Text(), "applog: Dir and Base are required");
}

TEST_F(WriterTest, NewCreatesAPrivateDirectoryAndFile) {
  ::umask(022);
  Writer writer = Open(100);
  struct ::stat info {};
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Active().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(WriterTest, AWriteThatWouldPassTheLimitArchivesByModificationTime) {
  Writer writer = Open(100);
  const std::string line(60, 'a');
  EXPECT_EQ(writer.Write(line), line.size());
  SetMtime(Active(), At(2024, 3, 5, 7, 8, 9));
  const WriteResult second = writer.WriteWithContinuity(std::string(60, 'b'));
  EXPECT_FALSE(second.err.has_value());
  EXPECT_EQ(second.written, 60u);
  EXPECT_EQ(second.epoch, 0u);  // A rotation is no break in the content.
  EXPECT_EQ(Backups(), (std::set<std::string>{"desktop-20240305-070809.log"}));
  EXPECT_EQ(Read("desktop-20240305-070809.log"), line);
  EXPECT_EQ(Read("desktop.log"), std::string(60, 'b'));

  // A second archive of a file from the same second takes ordinal 1.
  SetMtime(Active(), At(2024, 3, 5, 7, 8, 9));
  writer.Write(std::string(60, 'c'));
  EXPECT_EQ(Backups(), (std::set<std::string>{"desktop-20240305-070809.log", "desktop-20240305-070809-1.log"}));
  EXPECT_EQ(Read("desktop-20240305-070809-1.log"), std::string(60, 'b'));
  EXPECT_EQ(Read("desktop.log"), std::string(60, 'c'));
  EXPECT_EQ(writer.ContinuityEpoch(), 0u);
}

TEST_F(WriterTest, AWriteLargerThanTheLimitIsWrittenWholeThenArchived) {
  Writer writer = Open(10);
  const std::string big(25, 'x');
  const WriteResult result = writer.WriteWithContinuity(big);
  EXPECT_EQ(result.written, big.size());
  EXPECT_FALSE(result.err.has_value());
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Read(*backups.begin()), big);
  EXPECT_EQ(Read("desktop.log"), "");
}

TEST_F(WriterTest, TheFirstWriteAfterMidnightArchivesYesterdaysFile) {
  clock_.SetNow(At(2024, 3, 5, 23, 59, 58));
  Writer writer = Open(1000);
  writer.Write("late\n");
  SetMtime(Active(), At(2024, 3, 5, 23, 59, 58));
  clock_.Advance(seconds(3));
  writer.Write("early\n");
  EXPECT_EQ(Backups(), (std::set<std::string>{"desktop-20240305-235958.log"}));
  EXPECT_EQ(Read("desktop-20240305-235958.log"), "late\n");
  EXPECT_EQ(Read("desktop.log"), "early\n");
}

TEST_F(WriterTest, NewArchivesAFileLeftOversizeOrFromAnEarlierDay) {
  const struct {
    const char* name;
    std::string content;
    Time mod;
    bool archived;
  } cases[] = {
      {"small, today", "today\n", At(2024, 3, 5, 1, 0, 0), false},
      {"small, yesterday", "yesterday\n", At(2024, 3, 4, 22, 0, 0), true},
      {"oversize, today", std::string(150, 'o'), At(2024, 3, 5, 1, 0, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    Put("desktop.log", c.content, c.mod);
    Writer writer = Open(100);
    writer.Write("new\n");
    if (c.archived) {
      ASSERT_EQ(Backups().size(), 1u);
      EXPECT_EQ(Read(*Backups().begin()), c.content);
      EXPECT_EQ(Read("desktop.log"), "new\n");
    } else {
      EXPECT_TRUE(Backups().empty());
      EXPECT_EQ(Read("desktop.log"), c.content + "new\n");
    }
  }
}

TEST_F(WriterTest, ADeletedFileIsRecreatedWithTheContinuityMarker) {
  Writer writer = Open(1000);
  writer.Write("one\n");
  ASSERT_EQ(::unlink(Active().c_str()), 0);
  // Within 5 s of the last check the writer does not look.
  writer.Write("lost\n");
  EXPECT_FALSE(std::filesystem::exists(Active()));
  clock_.Advance(seconds(5));
  const WriteResult result = writer.WriteWithContinuity("three\n");
  EXPECT_FALSE(result.err.has_value());
  EXPECT_EQ(result.epoch, 1u);
  EXPECT_EQ(Read("desktop.log"), "--- applog: desktop.log disappeared while in use; recreated ---\nthree\n");
  EXPECT_EQ(writer.ContinuityEpoch(), 1u);
}

TEST_F(WriterTest, AReplacedFileIsReattachedWithoutAMarker) {
  Writer writer = Open(1000);
  writer.Write("one\n");
  const auto other = Put("elsewhere.log", "someone else's\n");
  ASSERT_EQ(::rename(other.c_str(), Active().c_str()), 0);
  clock_.Advance(seconds(6));
  const WriteResult result = writer.WriteWithContinuity("two\n");
  EXPECT_EQ(result.epoch, 1u);
  EXPECT_EQ(Read("desktop.log"), "someone else's\ntwo\n");
}

// A 300-byte line, numbered.
std::string Line(int n, char fill) { return fmt::format("line-{}", n) + std::string(293, fill) + "\n"; }

TEST_F(WriterTest, WhenNoNameIsLeftTheFileIsTrimmedWithANoteAndArchivingBacksOff) {
  Writer writer = Open(1000);
  // Every name of the active file's second is taken: planted, not ours.
  const std::string stem = "desktop-20240305-070809";
  Put(stem + ".log", "planted\n");
  for (int i = 1; i <= 999; ++i) Put(fmt::format("{}-{}.log", stem, i), "planted\n");
  for (int i = 0; i < 3; ++i) writer.Write(Line(i, '.'));
  SetMtime(Active(), At(2024, 3, 5, 7, 8, 9));
  const WriteResult result = writer.WriteWithContinuity(std::string(199, 'x') + "\n");
  EXPECT_EQ(result.epoch, 1u);
  // Trimmed to its last 500 bytes from a line start, noted, then appended to.
  const std::string no_name = "--- applog: desktop.log could not be archived (" + stem +
                              ": every backup name of that second is taken); trimmed it in place to its last 500 "
                              "bytes ---\n";
  EXPECT_EQ(Read("desktop.log"), Line(2, '.') + no_name + std::string(199, 'x') + "\n");
  EXPECT_EQ(Backups().size(), 1000u);
  EXPECT_EQ(Read(stem + "-999.log"), "planted\n");

  // Within the back-off no archive is tried even with a name free again, and
  // each trim is noted.
  ASSERT_EQ(::unlink((dir_ / (stem + ".log")).c_str()), 0);
  clock_.Advance(seconds(30));
  writer.Write(std::string(399, 'y') + "\n");
  EXPECT_FALSE(Names().contains(stem + ".log"));
  EXPECT_EQ(writer.ContinuityEpoch(), 2u);
  const std::string held_back =
      "--- applog: desktop.log passed its limit within a minute of a failed archive; trimmed it in place to its "
      "last 500 bytes ---\n";
  EXPECT_EQ(Read("desktop.log"), std::string(399, 'y') + "\n" + held_back);

  // After it, the next rotation archives again, into the free name.
  clock_.Advance(seconds(31));
  SetMtime(Active(), At(2024, 3, 5, 7, 8, 9));
  writer.Write(std::string(999, 'z') + "\n");
  EXPECT_EQ(Read(stem + ".log"), std::string(399, 'y') + "\n" + held_back);
  EXPECT_EQ(Read("desktop.log"), std::string(999, 'z') + "\n");
  EXPECT_EQ(writer.ContinuityEpoch(), 2u);
}

TEST_F(WriterTest, ARefusedRenameTrimsTheFileWithANote) {
  // The writer runs as an unprivileged user who owns the file but may not
  // rename in the directory (root could).
  const std::string lines = Line(0, '.') + Line(1, '.') + Line(2, '.');
  const std::string last = std::string(199, 'x') + "\n";  // Takes the file past its limit.
  const std::string refused = "could not be archived (rename " + (dir_ / "desktop.log").native() + " " +
                              (dir_ / "desktop-20240305-070809.log").native() + ": permission denied)";
  const std::string trim_refused =
      "trimming it in place failed too (open " + (dir_ / "desktop.log").native() + ": permission denied) ---\n";
  const struct {
    const char* name;
    mode_t file_mode;
    std::string want;
  } cases[] = {
      {"trimmed", 0600,
       Line(2, '.') + "--- applog: desktop.log " + refused + "; trimmed it in place to its last 500 bytes ---\n" +
           last},
      // Write-only: the trim cannot read the file, which stays past its
      // limit after the write, so the back-off's trim fails and is noted too.
      {"trim refused too", 0200,
       lines + "--- applog: desktop.log " + refused + "; " + trim_refused + last +
           "--- applog: desktop.log passed its limit within a minute of a failed archive; " + trim_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (auto dir = dir_; dir != home_.root().parent_path(); dir = dir.parent_path()) {
      ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    Put("desktop.log", "");
    ASSERT_EQ(::chown(Active().c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid), 0);
    ASSERT_EQ(::chmod(Active().c_str(), c.file_mode), 0);

    auto epoch = testsupport::RunAsUnprivileged([&] {
      auto writer = Writer::New({.dir = dir_, .base = "desktop", .max_bytes = 1000, .clock = &clock_});
      if (!writer.has_value()) return -1;
      writer->Write(lines);
      SetMtime(Active(), At(2024, 3, 5, 7, 8, 9));
      const WriteResult result = writer->WriteWithContinuity(last);
      return result.err.has_value() ? -2 : static_cast<int>(result.epoch);
    });
    ASSERT_TRUE(epoch.has_value()) << epoch.error().Text();
    EXPECT_EQ(*epoch, 1);
    ASSERT_EQ(::chmod(Active().c_str(), 0600), 0);
    EXPECT_EQ(Read("desktop.log"), c.want);
    EXPECT_TRUE(Backups().empty());
  }
}

TEST_F(WriterTest, ARotationKeepsAtMostTheCountOfBackupsOfItsBase) {
  // Each backup is tiny: the byte budget and the age limit remove none.
  const Time first = At(2024, 3, 5, 6, 0, 0);
  for (int i = 0; i < kMaxBackupsPerBase; ++i) {
    const Time mod = first + seconds(i);
    Put(fmt::format("desktop-{}.log", internal::StampText(mod)), "old\n", mod);
  }
  Put("sidecar-20240305-050000.log", "other base\n", At(2024, 3, 5, 5, 0, 0));
  Writer writer = Open(100);
  writer.Write(std::string(60, 'a'));
  SetMtime(Active(), At(2024, 3, 5, 7, 8, 9));
  writer.Write(std::string(60, 'b'));
  writer.WaitSweepIdleForTest();

  const auto backups = Backups();
  EXPECT_EQ(backups.size(), static_cast<std::size_t>(kMaxBackupsPerBase));
  EXPECT_FALSE(backups.contains("desktop-20240305-060000.log"));  // the oldest
  EXPECT_TRUE(backups.contains("desktop-20240305-060001.log"));
  EXPECT_EQ(Read("desktop-20240305-070809.log"), std::string(60, 'a'));
  EXPECT_TRUE(Names().contains("sidecar-20240305-050000.log"));
}

TEST_F(WriterTest, TenThreadsAmongAThousandForeignFilesLoseNoLine) {
  // Other logs and foreign files crowd the directory; none may cost a backup
  // name, so every rotation archives and no line is trimmed away.
  for (int i = 0; i < 1000; ++i) Put(fmt::format("foreign-{:04}.txt", i), "not a log\n");
  constexpr int kThreads = 10;
  constexpr int kLinesEach = 300;
  {
    auto opened = Writer::New({.dir = dir_, .base = "desktop", .max_bytes = 256});
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    Writer writer = std::move(*opened);
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&writer, t] {
          for (int i = 0; i < kLinesEach; ++i) writer.Write(fmt::format("line {:02}-{:04} ..........\n", t, i));
        });
      }
    }
    EXPECT_EQ(writer.ContinuityEpoch(), 0u);
    writer.WaitSweepIdleForTest();
  }

  std::map<std::string, int> seen;
  int backups = 0;
  for (const std::string& name : Names()) {
    if (name != "desktop.log" && !name.starts_with("desktop-")) continue;
    backups += name.starts_with("desktop-") ? 1 : 0;
    std::istringstream content(Read(name));
    for (std::string line; std::getline(content, line);) ++seen[line];
  }
  EXPECT_GT(backups, 100);
  int wrong = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string line = fmt::format("line {:02}-{:04} ..........", t, i);
      const auto it = seen.find(line);
      const int count = it == seen.end() ? 0 : it->second;
      if (count != 1 && ++wrong <= 5) ADD_FAILURE() << line << " found " << count << " times";
      if (it != seen.end()) seen.erase(it);
    }
  }
  EXPECT_EQ(wrong, 0);
  // Nothing else, such as a trim marker, was written.
  for (const auto& [line, count] : seen) ADD_FAILURE() << "unexpected line: " << line;
}

TEST_F(WriterTest, ARotationSweepsTheDirectoryInTheBackground) {
  Writer writer = Open(100);
  // Put there after New's own sweep: only the rotation's sweep can remove them.
  Put("sidecar-20240101-000000.log", "old\n", At(2024, 1, 1, 0, 0, 0));
  Put("desktop-20240304-000000.log", "recent\n", At(2024, 3, 4, 0, 0, 0));
  writer.Write(std::string(60, 'a'));
  SetMtime(Active(), At(2024, 3, 5, 7, 8, 9));
  writer.Write(std::string(60, 'b'));
  writer.WaitSweepIdleForTest();
  EXPECT_EQ(Names(), (std::set<std::string>{"desktop.log", "desktop-20240305-070809.log",
                                            "desktop-20240304-000000.log"}));
}

TEST_F(WriterTest, AFailedReopenIsRetriedByTheNextWrite) {
  Writer writer = Open(1000);
  writer.Write("before\n");
  // The directory is gone and a file stands in its place: nothing can open.
  fs::remove_all(dir_);
  { std::ofstream(dir_) << "in the way"; }
  clock_.Advance(std::chrono::hours(24));
  const WriteResult lost = writer.WriteWithContinuity("lost\n");
  ASSERT_TRUE(lost.err.has_value());
  EXPECT_TRUE(errors::Is(*lost.err, ErrClosedPipe)) << lost.err->Text();
  EXPECT_EQ(writer.Write("also lost\n"), 10u);  // Never an error for plain writes.

  fs::remove(dir_);
  const WriteResult back = writer.WriteWithContinuity("after\n");
  EXPECT_FALSE(back.err.has_value());
  EXPECT_EQ(Read("desktop.log"), "after\n");
}

TEST_F(WriterTest, AfterCloseWriteStillReportsSuccess) {
  Writer writer = Open(100);
  writer.Write("kept\n");
  writer.Close();
  writer.Close();
  EXPECT_EQ(writer.Write("dropped\n"), 8u);
  const WriteResult result = writer.WriteWithContinuity("dropped\n");
  ASSERT_TRUE(result.err.has_value());
  EXPECT_TRUE(errors::Is(*result.err, errors::ErrClosed));
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(Read("desktop.log"), "kept\n");
  EXPECT_TRUE(writer.Sync().has_value());
}

TEST_F(WriterTest, AnUnwritableFileIsMovedAsideAndANewOneStarted) {
  // The writer runs as an unprivileged user who may replace, but not write,
  // the file (root could write it anyway).
  Put("desktop.log", "not ours\n", At(2024, 3, 5, 6, 0, 0));
  for (auto dir = dir_; dir != home_.root().parent_path(); dir = dir.parent_path()) {
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(Active().c_str(), 0444), 0);
  clock_.SetNow(At(2024, 3, 5, 6, 30, 0));

  auto code = testsupport::RunAsUnprivileged([&] {
    auto writer = Writer::New({.dir = dir_, .base = "desktop", .max_bytes = 1000, .clock = &clock_});
    if (!writer.has_value()) return 1;
    return writer->WriteWithContinuity("fresh\n").err.has_value() ? 2 : 0;
  });
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  ASSERT_EQ(*code, 0);
  EXPECT_EQ(Read("desktop-20240305-060000.log"), "not ours\n");
  EXPECT_EQ(Read("desktop.log"),
            "--- applog: desktop.log was not writable; moved it aside to desktop-20240305-060000.log ---\nfresh\n");
}

}  // namespace
}  // namespace zolt::logbudget
