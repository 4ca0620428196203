#include "backend/adapters/cliinstall/opjournal/recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opjournal/journal_testing.h"
#include "backend/adapters/cliinstall/opjournal/test_seams.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/adapters/cliinstall/oplocks/locks.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opjournal {
namespace {

using namespace testing;
using testsupport::TempHome;

const std::string kID = "0123456789abcdef0123456789abcdef";

fs::path Operations(const TempHome& home) { return home.agent_home() / "root" / "operations"; }
fs::path Root(const TempHome& home) { return home.agent_home() / "root"; }

// True when a short try can take the lock file now (and releases it again).
bool LockIsFree(const fs::path& lock_path) {
  auto lock = oplocks::TryOperationLock(ctx::Context::Background(), lock_path);
  if (!lock) return false;
  return lock->Close().has_value();
}

TEST(JournalScan, ClassifiesTheTail) {
  const std::string one = Line(Snap(kID, 1, "RUNNING"));
  const std::string two = Line(Snap(kID, 2, "RUNNING"));
  const std::string torn = R"({"schema":2,"key_hash":"5e1f)";
  const struct {
    const char* name;
    std::string bytes;
    JournalTailRepair want_repair;
    int64_t want_valid;
    std::size_t want_records;
  } cases[] = {
      {"clean", one + two, JournalTailRepair::kNone, static_cast<int64_t>((one + two).size()), 2},
      {"torn last line", one + two + torn, JournalTailRepair::kTruncate, static_cast<int64_t>((one + two).size()),
       2},
      {"whole last record without line feed", one + two.substr(0, two.size() - 1), JournalTailRepair::kAddLineFeed,
       static_cast<int64_t>((one + two).size() - 1), 2},
      {"empty", "", JournalTailRepair::kNone, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.agent_home() / "j.jsonl";
    WriteBytes(path, c.bytes);
    auto file = sys::Open(path, O_RDONLY);
    ASSERT_TRUE(file);
    auto state = ScanOperationJournal(*file);
    ASSERT_TRUE(state) << state.error().Text();
    EXPECT_EQ(state->tail_repair, c.want_repair);
    EXPECT_EQ(state->raw_bytes, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(state->valid_bytes, c.want_valid);
    EXPECT_EQ(state->records.size(), c.want_records);

    // Reading without repair never writes.
    auto read = ReadOperationJournal(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), c.want_records);
    EXPECT_EQ(ReadBytes(path), c.bytes);
  }
}

TEST(JournalScan, RepairCutsOrTerminatesTheTail) {
  const std::string one = Line(Snap(kID, 1, "RUNNING"));
  const std::string two = Line(Snap(kID, 2, "RUNNING"));
  TempHome home;
  const fs::path path = home.agent_home() / "j.jsonl";

  WriteBytes(path, one + two + R"({"schema":2,"snap)");
  auto repaired = ReadAndRepairOperationJournal(path);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(repaired->records.size(), 2u);
  EXPECT_EQ(ReadBytes(path), one + two);

  WriteBytes(path, one + two.substr(0, two.size() - 1));
  repaired = ReadAndRepairOperationJournal(path);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(repaired->records.size(), 2u);
  EXPECT_EQ(ReadBytes(path), one + two);

  WriteBytes(path, R"({"schema":2,"snap)");
  repaired = ReadAndRepairOperationJournal(path);
  ASSERT_FALSE(repaired);
  EXPECT_TRUE(errors::Is(repaired.error(), ErrOperationJournalCorrupt));

  // A file that grew between the scan and the repair is left alone.
  WriteBytes(path, one + "{");
  auto rw = sys::Open(path, O_RDWR);
  ASSERT_TRUE(rw);
  auto state = ScanOperationJournal(*rw);
  ASSERT_TRUE(state);
  WriteBytes(path, one + "{\"more");
  auto changed = RepairOperationJournalTail(*rw, state->raw_bytes, state->valid_bytes, state->tail_repair);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(errors::Is(changed.error(), oplocks::ErrFileChangedWhileOpening));
  EXPECT_EQ(ReadBytes(path), one + "{\"more");
}

TEST(JournalRecovery, DamagedJournalsAreRepairedOrQuarantined) {
  const std::string one = Line(Snap(kID, 1, "RUNNING"));
  const std::string two = Line(Snap(kID, 2, "RUNNING"));
  const std::string crlf = one.substr(0, one.size() - 1) + "\r\n" + two.substr(0, two.size() - 1) + "\r\n";
  std::string flipped = two;
  flipped[flipped.find("RUNNING")] = 'r';
  std::string upper = two;
  for (std::size_t i = upper.find(R"("checksum":")") + 12; i < upper.size() - 3; ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  const std::string v3 = [&] {
    std::string line = two;
    line.replace(line.find(R"("schema":2)"), 10, R"("schema":3)");
    return line;
  }();
  OperationSnapshot long_id = Snap(std::string(129, 'a'), 1, "RUNNING");
  OperationSnapshot dotted_id = Snap("op.1", 1, "RUNNING");
  OperationSnapshot id_128 = Snap(std::string(128, 'a'), 1, "DONE");
  const std::string oversized = R"({"schema":2,"key_hash":")" + kKeyHash + R"(","snapshot":{"version":")" +
                                std::string(kMaxJournalLineBytes, 'v') + "\"}}\n";

  const struct {
    const char* name;
    std::string bytes;
    bool quarantined;
    std::string bytes_after;  // When kept in place.
    uint64_t last_seq;
  } cases[] = {
      {"clean", one + two, false, one + two, 2},
      {"truncated last line", one + two + two.substr(0, 40), false, one + two, 2},
      {"missing final line feed", one + two.substr(0, two.size() - 1), false, one + two, 2},
      {"CRLF line ends", crlf, false, crlf, 2},
      {"seq 1, 5, 9", Line(Snap(kID, 1, "RUNNING")) + Line(Snap(kID, 5, "RUNNING")) + Line(Snap(kID, 9, "DONE")),
       false, "", 9},
      {"operation id of 128 characters", Line(id_128), false, Line(id_128), 1},
      {"one flipped byte", one + flipped, true, "", 0},
      {"one flipped byte before the last line", flipped + Line(Snap(kID, 3, "RUNNING")), true, "", 0},
      {"upper-case checksum", one + upper, true, "", 0},
      {"repeated seq", Line(Snap(kID, 3, "RUNNING")) + Line(Snap(kID, 3, "RUNNING")), true, "", 0},
      {"falling seq", Line(Snap(kID, 3, "RUNNING")) + Line(Snap(kID, 2, "RUNNING")), true, "", 0},
      {"zero seq", Line(Snap(kID, 0, "RUNNING")), true, "", 0},
      {"garbage line", one + "not json at all\n" + two, true, "", 0},
      {"unknown schema", one + v3, true, "", 0},
      {"only a torn line", two.substr(0, 30), true, "", 0},
      {"well-formed last line with a bad checksum and no line feed", one + upper.substr(0, upper.size() - 1),
       true, "", 0},
      {"line over the limit", one + oversized, true, "", 0},
      {"operation id of 129 characters", Line(long_id), true, "", 0},
      {"operation id with a dot", Line(dotted_id), true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string name = kID + ".jsonl";
    const fs::path path = Operations(home) / name;
    WriteBytes(path, c.bytes);

    auto recovery = RecoverOperationJournals(Root(home));
    ASSERT_TRUE(recovery) << recovery.error().Text();
    if (c.quarantined) {
      EXPECT_EQ(recovery->quarantined, std::vector<std::string>{"quarantined:" + name});
      EXPECT_TRUE(recovery->records.empty());
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(ReadBytes(Operations(home) / "quarantine" / (name + ".corrupt")), c.bytes);
      EXPECT_FALSE(fs::exists(path.string() + ".lock")) << "lock files go with the journal";
      EXPECT_FALSE(fs::exists(path.string() + ".owner.lock"));
      EXPECT_TRUE(LockIsFree(path.string() + ".owner.lock"));
      continue;
    }
    EXPECT_TRUE(recovery->quarantined.empty());
    ASSERT_EQ(recovery->records.size(), 1u);
    EXPECT_EQ(recovery->records[0].snapshot.seq, c.last_seq);
    if (!c.bytes_after.empty()) {
      EXPECT_EQ(ReadBytes(path), c.bytes_after);
    }
  }
}

TEST(JournalRecovery, RunningOperationsKeepTheirLocks) {
  TempHome home;
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string c = "cccccccccccccccccccccccccccccccc";
  const std::string d = "dddddddddddddddddddddddddddddddd";
  // Two unfinished operations of one key, one of another key, one finished.
  WriteBytes(Operations(home) / (a + ".jsonl"), Line(Snap(a, 1, "RUNNING")));
  WriteBytes(Operations(home) / (b + ".jsonl"), Line(Snap(b, 1, "RUNNING")) + Line(Snap(b, 2, "COMMITTING")));
  WriteBytes(Operations(home) / (c + ".jsonl"), Line(Snap(c, 1, "RUNNING"), kOtherKeyHash));
  WriteBytes(Operations(home) / (d + ".jsonl"), Line(Snap(d, 1, "RUNNING")) + Line(Snap(d, 2, "DONE")));
  // Names recovery passes over.
  WriteBytes(Operations(home) / "x.json", "garbage");
  fs::create_directories(Operations(home) / "y.jsonl");
  WriteBytes(Operations(home) / "empty.jsonl", "");

  auto recovery = RecoverOperationJournals(Root(home));
  ASSERT_TRUE(recovery) << recovery.error().Text();
  std::vector<std::string> ids;
  for (const auto& record : recovery->records) ids.push_back(record.snapshot.operation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(recovery->records[1].snapshot.state, "COMMITTING");
  EXPECT_EQ(recovery->records[1].journal_path, (Operations(home) / (b + ".jsonl")).string());
  EXPECT_TRUE(recovery->quarantined.empty());
  EXPECT_EQ(recovery->owner_locks.size(), 3u);
  EXPECT_FALSE(recovery->owner_locks.contains(d));
  EXPECT_EQ(recovery->key_locks.size(), 2u);
  EXPECT_FALSE(fs::exists(Operations(home) / "empty.jsonl")) << "an empty journal no one owns is removed";
  EXPECT_EQ(ReadBytes(Operations(home) / "x.json"), "garbage");

  const fs::path key_lock = Root(home) / "operation-owners" / (kKeyHash + ".lock");
  const fs::path owner_a = Operations(home) / (a + ".jsonl.owner.lock");
  EXPECT_FALSE(LockIsFree(key_lock));
  EXPECT_FALSE(LockIsFree(owner_a));
  EXPECT_TRUE(LockIsFree(Operations(home) / (d + ".jsonl.owner.lock")));

  CloseJournalRecoveryLocks(*recovery);
  EXPECT_TRUE(recovery->owner_locks.empty());
  EXPECT_TRUE(LockIsFree(key_lock));
  EXPECT_TRUE(LockIsFree(owner_a));
}

TEST(JournalRecovery, MissingOperationsDirectoryIsEmpty) {
  TempHome home;
  auto recovery = RecoverOperationJournals(home.agent_home() / "nothing-here");
  ASSERT_TRUE(recovery) << recovery.error().Text();
  EXPECT_TRUE(recovery->records.empty());
  EXPECT_FALSE(fs::exists(home.agent_home() / "nothing-here"));
}

TEST(JournalRecovery, DuplicateOperationIDQuarantinesTheLaterNamedCopy) {
  TempHome home;
  const std::string first = Line(Snap(kID, 1, "RUNNING"));
  const std::string copy = Line(Snap(kID, 1, "RUNNING")) + Line(Snap(kID, 2, "RUNNING"));
  WriteBytes(Operations(home) / "1.jsonl", first);
  WriteBytes(Operations(home) / "2.jsonl", copy);
  WriteBytes(Operations(home) / "3.jsonl", Line(Snap("other", 1, "DONE")));
  WriteBytes(Operations(home) / "2.jsonl.lock", "");
  WriteBytes(Operations(home) / "2.jsonl.owner.lock", "");

  auto recovery = RecoverOperationJournals(Root(home));
  ASSERT_TRUE(recovery) << recovery.error().Text();
  EXPECT_EQ(recovery->quarantined, std::vector<std::string>{"quarantined:2.jsonl"});
  ASSERT_EQ(recovery->records.size(), 2u);
  EXPECT_EQ(recovery->records[0].journal_path, (Operations(home) / "1.jsonl").string());
  EXPECT_EQ(recovery->records[0].snapshot.seq, 1u);
  EXPECT_EQ(recovery->records[1].snapshot.operation_id, "other");
  EXPECT_TRUE(recovery->owner_locks.contains(kID)) << "the earlier-named journal stands for the operation";
  EXPECT_EQ(ReadBytes(Operations(home) / "1.jsonl"), first);
  // The copy's records are all there, in the quarantine.
  EXPECT_FALSE(fs::exists(Operations(home) / "2.jsonl"));
  EXPECT_EQ(ReadBytes(Operations(home) / "quarantine" / "2.jsonl.corrupt"), copy);
  EXPECT_FALSE(fs::exists(Operations(home) / "2.jsonl.lock"));
  EXPECT_FALSE(fs::exists(Operations(home) / "2.jsonl.owner.lock"));
  CloseJournalRecoveryLocks(*recovery);

  // The next walk finds one journal of the operation only.
  auto again = RecoverOperationJournals(Root(home));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->quarantined.empty());
  EXPECT_EQ(again->records.size(), 2u);
}

TEST(JournalRecovery, EmptyJournalNoOneOwnsIsRemovedWithItsLockFiles) {
  const struct {
    const char* name;
    std::vector<std::string> lock_files;  // Left by the start that died.
  } cases[] = {
      {"created only", {}},
      {"with its owner lock file", {".owner.lock"}},
      {"with both lock files", {".lock", ".owner.lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path empty = Operations(home) / (kID + ".jsonl");
    WriteBytes(empty, "");
    for (const std::string& suffix : c.lock_files) WriteBytes(empty.string() + suffix, "");
    const std::string finished = Line(Snap("finished", 1, "DONE"));
    WriteBytes(Operations(home) / "finished.jsonl", finished);

    auto recovery = RecoverOperationJournals(Root(home));
    ASSERT_TRUE(recovery) << recovery.error().Text();
    ASSERT_EQ(recovery->records.size(), 1u);
    EXPECT_EQ(recovery->records[0].snapshot.operation_id, "finished");
    EXPECT_TRUE(recovery->quarantined.empty());
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(empty.string() + ".lock"));
    EXPECT_FALSE(fs::exists(empty.string() + ".owner.lock"));
    EXPECT_EQ(ReadBytes(Operations(home) / "finished.jsonl"), finished);
  }
}

TEST(JournalRecovery, JournalPrunedAfterTheListingIsPassedOver) {
  TempHome home;
  // Names in walk order: the torn tail of the first is repaired while the
  // second, listed already, is pruned by someone else.
  const fs::path first = Operations(home) / "a.jsonl";
  const fs::path pruned = Operations(home) / "b.jsonl";
  const fs::path last = Operations(home) / "c.jsonl";
  WriteBytes(first, Line(Snap("a", 1, "DONE")) + R"({"schema":2,"key)");
  WriteBytes(pruned, Line(Snap("b", 1, "DONE")));
  WriteBytes(last, Line(Snap("c", 1, "DONE")));
  std::optional<Result<void>> removed;
  {
    KillPointHookForTest prune([&](std::string_view point, std::string_view) {
      if (point == kKillPointTailRepaired && !removed) removed = RemoveOperationJournal(pruned);
    });
    auto recovery = RecoverOperationJournals(Root(home));
    ASSERT_TRUE(removed.has_value()) << "the tail repair ran";
    ASSERT_TRUE(*removed) << removed->error().Text();
    ASSERT_TRUE(recovery) << recovery.error().Text();
    std::vector<std::string> ids;
    for (const auto& record : recovery->records) ids.push_back(record.snapshot.operation_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(recovery->quarantined.empty());
  }
  EXPECT_FALSE(fs::exists(pruned));
  EXPECT_FALSE(fs::exists(pruned.string() + ".lock")) << "not made again by the walk";
  EXPECT_FALSE(fs::exists(pruned.string() + ".owner.lock"));
}

// Holds the owner lock of journal args[0] until killed.
ZOLT_CHILD_ROUTINE(HoldJournalOwner) {
  auto owner = oplocks::AcquireOperationOwnerLock(ctx::Context::Background(), args.at(0));
  if (!owner) return 1;
  testsupport::AnnounceForTest("owning");
  testsupport::BlockUntilKilled();
}

TEST(JournalRecovery, RemovalWaitsForTheOwnerLockAWalkHolds) {
  TempHome home;
  const fs::path journal = Operations(home) / (kID + ".jsonl");
  const std::string bytes = Line(Snap(kID, 1, "DONE"));
  WriteBytes(journal, bytes);
  auto walker = testsupport::SpawnChildRoutine("HoldJournalOwner", {journal.string()});
  ASSERT_TRUE(walker) << walker.error().Text();
  ASSERT_TRUE(walker->WaitAnnouncement("owning"));
  {
    oplocks::LockWaitsForTest short_wait({.journal_lock = std::chrono::milliseconds(100)});
    auto refused = RemoveOperationJournal(journal);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ctx::ErrDeadlineExceeded)) << refused.error().Text();
  }
  EXPECT_EQ(ReadBytes(journal), bytes);
  EXPECT_TRUE(fs::exists(journal.string() + ".owner.lock"));

  ASSERT_TRUE(walker->Kill());
  ASSERT_TRUE(walker->Wait());
  ASSERT_TRUE(RemoveOperationJournal(journal));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(journal.string() + ".owner.lock"));
}

TEST(JournalRecovery, LockFilesWithoutTheirJournalAreRemoved) {
  TempHome home;
  const fs::path kept = Operations(home) / "kept.jsonl";
  const fs::path starting = Operations(home) / "starting.jsonl";
  WriteBytes(kept, Line(Snap("kept", 1, "DONE")));
  for (const char* name : {"kept.jsonl.lock", "kept.jsonl.owner.lock", "both.jsonl.lock", "both.jsonl.owner.lock",
                           "journal-lock-only.jsonl.lock", "owner-lock-only.jsonl.owner.lock", "notes.lock"}) {
    WriteBytes(Operations(home) / name, "");
  }
  // A start holds its owner lock before it creates its journal.
  auto starter = testsupport::SpawnChildRoutine("HoldJournalOwner", {starting.string()});
  ASSERT_TRUE(starter) << starter.error().Text();
  ASSERT_TRUE(starter->WaitAnnouncement("owning"));

  auto recovery = RecoverOperationJournals(Root(home));
  ASSERT_TRUE(recovery) << recovery.error().Text() << " (a held orphan lock refuses nothing)";
  ASSERT_EQ(recovery->records.size(), 1u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(Operations(home))) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept.jsonl", "kept.jsonl.lock", "kept.jsonl.owner.lock", "notes.lock",
                                            "starting.jsonl.owner.lock"}));

  ASSERT_TRUE(starter->Kill());
  ASSERT_TRUE(starter->Wait());
  ASSERT_TRUE(RecoverOperationJournals(Root(home)));
  EXPECT_FALSE(fs::exists(starting.string() + ".owner.lock")) << "its start died before making the journal";
}

TEST(JournalRecovery, LinkedJournalFailsRecovery) {
  TempHome home;
  const fs::path target = home.Write("elsewhere", Line(Snap(kID, 1, "RUNNING")));
  fs::create_directories(Operations(home));
  fs::create_symlink(target, Operations(home) / (kID + ".jsonl"));
  auto recovery = RecoverOperationJournals(Root(home));
  ASSERT_FALSE(recovery);
  EXPECT_TRUE(errors::Is(recovery.error(), oplocks::ErrNotRegularNoFollow)) << recovery.error().Text();
  EXPECT_TRUE(fs::is_symlink(Operations(home) / (kID + ".jsonl")));
}

TEST(JournalRecovery, KeyHashThatCannotNameALockIsCorrupt) {
  TempHome home;
  WriteBytes(Operations(home) / "1.jsonl", Line(Snap(kID, 1, "RUNNING"), "../../outside"));
  auto recovery = RecoverOperationJournals(Root(home));
  ASSERT_TRUE(recovery) << recovery.error().Text();
  EXPECT_EQ(recovery->quarantined, std::vector<std::string>{"quarantined:1.jsonl"});
  EXPECT_FALSE(fs::exists(home.agent_home() / "outside.lock"));
}

TEST(JournalQuarantine, NamesAndCapacity) {
  const std::string corrupt = "garbage\n";
  {
    SCOPED_TRACE("next free number");
    TempHome home;
    WriteBytes(Operations(home) / "quarantine" / "op.jsonl.corrupt", "old");
    WriteBytes(Operations(home) / "quarantine" / "op.jsonl.corrupt.1", "older");
    WriteBytes(Operations(home) / "op.jsonl", corrupt);
    auto recovery = RecoverOperationJournals(Root(home));
    ASSERT_TRUE(recovery) << recovery.error().Text();
    EXPECT_EQ(recovery->quarantined, std::vector<std::string>{"quarantined:op.jsonl"});
    EXPECT_EQ(ReadBytes(Operations(home) / "quarantine" / "op.jsonl.corrupt.2"), corrupt);
    EXPECT_EQ(ReadBytes(Operations(home) / "quarantine" / "op.jsonl.corrupt"), "old");
  }
  {
    SCOPED_TRACE("fifty entries");
    TempHome home;
    for (int i = 0; i < 50; ++i) WriteBytes(Operations(home) / "quarantine" / fmt::format("e{}", i), "");
    WriteBytes(Operations(home) / "op.jsonl", corrupt);
    for (int run = 0; run < 2; ++run) {
      auto recovery = RecoverOperationJournals(Root(home));
      ASSERT_TRUE(recovery) << recovery.error().Text();
      EXPECT_EQ(recovery->quarantined, std::vector<std::string>{"quarantine_skipped:op.jsonl"});
      EXPECT_EQ(ReadBytes(Operations(home) / "op.jsonl"), corrupt) << "left in place, met again";
    }
  }
  {
    SCOPED_TRACE("all ten names taken");
    TempHome home;
    WriteBytes(Operations(home) / "quarantine" / "op.jsonl.corrupt", "");
    for (int i = 1; i <= 9; ++i) {
      WriteBytes(Operations(home) / "quarantine" / fmt::format("op.jsonl.corrupt.{}", i), "");
    }
    WriteBytes(Operations(home) / "op.jsonl", corrupt);
    auto recovery = RecoverOperationJournals(Root(home));
    ASSERT_TRUE(recovery) << recovery.error().Text();
    EXPECT_EQ(recovery->quarantined, std::vector<std::string>{"quarantine_skipped:op.jsonl"});
    auto target = QuarantineTarget(Operations(home), "op.jsonl");
    ASSERT_FALSE(target);
    EXPECT_TRUE(errors::Is(target.error(), ErrOperationJournalQuarantineFull));
  }
  {
    SCOPED_TRACE("quarantine that cannot be made");
    TempHome home;
    WriteBytes(Operations(home) / "quarantine", "a file in the way");
    WriteBytes(Operations(home) / "op.jsonl", corrupt);
    auto recovery = RecoverOperationJournals(Root(home));
    ASSERT_TRUE(recovery) << recovery.error().Text();
    EXPECT_EQ(recovery->quarantined, std::vector<std::string>{"quarantine_failed:op.jsonl"});
    EXPECT_TRUE(fs::exists(Operations(home) / "op.jsonl"));
  }
}

TEST(JournalRecovery, LiveOwnerInAnotherProcessFailsRecoveryUntilKilled) {
  TempHome home;
  const fs::path running = Operations(home) / (kID + ".jsonl");
  WriteBytes(Operations(home) / "0-finished.jsonl", Line(Snap("finished", 1, "DONE"), kOtherKeyHash));
  WriteBytes(running, Line(Snap(kID, 1, "RUNNING")));
  auto child = testsupport::SpawnChildRoutine("HoldJournalOwner", {running.string()});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("owning"));

  auto refused = RecoverOperationJournals(Root(home));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), oplocks::ErrOperationJournalLiveOwner)) << refused.error().Text();
  EXPECT_TRUE(LockIsFree(Operations(home) / "0-finished.jsonl.owner.lock")) << "gathered locks released";

  ASSERT_TRUE(child->Kill());
  ASSERT_TRUE(child->Wait());
  auto recovery = RecoverOperationJournals(Root(home));
  ASSERT_TRUE(recovery) << recovery.error().Text();
  ASSERT_EQ(recovery->records.size(), 2u);
  EXPECT_TRUE(recovery->owner_locks.contains(kID));
}

}  // namespace
}  // namespace zolt::cliinstall::opjournal
