#include "backend/adapters/cliinstall/opjournal/journal.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opjournal/journal_testing.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"
#include "backend/adapters/cliinstall/opjournal/test_seams.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/adapters/cliinstall/oplocks/locks.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opjournal {
namespace {

using namespace testing;
using testsupport::TempHome;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<uint64_t> Seqs(const fs::path& path) {
  std::vector<uint64_t> seqs;
  auto records = ReadOperationJournal(path);
  EXPECT_TRUE(records) << records.error().Text();
  if (!records) return seqs;
  for (const auto& record : *records) seqs.push_back(record.snapshot.seq);
  return seqs;
}

TEST(OperationJournal, OpenCreatesPrivateLayoutAndAppendsDurableLines) {
  TempHome home;
  const fs::path root = home.agent_home() / "nested" / "managed-cli-operations";
  auto journal = OpenOperationJournal(root, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(journal) << journal.error().Text();
  EXPECT_EQ(journal->path(), root / "operations" / "0123456789abcdef0123456789abcdef.jsonl");
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(root / "operations"), 0700u);
  EXPECT_EQ(ModeOf(journal->path()), 0600u);
  EXPECT_EQ(ReadBytes(journal->path()), "");

  ASSERT_TRUE(journal->Append(kKeyHash, Snap("0123456789abcdef0123456789abcdef", 1, "RUNNING")));
  ASSERT_TRUE(journal->Append(kKeyHash, Snap("0123456789abcdef0123456789abcdef", 2, "DONE")));
  EXPECT_EQ(ReadBytes(journal->path()), Line(Snap("0123456789abcdef0123456789abcdef", 1, "RUNNING")) +
                                            Line(Snap("0123456789abcdef0123456789abcdef", 2, "DONE")));
  EXPECT_TRUE(fs::exists(journal->path().string() + ".lock"));
  ASSERT_TRUE(journal->Close());
  EXPECT_TRUE(journal->Close()) << "closing twice is fine";

  // Reopening by path appends after what is there.
  auto again = OpenOperationJournalPath(journal->path());
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(again->Append(kKeyHash, Snap("0123456789abcdef0123456789abcdef", 3, "DONE")));
  EXPECT_EQ(Seqs(journal->path()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(OperationJournal, OpenRefusesBadRootsAndLinkedJournals) {
  TempHome home;
  const fs::path dir = home.agent_home();
  const fs::path file_root = home.Write("file-root", "x");
  fs::create_directories(dir / "real-root");
  fs::create_directory_symlink(dir / "real-root", dir / "link-root");

  auto empty = OpenOperationJournal("", "id");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "operation journal root required");
  for (const fs::path& root : {file_root, dir / "link-root"}) {
    SCOPED_TRACE(root.string());
    auto got = OpenOperationJournal(root, "id");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "operation journal root is not a directory");
  }
  EXPECT_FALSE(fs::exists(dir / "real-root" / "operations")) << "nothing created through the link";

  const fs::path target = home.Write("elsewhere.jsonl", "");
  fs::create_directories(dir / "root" / "operations");
  fs::create_symlink(target, dir / "root" / "operations" / "linked.jsonl");
  auto linked = OpenOperationJournal(dir / "root", "linked");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), oplocks::ErrNotRegularNoFollow)) << linked.error().Text();
}

TEST(OperationJournal, AppendAgainstDurableTail) {
  const struct {
    const char* name;
    std::vector<OperationSnapshot> existing;
    std::string extra_tail;  // Raw bytes after the records.
    std::string key_hash;
    OperationSnapshot snapshot;
    std::string want_error;
    bool want_final;
    uint64_t want_seq;
    std::vector<uint64_t> want_seqs;
  } cases[] = {
      {"older snapshot is raised above the tail", {Snap("op", 7, "RUNNING")}, "", kKeyHash,
       Snap("op", 3, "INTERRUPTED"), "", false, 8, {7, 8}},
      {"newer snapshot keeps its seq", {Snap("op", 7, "RUNNING")}, "", kKeyHash, Snap("op", 9, "INTERRUPTED"),
       "", false, 9, {7, 9}},
      {"final tail wins", {Snap("op", 4, "CANCELLED")}, "", kKeyHash, Snap("op", 5, "INTERRUPTED"), "", true,
       4, {4}},
      {"empty journal takes the snapshot unchanged", {}, "", kKeyHash, Snap("op", 3, "RUNNING"), "", false, 3,
       {3}},
      {"another key's tail", {Snap("op", 2, "RUNNING")}, "", kOtherKeyHash, Snap("op", 3, "INTERRUPTED"),
       "operation journal key mismatch", false, 0, {2}},
      {"torn tail is cut first", {Snap("op", 1, "RUNNING"), Snap("op", 2, "RUNNING")}, R"({"schema":2,"key_ha)",
       kKeyHash, Snap("op", 2, "INTERRUPTED"), "", false, 3, {1, 2, 3}},
      {"unterminated tail gets its line feed first", {Snap("op", 1, "RUNNING")}, "<strip-lf>", kKeyHash,
       Snap("op", 1, "INTERRUPTED"), "", false, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = OperationJournalPath(home.agent_home(), "op");
    std::string bytes = Lines(c.existing);
    if (c.extra_tail == "<strip-lf>") {
      bytes.pop_back();
    } else {
      bytes += c.extra_tail;
    }
    WriteBytes(path, bytes);
    auto journal = OpenOperationJournalPath(path);
    ASSERT_TRUE(journal) << journal.error().Text();
    auto tail = journal->AppendAgainstDurableTail(c.key_hash, c.snapshot);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(tail);
      EXPECT_EQ(tail.error().Text(), c.want_error);
    } else {
      ASSERT_TRUE(tail) << tail.error().Text();
      EXPECT_EQ(tail->already_final, c.want_final);
      EXPECT_EQ(tail->snapshot.seq, c.want_seq);
      EXPECT_EQ(tail->snapshot.state, c.want_final ? c.existing.back().state : c.snapshot.state);
    }
    EXPECT_EQ(Seqs(path), c.want_seqs);
    EXPECT_TRUE(ReadBytes(path).ends_with("\n"));
  }
}

TEST(OperationJournal, AppendTerminalAmendment) {
  OperationSnapshot reconciled = Snap("op", 2, "INTERRUPTED");
  reconciled.reconciled = true;
  const struct {
    const char* name;
    std::vector<OperationSnapshot> existing;
    std::string key_hash;
    OperationSnapshot snapshot;
    std::string want_error;
    uint64_t want_seq;
  } cases[] = {
      {"after the same final state", {Snap("op", 1, "RUNNING"), Snap("op", 5, "INTERRUPTED")}, kKeyHash,
       reconciled, "", 6},
      {"after another final state", {Snap("op", 5, "DONE")}, kKeyHash, Snap("op", 6, "FAILED"),
       "operation reconciliation tail mismatch", 0},
      {"after a running record", {Snap("op", 5, "RUNNING")}, kKeyHash, Snap("op", 6, "RUNNING"),
       "operation reconciliation tail mismatch", 0},
      {"another operation's journal", {Snap("other", 5, "INTERRUPTED")}, kKeyHash, reconciled,
       "operation reconciliation tail mismatch", 0},
      {"another key", {Snap("op", 5, "INTERRUPTED")}, kOtherKeyHash, reconciled,
       "operation reconciliation tail mismatch", 0},
      {"empty journal", {}, kKeyHash, reconciled, "operation journal is empty", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = OperationJournalPath(home.agent_home(), "op");
    const std::string bytes = Lines(c.existing);
    WriteBytes(path, bytes);
    auto journal = OpenOperationJournalPath(path);
    ASSERT_TRUE(journal);
    auto written = journal->AppendTerminalAmendment(c.key_hash, c.snapshot);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().Text(), c.want_error);
      EXPECT_EQ(ReadBytes(path), bytes) << "nothing appended";
      continue;
    }
    ASSERT_TRUE(written) << written.error().Text();
    EXPECT_EQ(written->seq, c.want_seq);
    const auto records = ReadOperationJournal(path).value();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().snapshot, *written);
    EXPECT_TRUE(records.back().snapshot.reconciled);
  }
}

TEST(OperationJournal, FailedWriteLeavesTheFileAsItWas) {
  TempHome home;
  auto journal = OpenOperationJournal(home.agent_home(), "op");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->Append(kKeyHash, Snap("op", 1, "RUNNING")));
  const std::string before = ReadBytes(journal->path());

  const Error disk_full("no space left on device");
  AppendFaultForTest fault([&](std::string_view path, const OperationSnapshot& snapshot) -> std::optional<Error> {
    if (path == journal->path().string() && opsnapshot::IsFinalState(snapshot.state)) return disk_full;
    return std::nullopt;
  });
  auto failed = journal->Append(kKeyHash, Snap("op", 2, "DONE"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), disk_full));
  EXPECT_EQ(failed.error().Text(), "write " + journal->path().string() + ": no space left on device");
  EXPECT_EQ(ReadBytes(journal->path()), before);

  // Other records still go through, and the lock was released.
  ASSERT_TRUE(journal->Append(kKeyHash, Snap("op", 2, "RUNNING")));
  EXPECT_EQ(Seqs(journal->path()), (std::vector<uint64_t>{1, 2}));
}

TEST(OperationJournal, KillPointFollowsEveryDurableRecord) {
  TempHome home;
  auto journal = OpenOperationJournal(home.agent_home(), "op");
  ASSERT_TRUE(journal);
  std::vector<std::string> seen;
  KillPointHookForTest hook([&](std::string_view point, std::string_view detail) {
    if (point != kKillPointRecordDurable) return;
    // The record is on disk by the time the point is reached.
    const auto records = ReadOperationJournal(journal->path()).value();
    seen.push_back(std::string(detail) + " records=" + std::to_string(records.size()));
  });
  ASSERT_TRUE(journal->Append(kKeyHash, Snap("op", 1, "RUNNING")));
  ASSERT_TRUE(journal->AppendAgainstDurableTail(kKeyHash, Snap("op", 1, "INTERRUPTED")));
  const std::string path = journal->path().string();
  EXPECT_EQ(seen, (std::vector<std::string>{"1 RUNNING " + path + " records=1",
                                            "2 INTERRUPTED " + path + " records=2"}));
}

TEST(OperationJournal, RemoveTakesTheLockFilesWithIt) {
  TempHome home;
  auto journal = OpenOperationJournal(home.agent_home(), "op");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->Append(kKeyHash, Snap("op", 1, "DONE")));
  auto owner = oplocks::AcquireOperationOwnerLock(ctx::Context::Background(), journal->path());
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->Close());
  ASSERT_TRUE(journal->Close());
  const std::string path = journal->path().string();
  ASSERT_TRUE(fs::exists(path + ".lock"));
  ASSERT_TRUE(fs::exists(path + ".owner.lock"));

  ASSERT_TRUE(RemoveOperationJournal(journal->path()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));
  EXPECT_FALSE(fs::exists(path + ".owner.lock"));
  EXPECT_EQ(fs::directory_iterator(journal->path().parent_path()), fs::directory_iterator())
      << "nothing of the operation is left";

  // Removed by someone else already: reported, and the lock files the removal
  // took do not stay either.
  auto again = RemoveOperationJournal(journal->path());
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errors::ErrNotExist));
  EXPECT_FALSE(fs::exists(path + ".lock"));
  EXPECT_FALSE(fs::exists(path + ".owner.lock"));
}

// Two busy writers polling one lock may each wait long on a loaded machine;
// what is tested is that they never interleave, not how long they wait.
const oplocks::LockWaits kPatientWaits{.journal_lock = std::chrono::seconds(120)};

// Appends args[1] records against the durable tail of journal args[0],
// announcing "ready" first and "done" at the end.
ZOLT_CHILD_ROUTINE(AppendAgainstTail) {
  oplocks::LockWaitsForTest patient(kPatientWaits);
  auto journal = OpenOperationJournalPath(args.at(0));
  if (!journal) return 1;
  testsupport::AnnounceForTest("ready");
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    auto tail = journal->AppendAgainstDurableTail(kKeyHash, Snap("op", 1, "RUNNING"));
    if (!tail) {
      std::fprintf(stderr, "child append: %s\n", tail.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}

TEST(OperationJournal, WritersInTwoProcessesNeverInterleave) {
  TempHome home;
  oplocks::LockWaitsForTest patient(kPatientWaits);
  const fs::path path = OperationJournalPath(home.agent_home(), "op");
  WriteBytes(path, "");
  constexpr int kEach = 40;
  auto child = testsupport::SpawnChildRoutine("AppendAgainstTail", {path.string(), std::to_string(kEach)});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("ready"));
  auto journal = OpenOperationJournalPath(path);
  ASSERT_TRUE(journal);
  for (int i = 0; i < kEach; ++i) {
    auto tail = journal->AppendAgainstDurableTail(kKeyHash, Snap("op", 1, "RUNNING"));
    ASSERT_TRUE(tail) << tail.error().Text();
  }
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->Text();

  // Every record whole, every seq one above the one before.
  std::vector<uint64_t> want;
  for (uint64_t seq = 1; seq <= 2 * kEach; ++seq) want.push_back(seq);
  EXPECT_EQ(Seqs(path), want);
}

// Opens journal args[0] and appends RUNNING records forever; blocks at the
// args[1]-th durable record so the parent can kill it there.
ZOLT_CHILD_ROUTINE(AppendUntilKilled) {
  const int stop_at = std::stoi(args.at(1));
  int durable = 0;
  KillPointHookForTest hook([&](std::string_view point, std::string_view) {
    if (point == kKillPointRecordDurable && ++durable == stop_at) {
      testsupport::AnnounceForTest("durable");
      testsupport::BlockUntilKilled();
    }
  });
  auto owner = oplocks::AcquireOperationOwnerLock(ctx::Context::Background(), args.at(0));
  auto journal = OpenOperationJournalPath(args.at(0));
  if (!owner || !journal) return 1;
  for (uint64_t seq = 1;; ++seq) {
    if (!journal->Append(kKeyHash, Snap("0123456789abcdef0123456789abcdef", seq, "RUNNING"))) return 1;
  }
}

TEST(OperationJournal, RecordDurableAtTheKillSurvivesIt) {
  TempHome home;
  const fs::path root = home.agent_home() / "root";
  const fs::path path = OperationJournalPath(root, "0123456789abcdef0123456789abcdef");
  WriteBytes(path, "");
  auto child = testsupport::SpawnChildRoutine("AppendUntilKilled", {path.string(), "3"});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("durable"));
  ASSERT_TRUE(child->Kill());
  ASSERT_TRUE(child->Wait());

  auto recovery = RecoverOperationJournals(root);
  ASSERT_TRUE(recovery) << recovery.error().Text();
  ASSERT_EQ(recovery->records.size(), 1u);
  EXPECT_EQ(recovery->records[0].snapshot.seq, 3u);
  EXPECT_EQ(recovery->records[0].snapshot.state, "RUNNING");
  EXPECT_EQ(recovery->records[0].journal_path, path.string());
  // The dead owner's locks are free, so recovery holds them now.
  EXPECT_TRUE(recovery->owner_locks.contains("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(recovery->key_locks.contains(kKeyHash));
}

}  // namespace
}  // namespace zolt::cliinstall::opjournal
