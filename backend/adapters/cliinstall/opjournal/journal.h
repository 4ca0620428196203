#pragma once
// The operation journal: one append-only file of JSON lines per coordinated
// operation, one line per published snapshot; the durable record of the
// operation.
//
// Layout under a coordinator root (absolute; directories 0700, journals 0600):
//   operations/<operation id>.jsonl             the journal
//   operations/<operation id>.jsonl.lock        journal lock (one append / one read-and-repair)
//   operations/<operation id>.jsonl.owner.lock  owner lock (the running operation's process)
//   operation-owners/<key hash>.lock            key lock (one live operation per key)
//   operations/quarantine/                      journals set aside as corrupt
// A journal's two lock files are removed with it, by a holder of both locks
// (ids are never reused); scans pass over them (their names do not end in
// ".jsonl"), except to remove those whose journal is gone.
//
// A record line is compact JSON and one line feed, at most 1 MiB together:
//   {"schema":2,"key_hash":"<64 hex>","snapshot":{...},"checksum":"<64 hex>"}
// The checksum is the lower-case hex SHA-256 of "2", NUL, the key hash, NUL
// and the snapshot's text exactly as it stands in the line. Records of schema 1
// (an older writer's) are read, never written.
//
// Every record is durable (written with one write, then fsync) before an
// append returns; a failed write or flush is truncated away.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::cliinstall::opjournal {

using opsnapshot::OperationSnapshot;

// "operation journal corrupt": a line that does not decode (bad JSON or shape,
// unknown or missing schema, checksum mismatch), a seq that does not rise, a
// line over the limit, a journal whose only line is torn. Matched with
// errors::Is through any wrapping.
extern const Error ErrOperationJournalCorrupt;

// A line with its line feed may hold at most this many bytes.
inline constexpr std::size_t kMaxJournalLineBytes = 1'048'576;

inline constexpr std::string_view kOperationsDir = "operations";
inline constexpr std::string_view kJournalSuffix = ".jsonl";

// Whether `id` may name an operation: 1 to 128 of [A-Za-z0-9_-].
bool ValidOperationID(std::string_view id);

// "<root>/operations/<id>.jsonl".
std::filesystem::path OperationJournalPath(const std::filesystem::path& root, std::string_view id);

// One decoded record. `journal_path` is filled only by recovery.
struct OperationJournalRecord {
  std::string key_hash{};
  OperationSnapshot snapshot{};
  std::string journal_path{};
};

// Lower-case hex SHA-256 of: `schema` in decimal, NUL, `key_hash`, NUL,
// `snapshot_text`.
std::string JournalChecksum(int schema, std::string_view key_hash, std::string_view snapshot_text);

// The line of a schema-2 record, without its line feed: the snapshot encoded
// once, hashed and embedded unchanged. Errors: the encoder's; "operation
// journal line exceeds 1048576 bytes" when the line plus its line feed is
// longer than kMaxJournalLineBytes.
Result<std::string> EncodeOperationJournalLine(std::string_view key_hash,
                                               const OperationSnapshot& snapshot);

// Decodes one line (no line feed, no trailing carriage return) of schema 2 or
// 1. Schema 2: the checksum is recomputed over the raw snapshot text and must
// match character for character (upper-case hex does not); snapshot keys this
// build does not know are ignored. Schema 1: the record is encoded again the
// way the older writer did and hashed with an empty checksum, in its two
// variants (without and with "committed"). Error: ErrOperationJournalCorrupt
// for everything that does not decode. `journal_path` stays empty.
Result<OperationJournalRecord> DecodeOperationJournalLine(std::string_view line);

// The durable tail after AppendAgainstDurableTail.
struct DurableTail {
  OperationSnapshot snapshot{};   // The record now last in the journal.
  bool already_final = false;   // The journal already ended with a final record;
                                // nothing was appended and `snapshot` is that record.
};

// One open journal, held for appending by the operation that opened it.
// Move-only; the destructor closes the file and drops the error. Appends of all
// OperationJournal objects on one path are serialised through the path mutex
// and the journal lock. Thread-safety: one owner at a time (the coordinator
// calls it under the operation's lock).
class OperationJournal {
 public:
  OperationJournal() = default;
  OperationJournal(OperationJournal&&) noexcept = default;
  OperationJournal& operator=(OperationJournal&&) noexcept = default;
  ~OperationJournal() = default;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return file_.valid(); }

  // Appends one record under the path mutex and the journal lock (waiting at
  // most 2 s for it). Durable on success. The seq is the caller's (it must
  // rise; not checked here). Errors: the lock's (nothing written); the
  // encoder's, including the line-size error (nothing written); the write's or
  // flush's (truncated back; joined with the truncation's error when that
  // fails too); a release error is joined to the result. Blocks.
  Result<void> Append(std::string_view key_hash, const OperationSnapshot& snapshot);

  // Append without taking any lock: the caller holds the path mutex and the
  // journal lock.
  Result<void> AppendUnlocked(std::string_view key_hash, const OperationSnapshot& snapshot);

  // Reads the durable tail (repairing a torn or unterminated last line) and
  // appends under one holding of both locks, for callers whose view may be
  // older than the file (settling after a crash, retrying a final record):
  //  - last record of another key hash: "operation journal key mismatch";
  //  - last record final: nothing appended; {that snapshot, already_final};
  //  - last seq >= snapshot's seq: the snapshot is written with last seq + 1;
  //  - empty journal: the snapshot is written unchanged.
  // Returns the snapshot as written. Errors: the locks', the read's (a corrupt
  // journal gives ErrOperationJournalCorrupt), the write's; release errors
  // joined.
  Result<DurableTail> AppendAgainstDurableTail(std::string_view key_hash,
                                               const OperationSnapshot& snapshot);

  // Adds a record to an operation that already ended without changing how it
  // ended (reconciliation, resolved audit keys). The last record must have
  // `key_hash`, the snapshot's operation id, a final state, and exactly the
  // snapshot's state; seq is raised above the last as in
  // AppendAgainstDurableTail. Returns the snapshot as written. Errors:
  // "operation journal is empty", "operation reconciliation tail mismatch",
  // and those of AppendAgainstDurableTail.
  Result<OperationSnapshot> AppendTerminalAmendment(std::string_view key_hash,
                                                    const OperationSnapshot& snapshot);

  // Closes the file; a journal that is not open closes with no error.
  Result<void> Close();

 private:
  friend Result<OperationJournal> OpenOperationJournalPath(const std::filesystem::path& path);
  OperationJournal(std::filesystem::path path, sys::File file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  sys::File file_;  // Opened write-only, append, no-follow.
};

// Makes "<root>/operations" ready for journals: creates the root (0700,
// parents too; then flushes the root's parent) and operations/ (0700; flushes
// the root when it was missing) as needed. Errors: "operation journal root
// required" (empty root); "operation journal root is not a directory" (a file
// or a symbolic link, even one to a directory); the examination and creation
// errors.
Result<void> EnsureOperationJournalDir(const std::filesystem::path& root);

// Opens "<root>/operations/<id>.jsonl" for appending, creating the directories
// (EnsureOperationJournalDir) and the file (0600) as needed. Errors:
// EnsureOperationJournalDir's; OpenOperationJournalPath's.
Result<OperationJournal> OpenOperationJournal(const std::filesystem::path& root, std::string_view id);

// Opens an existing or new journal file by its path for appending (0600,
// no-follow), flushing its directory when the file was created (a failed flush
// removes the file again and is returned). Errors: a link, directory or other
// non-regular file at the path (oplocks::ErrNotRegularNoFollow or the open
// error); the open's.
Result<OperationJournal> OpenOperationJournalPath(const std::filesystem::path& path);

// Deletes a finished journal and its two lock files, then flushes its
// directory. Runs under the locks a recovery walk takes (the owner lock, waiting
// as oplocks::AcquireFinishedJournalOwnerLock does; then the path mutex and the
// journal lock), so a walk never meets a journal half removed. A journal gone
// already (removed by another process) is reported as the ErrNotExist of its
// deletion, its lock files removed all the same. Errors: the locks'; the
// deletion's (without a flush; the lock files then stay with the journal); the
// lock files' removal and the flush's, joined; release errors joined. Blocks.
Result<void> RemoveOperationJournal(const std::filesystem::path& path);

}  // namespace zolt::cliinstall::opjournal
