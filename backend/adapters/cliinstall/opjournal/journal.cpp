#include "backend/adapters/cliinstall/opjournal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/opjournal/internal.h"
#include "backend/adapters/cliinstall/opjournal/journal_v1.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"
#include "backend/adapters/cliinstall/opjournal/test_seams.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/adapters/cliinstall/oplocks/locks.h"
#include "backend/adapters/cliinstall/oplocks/operation_key.h"
#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::opjournal {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const Error ErrOperationJournalCorrupt = errors::New("operation journal corrupt");

Error internal::Corrupt(std::string_view why) {
  return errors::WrapText(fmt::format("{}: {}", ErrOperationJournalCorrupt.Text(), why),
                          ErrOperationJournalCorrupt);
}

Result<std::string> internal::OptionalText(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Corrupt(fmt::format("{} is not a string", key)));
  return it->get<std::string>();
}

namespace {

// `first` with the failures of `more` joined to it; success when there are
// none at all.
Result<void> JoinResults(Result<void> first, std::initializer_list<Result<void>> more) {
  std::vector<Error> failures;
  if (!first) failures.push_back(first.error());
  for (const Result<void>& next : more) {
    if (!next) failures.push_back(next.error());
  }
  if (failures.empty()) return Ok();
  return Fail(errors::Join(std::move(failures)));
}

Result<off_t> SeekEnd(const sys::File& file) {
  const off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0) return Fail(errors::PathErrno("seek", file.name(), errno));
  return end;
}

// The byte range of the value of top-level member `key` in `line`, a JSON
// object already known to be well-formed; nullopt when there is no such
// member. Keys are compared after unescaping.
std::optional<std::string_view> RawMember(std::string_view line, std::string_view key) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
  };
  // Index one past the string literal that starts at `at` (its opening quote).
  const auto string_end = [&](std::size_t at) {
    std::size_t k = at + 1;
    while (k < line.size() && line[k] != '"') k += line[k] == '\\' ? 2 : 1;
    return k + 1;
  };
  // Index one past the value that starts at `at`.
  const auto value_end = [&](std::size_t at) {
    if (line[at] == '"') return string_end(at);
    if (line[at] == '{' || line[at] == '[') {
      int depth = 0;
      std::size_t k = at;
      while (k < line.size()) {
        const char c = line[k];
        if (c == '"') {
          k = string_end(k);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return k + 1;
        }
        ++k;
      }
      return k;
    }
    std::size_t k = at;
    while (k < line.size() && line[k] != ',' && line[k] != '}' && line[k] != ' ' && line[k] != '\t' &&
           line[k] != '\n' && line[k] != '\r') {
      ++k;
    }
    return k;
  };
  skip_space();
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skip_space();
    if (i >= line.size() || line[i] == '}') return found;
    if (line[i] == ',') {
      ++i;
      continue;
    }
    const std::size_t key_end = string_end(i);
    const std::string_view key_literal = line.substr(i, key_end - i);
    i = key_end;
    skip_space();
    ++i;  // ':'
    skip_space();
    const std::size_t start = i;
    i = value_end(start);
    const Json name = Json::parse(key_literal, nullptr, false);
    if (name.is_string() && name.get_ref<const std::string&>() == key) {
      found = line.substr(start, i - start);
    }
  }
}

Result<void> EnsureDirectoryRoot(const fs::path& root) {
  auto st = sys::Lstat(root);
  if (!st) {
    if (!errors::Is(st.error(), errors::ErrNotExist)) return Fail(st.error());
    TRY(oplocks::MkdirAll(root, 0700));
    return oplocks::SyncParentDir(fs::path(sys::DirName(sys::CleanPath(root.string()))));
  }
  if (!S_ISDIR(st->st_mode)) return Fail("operation journal root is not a directory");
  return Ok();
}

}  // namespace

bool ValidOperationID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

fs::path OperationJournalPath(const fs::path& root, std::string_view id) {
  return root / kOperationsDir / fmt::format("{}{}", id, kJournalSuffix);
}

std::string JournalChecksum(int schema, std::string_view key_hash, std::string_view snapshot_text) {
  std::string input = std::to_string(schema);
  input.push_back('\0');
  input.append(key_hash);
  input.push_back('\0');
  input.append(snapshot_text);
  return oplocks::Sha256Hex(input);
}

Result<std::string> EncodeOperationJournalLine(std::string_view key_hash,
                                               const OperationSnapshot& snapshot) {
  const std::string snapshot_text = TRY(opsnapshot::EncodeOperationSnapshot(snapshot));
  const std::string checksum = JournalChecksum(2, key_hash, snapshot_text);
  // Laid out by hand so that the snapshot stands in the line byte for byte as
  // it was hashed.
  std::string line = R"({"schema":2,"key_hash":)";
  line += canonjson::QuoteString(key_hash);
  line += R"(,"snapshot":)";
  line += snapshot_text;
  line += R"(,"checksum":)";
  line += canonjson::QuoteString(checksum);
  line += '}';
  if (line.size() + 1 > kMaxJournalLineBytes) {
    return Fail(fmt::format("operation journal line exceeds {} bytes", kMaxJournalLineBytes));
  }
  return line;
}

Result<OperationJournalRecord> DecodeOperationJournalLine(std::string_view line) {
  auto parsed = canonjson::DecodeStrict(line);
  if (!parsed) return Fail(internal::Corrupt(parsed.error().Text()));
  if (!parsed->is_object()) return Fail(internal::Corrupt("record is not a JSON object"));
  const Json& wire = *parsed;
  const auto schema = wire.find("schema");
  if (schema == wire.end() || !schema->is_number_unsigned()) {
    return Fail(internal::Corrupt("schema missing or not a number"));
  }
  const uint64_t version = schema->get<uint64_t>();
  if (version == 1) return DecodeOperationJournalLineV1(line);
  if (version != 2) return Fail(internal::Corrupt(fmt::format("unknown schema {}", version)));

  OperationJournalRecord record;
  record.key_hash = TRY(internal::OptionalText(wire, "key_hash"));
  const std::string checksum = TRY(internal::OptionalText(wire, "checksum"));
  const std::optional<std::string_view> snapshot_text = RawMember(line, "snapshot");
  if (!snapshot_text) return Fail(internal::Corrupt("snapshot missing"));
  if (JournalChecksum(2, record.key_hash, *snapshot_text) != checksum) {
    return Fail(internal::Corrupt("checksum mismatch"));
  }
  auto snapshot = opsnapshot::DecodeOperationSnapshot(*snapshot_text);
  if (!snapshot) return Fail(internal::Corrupt("snapshot: " + snapshot.error().Text()));
  record.snapshot = std::move(*snapshot);
  return record;
}

Result<void> EnsureOperationJournalDir(const fs::path& root) {
  if (root.empty()) return Fail("operation journal root required");
  TRY(EnsureDirectoryRoot(root));
  const fs::path operations = root / kOperationsDir;
  auto st = sys::Lstat(operations);
  TRY(oplocks::MkdirAll(operations, 0700));
  if (!st) {
    if (!errors::Is(st.error(), errors::ErrNotExist)) return Fail(st.error());
    TRY(oplocks::SyncParentDir(root));
  }
  return Ok();
}

Result<OperationJournal> OpenOperationJournal(const fs::path& root, std::string_view id) {
  TRY(EnsureOperationJournalDir(root));
  return OpenOperationJournalPath(OperationJournalPath(root, id));
}

Result<OperationJournal> OpenOperationJournalPath(const fs::path& path) {
  const bool existed = TRY(oplocks::OperationJournalPathExists(path));
  sys::File file = TRY(oplocks::CreateRegularNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
  if (!existed) {
    // A journal whose directory entry could vanish in a crash must not be
    // handed out: undo the creation.
    if (auto synced = oplocks::SyncParentDir(fs::path(sys::DirName(path.string()))); !synced) {
      (void)file.Close();
      (void)sys::Remove(path);
      return Fail(synced.error());
    }
  }
  return OperationJournal(path, std::move(file));
}

Result<void> internal::RemoveOperationJournalLocked(const fs::path& path) {
  Result<void> removed = sys::Remove(path);
  if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) return removed;
  // The journal is gone: nothing will take its locks for work again.
  Result<void> locks_removed = oplocks::RemoveOperationJournalLockFiles(path);
  if (!removed) return JoinResults(std::move(removed), {std::move(locks_removed)});
  return JoinResults(std::move(locks_removed), {oplocks::SyncParentDir(fs::path(sys::DirName(path.string())))});
}

Result<void> RemoveOperationJournal(const fs::path& path) {
  auto owner = oplocks::AcquireFinishedJournalOwnerLock(path);
  if (!owner) return Fail(owner.error());
  Result<void> removed = [&]() -> Result<void> {
    std::unique_lock<std::mutex> path_guard(oplocks::OperationJournalLock(path));
    filelock::Lock journal_lock = TRY(oplocks::AcquireOperationJournalFileLock(path));
    Result<void> result = internal::RemoveOperationJournalLocked(path);
    return internal::WithRelease(std::move(result), journal_lock.Close());
  }();
  return internal::WithRelease(std::move(removed), owner->Close());
}

Result<void> OperationJournal::AppendUnlocked(std::string_view key_hash, const OperationSnapshot& snapshot) {
  if (!file_.valid()) return Fail(errors::Make<PathError>("write", path_.string(), errors::ErrClosed));
  std::string line = TRY(EncodeOperationJournalLine(key_hash, snapshot));
  line.push_back('\n');
  const off_t length = TRY(SeekEnd(file_));

  Result<void> written = Ok();
  if (std::optional<Error> fault = internal::AppendFaultFor(path_.string(), snapshot)) {
    written = Fail(errors::Make<PathError>("write", path_.string(), *fault));
  } else {
    written = file_.Write(line);
  }
  if (written) written = file_.Sync();
  if (!written) {
    // No record counts as written before its flush returned: take it back.
    if (auto truncated = file_.Truncate(length); !truncated) {
      return Fail(errors::Join({written.error(), truncated.error()}));
    }
    return JoinResults(std::move(written), {file_.Sync()});
  }
  KillPointForTest(kKillPointRecordDurable,
                   fmt::format("{} {} {}", snapshot.seq, snapshot.state, path_.string()));
  return Ok();
}

Result<void> OperationJournal::Append(std::string_view key_hash, const OperationSnapshot& snapshot) {
  std::unique_lock<std::mutex> path_guard(oplocks::OperationJournalLock(path_));
  filelock::Lock lock = TRY(oplocks::AcquireOperationJournalFileLock(path_));
  Result<void> appended = AppendUnlocked(key_hash, snapshot);
  return internal::WithRelease(std::move(appended), lock.Close());
}

namespace {

// The snapshot to write after the durable `tail` record: its seq raised above
// the tail's when needed.
OperationSnapshot AfterTail(const OperationJournalRecord& tail, OperationSnapshot snapshot) {
  if (tail.snapshot.seq >= snapshot.seq) snapshot.seq = tail.snapshot.seq + 1;
  return snapshot;
}

}  // namespace

Result<DurableTail> OperationJournal::AppendAgainstDurableTail(std::string_view key_hash,
                                                               const OperationSnapshot& snapshot) {
  std::unique_lock<std::mutex> path_guard(oplocks::OperationJournalLock(path_));
  filelock::Lock lock = TRY(oplocks::AcquireOperationJournalFileLock(path_));
  const auto body = [&]() -> Result<DurableTail> {
    const OperationJournalState state = TRY(ReadAndRepairOperationJournal(path_));
    OperationSnapshot next = snapshot;
    if (!state.records.empty()) {
      const OperationJournalRecord& tail = state.records.back();
      if (tail.key_hash != key_hash) return Fail("operation journal key mismatch");
      if (opsnapshot::IsFinalState(tail.snapshot.state)) {
        return DurableTail{.snapshot = tail.snapshot, .already_final = true};
      }
      next = AfterTail(tail, std::move(next));
    }
    TRY(AppendUnlocked(key_hash, next));
    return DurableTail{.snapshot = std::move(next), .already_final = false};
  };
  // The body runs under the lock; release only once it has returned.
  auto result = body();
  return internal::WithRelease(std::move(result), lock.Close());
}

Result<OperationSnapshot> OperationJournal::AppendTerminalAmendment(std::string_view key_hash,
                                                                    const OperationSnapshot& snapshot) {
  std::unique_lock<std::mutex> path_guard(oplocks::OperationJournalLock(path_));
  filelock::Lock lock = TRY(oplocks::AcquireOperationJournalFileLock(path_));
  const auto body = [&]() -> Result<OperationSnapshot> {
    const OperationJournalState state = TRY(ReadAndRepairOperationJournal(path_));
    if (state.records.empty()) return Fail("operation journal is empty");
    const OperationJournalRecord& tail = state.records.back();
    if (tail.key_hash != key_hash || tail.snapshot.operation_id != snapshot.operation_id ||
        !opsnapshot::IsFinalState(tail.snapshot.state) || tail.snapshot.state != snapshot.state) {
      return Fail("operation reconciliation tail mismatch");
    }
    OperationSnapshot next = AfterTail(tail, snapshot);
    TRY(AppendUnlocked(key_hash, next));
    return next;
  };
  // The body runs under the lock; release only once it has returned.
  auto result = body();
  return internal::WithRelease(std::move(result), lock.Close());
}

Result<void> OperationJournal::Close() {
  if (!file_.valid()) return Ok();
  return file_.Close();
}

}  // namespace zolt::cliinstall::opjournal
