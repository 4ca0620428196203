#pragma once
// Records of schema 1, written by an older version of the journal and still
// read. Their checksum covers the whole record re-encoded (with the checksum
// empty), so reading one means encoding it again exactly as that writer did.
// Two variants exist: without and with the "committed" key.
//
// Thread-safety: pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/cliinstall/opjournal/journal.h"
#include "backend/contract/errors/result.h"
#include "backend/adapters/cliinstall/installresult/install_result.h"

namespace zolt::cliinstall::opjournal {

// The schema-1 snapshot, keys in this order: operation_id, seq, state, stage,
// tier, percent, bytes, total, eta_ms, code*, source_used*, version*,
// rollback_restored, committed (second variant only), updated_at (* left out
// when empty).
struct JournalSnapshotV1 {
  std::string operation_id{};
  uint64_t seq = 0;
  std::string state{};
  std::string stage{};
  std::string tier{};
  int percent = 0;
  int64_t bytes = 0;
  int64_t total = 0;
  int64_t eta_ms = 0;
  std::string code{};
  std::string source_used{};
  std::string version{};
  bool rollback_restored = false;
  bool committed = false;  // Second variant only.
  installresult::Time updated_at{};           // Unset: the zero time.
  std::chrono::minutes updated_at_offset{0};  // The zone it was written in.
};

struct JournalRecordV1 {
  int schema = 1;
  std::string key_hash{};
  JournalSnapshotV1 snapshot{};
  std::string checksum{};
};

// Lower-case hex SHA-256 of the record encoded compactly with keys schema,
// key_hash, snapshot, checksum (empty during hashing): the first variant leaves
// "committed" out, the second writes it.
std::string JournalChecksumV1(const JournalRecordV1& record);
std::string JournalChecksumV1Committed(const JournalRecordV1& record);

// The snapshot of a schema-1 record: its fields copied, everything newer empty.
OperationSnapshot ToSnapshot(const JournalSnapshotV1& snapshot);

// Decodes a schema-1 line: accepted when the checksum of the first variant, or
// else of the second, equals the stored one. Error: ErrOperationJournalCorrupt.
Result<OperationJournalRecord> DecodeOperationJournalLineV1(std::string_view line);

}  // namespace zolt::cliinstall::opjournal
