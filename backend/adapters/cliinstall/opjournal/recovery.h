#pragma once
// Reading operation journals: the scan with its tail classification, reading
// with and without repair of a damaged last line, and the recovery walk that a
// coordinator runs once when it is built (owner locks, repair, quarantine of
// corrupt journals, the last record of every journal, and the locks of the
// operations that were still running).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/adapters/cliinstall/opjournal/journal.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/sys/file.h"

namespace zolt::cliinstall::opjournal {

// "operation journal quarantine full": 50 entries in the quarantine directory,
// or all ten names of one journal taken.
extern const Error ErrOperationJournalQuarantineFull;

inline constexpr std::string_view kQuarantineDir = "quarantine";
inline constexpr std::size_t kQuarantineMaxEntries = 50;

enum class JournalTailRepair : uint8_t {
  kNone = 0,         // The file ends cleanly.
  kAddLineFeed = 1,  // The last record is whole but lacks its line feed.
  kTruncate = 2,     // The last line is torn: not JSON and no line feed.
};

// One scan of a journal file.
struct OperationJournalState {
  std::vector<OperationJournalRecord> records{};  // In file order.
  int64_t raw_bytes = 0;    // Size when the scan began.
  int64_t valid_bytes = 0;  // raw_bytes, or where a torn last line begins.
  JournalTailRepair tail_repair = JournalTailRepair::kNone;
};

// Scans `file` from its start, one line at a time (each at most 1 MiB with its
// line feed). A trailing carriage return is dropped from each line. Errors:
// ErrOperationJournalCorrupt for a line over the limit, a line that does not
// decode (unless it is the torn last line: not JSON, no line feed), or a seq
// that does not rise strictly; the read errors. Blocks on disk I/O.
Result<OperationJournalState> ScanOperationJournal(sys::File& file);

// Opens `path` read-only without following links, scans it and closes it;
// never writes and takes no lock. A torn last line is left out; an
// unterminated whole last record is included. Errors: the open's (a missing
// file matches errors::ErrNotExist; a link gives oplocks::ErrNotRegularNoFollow),
// the scan's, the close's (joined).
Result<std::vector<OperationJournalRecord>> ReadOperationJournal(const std::filesystem::path& path);

// As ReadOperationJournal, then repairs a damaged tail: a torn last line is cut
// off, a missing final line feed is added, and the repair is flushed. The
// caller holds the journal's path mutex and journal lock. Errors: those of
// ReadOperationJournal; ErrOperationJournalCorrupt when the only line is torn;
// oplocks::ErrFileChangedWhileOpening when a second scan (read-write) differs
// from the first or the size changed before the repair.
Result<OperationJournalState> ReadAndRepairOperationJournal(const std::filesystem::path& path);

// Applies a repair found by a scan of `file` (open read-write). Errors:
// oplocks::ErrFileChangedWhileOpening when the size is no longer `raw_bytes`;
// the write/truncate/flush errors.
Result<void> RepairOperationJournalTail(sys::File& file, int64_t raw_bytes, int64_t valid_bytes,
                                        JournalTailRepair tail_repair);

// The result of recovery. The held locks belong to the caller: release them
// with CloseJournalRecoveryLocks, or hand single locks over by moving them out
// of the maps (the destructor releases what is left).
struct OperationJournalRecovery {
  // The last record of every journal that holds at least one, journal_path
  // set, in the order of the journal file names.
  std::vector<OperationJournalRecord> records{};
  // "quarantined:<name>", "quarantine_skipped:<name>" or
  // "quarantine_failed:<name>" per corrupt journal met, in order.
  std::vector<std::string> quarantined{};
  // The owner lock of every operation whose last record is not final, by
  // operation id.
  std::map<std::string, filelock::Lock> owner_locks{};
  // The key lock of every such operation, one per key hash.
  std::map<std::string, filelock::Lock> key_locks{};
};

// Walks "<root>/operations" once, in name order, over the entries whose names
// end in ".jsonl" (directories and other names skipped): takes the owner lock
// (a short try: ErrOperationJournalLiveOwner after 25 ms), the path mutex and
// the journal lock; reads with repair. Under those locks it passes over a
// journal that is gone since the listing (pruned by another process), removes
// an empty journal (its start died before the first record), and quarantines
// a corrupt journal, one whose last operation id is not 1 to 128 of
// [A-Za-z0-9_-], and one whose last operation id an earlier-named journal
// already ended with; each time the journal's lock files go too. It keeps the
// owner lock and takes the key lock of every operation whose last record is
// not final. Last, it removes the lock files whose journal is not listed, each
// under both its locks once the journal is found still missing (a held lock
// leaves them). A missing operations directory is an empty result.
// Errors (every lock gathered is released first): a live owner (unless the
// journal is gone by then); a journal lock not had within 2 s; a read error
// other than corruption (a link, a changed file, I/O); a key lock that cannot
// be had; a release error. Runs in the coordinator's constructor, before any
// operation starts. Blocks.
Result<OperationJournalRecovery> RecoverOperationJournals(const std::filesystem::path& root);

// Releases every lock still in `recovery`'s two maps and empties them.
void CloseJournalRecoveryLocks(OperationJournalRecovery& recovery);

// Moves journal `name` of directory `journal_dir` (".../operations") into the
// quarantine, and then removes its lock files; called with the journal's locks
// held. Returns the report:
// "quarantined:<name>", "quarantine_skipped:<name>" (full; the journal stays),
// "quarantine_failed:<name>", or empty when the rename failed because the
// journal was gone already.
std::string QuarantineOperationJournalLocked(const std::filesystem::path& journal_dir,
                                             std::string_view name);

// The first free name of "<name>.corrupt", "<name>.corrupt.1" .. ".9" under
// "<journal_dir>/quarantine" (created 0700 when missing). Errors:
// ErrOperationJournalQuarantineFull; the creation, listing or examination
// errors.
Result<std::filesystem::path> QuarantineTarget(const std::filesystem::path& journal_dir,
                                               std::string_view name);

}  // namespace zolt::cliinstall::opjournal
