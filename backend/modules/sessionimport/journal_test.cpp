#include "backend/modules/sessionimport/journal.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/workspaceauthority/records.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionimport {
namespace {

namespace fs = std::filesystem;

SessionImportPrepare Prep(const std::string& n) {
  SessionImportPrepare p;
  p.operation_id = "op-" + n;
  p.publication_id = "pub-" + n;
  p.session_id = "s-" + n;
  p.source = "codex";
  p.message_count = 4;
  p.native_generation = 2;
  p.has_expected_scope = true;
  p.expected_actor = "actor";
  p.expected_scope = "org";
  p.origin_launch_id = "L";
  p.origin_generation = 1;
  return p;
}

SessionImportFact Fact(const SessionImportReservation& r) {
  return {.preparation_id = r.preparation_id, .operation_id = r.operation_id, .publication_id = r.publication_id,
          .session_id = r.native_session_id, .source = r.source, .message_count = 5};
}

TEST(SessionImportJournal, ReservationsSurviveARestartThroughTheirWholeLife) {
  testsupport::TempHome home;
  const fs::path path = home.agent_home() / "session-import-audit.json";
  std::string first_id, second_id;
  SessionImportReceipt receipt;
  {
    JournalAudit journal(path);
    EXPECT_TRUE(journal.Armed());
    auto first = journal.PrepareSessionImport(Prep("1"));
    ASSERT_TRUE(first.has_value());
    first_id = first->preparation_id;
    EXPECT_EQ(first->state, "prepared");
    // A repeated prepare answers the same reservation; another publication of
    // the operation conflicts.
    EXPECT_EQ(journal.PrepareSessionImport(Prep("1"))->preparation_id, first_id);
    SessionImportPrepare other = Prep("1");
    other.publication_id = "pub-x";
    EXPECT_TRUE(errors::Is(journal.PrepareSessionImport(other).error(), ErrAuditConflict));
    auto finalized = journal.FinalizeSessionImport(Fact(*first));
    ASSERT_TRUE(finalized.has_value());
    receipt = *finalized;
    EXPECT_EQ(receipt.receipt_id.size(), 32u);
    second_id = journal.PrepareSessionImport(Prep("2"))->preparation_id;
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  JournalAudit reopened(path);
  auto listed = reopened.ListSessionImportReservations();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].state, "committed_receipt");
  EXPECT_EQ((*listed)[0].receipt, receipt);
  EXPECT_EQ((*listed)[0].native_generation, 2u);
  ASSERT_TRUE(reopened.NativeSessionImportReceiptStored(receipt));
  EXPECT_EQ(reopened.LookupSessionImportReservation(first_id)->state, "native_receipt_stored");
  SessionImportReceipt wrong = receipt;
  wrong.receipt_id = "other";
  EXPECT_TRUE(errors::Is(reopened.NativeSessionImportReceiptStored(wrong).error(), ErrAuditUnknown));

  // A batch with one reservation that is no longer prepared cancels nothing.
  const SessionImportCancellation second{.preparation_id = second_id, .operation_id = "op-2", .publication_id = "pub-2",
                                         .termination_receipt_id = "t", .outcome = "terminated_unpublished",
                                         .has_storage_fence = true, .session_id = "s-2", .native_generation = 3,
                                         .prepared_generation = 2};
  SessionImportCancellation first = second;
  first.preparation_id = first_id;
  first.operation_id = "op-1";
  first.publication_id = "pub-1";
  EXPECT_TRUE(errors::Is(reopened.CancelPreparedSessionImports({second, first}).error(), ErrAuditConflict));
  EXPECT_EQ(reopened.LookupSessionImportReservation(second_id)->state, "prepared");
  ASSERT_TRUE(reopened.CancelPreparedSessionImports({second}));
  EXPECT_EQ(JournalAudit(path).LookupSessionImportReservation(second_id)->state, "cancelled");
  EXPECT_TRUE(errors::Is(reopened.LookupSessionImportReservation("nope").error(), ErrAuditUnknown));
}

TEST(SessionImportJournal, CapacityScopeAndAnUnreadableFile) {
  testsupport::TempHome home;
  const fs::path path = home.agent_home() / "journal.json";
  // Every change rewrites the file durably: a small capacity keeps the test quick.
  constexpr std::size_t kCapacity = 16;
  JournalAudit journal(path, kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    ASSERT_TRUE(journal.PrepareSessionImport(Prep(std::to_string(i))).has_value()) << i;
  }
  EXPECT_TRUE(errors::Is(journal.PrepareSessionImport(Prep("more")).error(), ErrAuditCapacity));

  // The launch changed while the reservation was to be written: nothing kept.
  JournalAudit fresh(home.agent_home() / "fresh.json");
  SessionImportPrepare stale = Prep("x");
  stale.publish = [](const nativehost::PublishStep&) -> Result<void> {
    return Fail(workspaceauthority::ErrOwnerChanged);
  };
  EXPECT_TRUE(errors::Is(fresh.PrepareSessionImport(stale).error(), ErrAuditScopeChanged));
  EXPECT_TRUE(fresh.ListSessionImportReservations()->empty());

  home.Write("broken.json", "{not json");
  JournalAudit broken(home.agent_home() / "broken.json");
  EXPECT_FALSE(broken.Armed());
  EXPECT_TRUE(errors::Is(broken.PrepareSessionImport(Prep("1")).error(), ErrAuditUnavailable));
}

}  // namespace
}  // namespace zolt::sessionimport
