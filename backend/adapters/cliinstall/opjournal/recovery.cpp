#include "backend/adapters/cliinstall/opjournal/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/opjournal/internal.h"
#include "backend/adapters/cliinstall/opjournal/test_seams.h"
#include "backend/adapters/cliinstall/oplocks/durable_file.h"
#include "backend/adapters/cliinstall/oplocks/locks.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/path.h"

namespace zolt::cliinstall::opjournal {

namespace fs = std::filesystem;

const Error ErrOperationJournalQuarantineFull = errors::New("operation journal quarantine full");

namespace {

// Reads a file line by line through one buffer that grows, as lines need it,
// up to kMaxJournalLineBytes: journals of small records never pay for the
// full size.
class LineReader {
 public:
  explicit LineReader(sys::File& file) : file_(file) {}

  struct Line {
    std::string_view text;  // With its line feed, when it has one.
    bool has_line_feed = false;
  };

  // The next line; nullopt at the end of the file. A line longer than the
  // limit is corruption.
  Result<std::optional<Line>> Next() {
    for (;;) {
      const char* begin = buffer_.get() + start_;
      const char* end = buffer_.get() + end_;
      if (const char* feed = std::find(begin, end, '\n'); feed != end) {
        const std::size_t length = static_cast<std::size_t>(feed - begin) + 1;
        start_ += length;
        return std::optional<Line>(Line{std::string_view(begin, length), true});
      }
      if (eof_) {
        if (start_ == end_) return std::optional<Line>();
        const Line line{std::string_view(begin, end_ - start_), false};
        start_ = end_;
        return std::optional<Line>(line);
      }
      if (start_ > 0) {
        std::copy(begin, end, buffer_.get());
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == capacity_) {
        if (capacity_ == kMaxJournalLineBytes) {
          return Fail(internal::Corrupt(fmt::format("line exceeds {} bytes", kMaxJournalLineBytes)));
        }
        const std::size_t grown = std::min(capacity_ == 0 ? kInitialBytes : capacity_ * 2, kMaxJournalLineBytes);
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        std::copy(buffer_.get(), buffer_.get() + end_, larger.get());
        buffer_ = std::move(larger);
        capacity_ = grown;
      }
      const std::size_t got = TRY(file_.Read(std::span<char>(buffer_.get() + end_, capacity_ - end_)));
      if (got == 0) eof_ = true;
      end_ += got;
    }
  }

 private:
  static constexpr std::size_t kInitialBytes = 64 * 1024;

  sys::File& file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // First unread byte.
  std::size_t end_ = 0;    // One past the last byte read.
  bool eof_ = false;
};

Result<void> SeekStart(const sys::File& file) {
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return Fail(errors::PathErrno("seek", file.name(), errno));
  return Ok();
}

// `result` with the close of `file` (which ran after it) joined in.
template <typename T>
Result<T> JoinClose(Result<T> result, sys::File& file) {
  return internal::WithRelease(std::move(result), file.Close());
}

// The names in `dir`, sorted; entries that are directories flagged.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

Result<std::vector<DirEntry>> ListDirectory(const fs::path& dir) {
  sys::File opened = TRY(sys::Open(dir, O_RDONLY | O_DIRECTORY));
  DIR* stream = ::fdopendir(opened.fd());
  if (stream == nullptr) return Fail(errors::PathErrno("opendir", dir.string(), errno));
  (void)opened.Release().Release();  // Now owned by the stream.
  std::vector<DirEntry> entries;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      auto st = sys::Lstat(dir / name);
      is_dir = st && S_ISDIR(st->st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(stream);
  if (failure != 0) return Fail(errors::PathErrno("readdir", dir.string(), failure));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

fs::path OwnerLockPath(const fs::path& journal_path) {
  return fs::path(sys::CleanPath(journal_path.string()) + ".owner.lock");
}

// Whether nothing stands at `path` any more.
bool Gone(const fs::path& path) {
  auto st = sys::Lstat(path);
  return !st && errors::Is(st.error(), errors::ErrNotExist);
}

// The journal names of the listed lock files whose journal is not listed, in
// name order.
std::vector<std::string> OrphanedLockFileJournals(const std::vector<DirEntry>& listed) {
  std::set<std::string_view> names;
  for (const DirEntry& entry : listed) names.insert(entry.name);
  std::set<std::string> orphaned;
  for (const DirEntry& entry : listed) {
    if (entry.is_dir) continue;
    for (std::string_view suffix : {".lock", ".owner.lock"}) {
      std::string_view name = entry.name;
      if (!name.ends_with(suffix)) continue;
      name.remove_suffix(suffix.size());
      if (name.ends_with(kJournalSuffix) && !names.contains(name)) orphaned.emplace(name);
    }
  }
  return {orphaned.begin(), orphaned.end()};
}

// Removes the lock files of journal `path`, listed without it: left by a
// process killed between removing a journal and its lock files, or by a build
// that kept them for ever. Under both locks, and only when the journal is still
// missing then. Housekeeping only: a lock that is held, or anything that fails,
// leaves the files for a later walk.
void RemoveOrphanedLockFiles(const fs::path& path) {
  auto owner = oplocks::TryOperationLock(ctx::Context::Background(), OwnerLockPath(path));
  if (!owner) return;
  std::unique_lock<std::mutex> path_guard(oplocks::OperationJournalLock(path));
  auto journal_lock = oplocks::AcquireOperationJournalFileLock(path);
  if (!journal_lock) return;
  if (Gone(path)) (void)oplocks::RemoveOperationJournalLockFiles(path);
}

}  // namespace

Result<OperationJournalState> ScanOperationJournal(sys::File& file) {
  TRY(SeekStart(file));
  const struct stat st = TRY(file.Stat());
  OperationJournalState state;
  state.raw_bytes = st.st_size;
  state.valid_bytes = st.st_size;
  int64_t offset = 0;
  uint64_t last_seq = 0;
  LineReader reader(file);
  for (;;) {
    const std::optional<LineReader::Line> line = TRY(reader.Next());
    if (!line) return state;
    std::string_view text = line->text;
    if (line->has_line_feed) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    auto record = DecodeOperationJournalLine(text);
    if (!record) {
      // A crash in the middle of a write leaves a last line that is not JSON
      // and has no line feed: a torn tail to cut, not corruption.
      if (!line->has_line_feed && !nlohmann::json::accept(text)) {
        state.tail_repair = JournalTailRepair::kTruncate;
        state.valid_bytes = offset;
        return state;
      }
      return Fail(record.error());
    }
    if (record->snapshot.seq <= last_seq) {
      return Fail(internal::Corrupt(
          fmt::format("seq {} does not rise above {}", record->snapshot.seq, last_seq)));
    }
    last_seq = record->snapshot.seq;
    offset += static_cast<int64_t>(line->text.size());
    state.records.push_back(std::move(*record));
    if (!line->has_line_feed) {
      state.tail_repair = JournalTailRepair::kAddLineFeed;
      state.valid_bytes = offset;
      return state;
    }
  }
}

Result<std::vector<OperationJournalRecord>> ReadOperationJournal(const fs::path& path) {
  sys::File file = TRY(oplocks::CreateRegularNoFollow(path, O_RDONLY));
  auto state = JoinClose(ScanOperationJournal(file), file);
  if (!state) return Fail(state.error());
  return std::move(state->records);
}

Result<void> RepairOperationJournalTail(sys::File& file, int64_t raw_bytes, int64_t valid_bytes,
                                        JournalTailRepair tail_repair) {
  if (tail_repair == JournalTailRepair::kNone) return Ok();
  const struct stat st = TRY(file.Stat());
  if (st.st_size != raw_bytes) {
    return Fail(errors::Make<PathError>("repair", file.name(), oplocks::ErrFileChangedWhileOpening));
  }
  switch (tail_repair) {
    case JournalTailRepair::kAddLineFeed: {
      const ssize_t wrote = ::pwrite(file.fd(), "\n", 1, static_cast<off_t>(raw_bytes));
      if (wrote < 0) return Fail(errors::PathErrno("write", file.name(), errno));
      if (wrote != 1) return Fail(errors::Make<PathError>("write", file.name(), sys::ErrShortWrite));
      break;
    }
    case JournalTailRepair::kTruncate:
      TRY(file.Truncate(static_cast<off_t>(valid_bytes)));
      break;
    default:
      return Fail(fmt::format("unknown journal tail repair {}", static_cast<int>(tail_repair)));
  }
  TRY(file.Sync());
  KillPointForTest(kKillPointTailRepaired, file.name());
  return Ok();
}

Result<OperationJournalState> ReadAndRepairOperationJournal(const fs::path& path) {
  OperationJournalState first;
  {
    sys::File file = TRY(oplocks::CreateRegularNoFollow(path, O_RDONLY));
    first = TRY(JoinClose(ScanOperationJournal(file), file));
  }
  if (first.tail_repair == JournalTailRepair::kNone) return first;
  if (first.tail_repair == JournalTailRepair::kTruncate && first.records.empty()) {
    return Fail(internal::Corrupt("the only line is torn"));
  }
  sys::File file = TRY(oplocks::CreateRegularNoFollow(path, O_RDWR));
  const auto repair = [&]() -> Result<OperationJournalState> {
    OperationJournalState second = TRY(ScanOperationJournal(file));
    if (second.raw_bytes != first.raw_bytes || second.valid_bytes != first.valid_bytes ||
        second.tail_repair != first.tail_repair) {
      return Fail(errors::Make<PathError>("repair", path.string(), oplocks::ErrFileChangedWhileOpening));
    }
    TRY(RepairOperationJournalTail(file, second.raw_bytes, second.valid_bytes, second.tail_repair));
    return second;
  };
  return JoinClose(repair(), file);
}

Result<fs::path> QuarantineTarget(const fs::path& journal_dir, std::string_view name) {
  const fs::path quarantine = journal_dir / kQuarantineDir;
  const bool existed = static_cast<bool>(sys::Lstat(quarantine));
  TRY(oplocks::MkdirAll(quarantine, 0700));
  if (!existed) TRY(oplocks::SyncParentDir(journal_dir));
  const std::vector<DirEntry> entries = TRY(ListDirectory(quarantine));
  if (entries.size() >= kQuarantineMaxEntries) return Fail(ErrOperationJournalQuarantineFull);
  for (int n = 0; n <= 9; ++n) {
    const fs::path candidate =
        quarantine / (n == 0 ? fmt::format("{}.corrupt", name) : fmt::format("{}.corrupt.{}", name, n));
    auto st = sys::Lstat(candidate);
    if (!st) {
      if (errors::Is(st.error(), errors::ErrNotExist)) return candidate;
      return Fail(st.error());
    }
  }
  return Fail(ErrOperationJournalQuarantineFull);
}

std::string QuarantineOperationJournalLocked(const fs::path& journal_dir, std::string_view name) {
  auto target = QuarantineTarget(journal_dir, name);
  if (!target) {
    if (errors::Is(target.error(), ErrOperationJournalQuarantineFull)) {
      return fmt::format("quarantine_skipped:{}", name);
    }
    return fmt::format("quarantine_failed:{}", name);
  }
  const fs::path source = journal_dir / name;
  if (auto moved = sys::RenameNoReplace(source, *target); !moved) {
    auto st = sys::Lstat(source);
    if (!st && errors::Is(st.error(), errors::ErrNotExist)) return {};
    return fmt::format("quarantine_failed:{}", name);
  }
  // The move is done whatever the flushes say; a lost flush at worst brings the
  // journal back to be quarantined again at the next start. Its lock files
  // guard nothing now; one left behind is removed by a later walk.
  (void)oplocks::SyncParentDir(target->parent_path());
  (void)oplocks::SyncParentDir(journal_dir);
  (void)oplocks::RemoveOperationJournalLockFiles(source);
  const std::string report = fmt::format("quarantined:{}", name);
  KillPointForTest(kKillPointQuarantined, report);
  return report;
}

void CloseJournalRecoveryLocks(OperationJournalRecovery& recovery) {
  for (auto& [id, lock] : recovery.owner_locks) (void)lock.Close();
  for (auto& [hash, lock] : recovery.key_locks) (void)lock.Close();
  recovery.owner_locks.clear();
  recovery.key_locks.clear();
}

Result<OperationJournalRecovery> RecoverOperationJournals(const fs::path& root) {
  OperationJournalRecovery recovery;
  const fs::path journal_dir = root / kOperationsDir;
  auto listed = ListDirectory(journal_dir);
  if (!listed) {
    if (errors::Is(listed.error(), errors::ErrNotExist)) return recovery;
    return Fail(listed.error());
  }
  // Every failure from here releases all that was gathered, so a failed
  // recovery leaves no lock behind.
  const auto fail = [&](Error err) -> Result<OperationJournalRecovery> {
    CloseJournalRecoveryLocks(recovery);
    return Fail(std::move(err));
  };
  const auto with_release = [](Error err, Result<void> released) {
    return released ? err : errors::Join({std::move(err), released.error()});
  };
  const ctx::Context background = ctx::Context::Background();
  std::set<std::string> seen_ids;

  for (const DirEntry& entry : *listed) {
    if (entry.is_dir || !entry.name.ends_with(kJournalSuffix)) continue;
    const fs::path path = journal_dir / entry.name;

    auto owner = oplocks::TryOperationLock(background, OwnerLockPath(path));
    if (!owner) {
      // A remover in another process (pruning, or a walk of its own) holds
      // the lock while it takes the journal away: gone, not owned.
      if (errors::Is(owner.error(), oplocks::ErrOperationJournalLiveOwner) && Gone(path)) continue;
      return fail(owner.error());
    }

    OperationJournalRecord last;
    {
      std::unique_lock<std::mutex> path_guard(oplocks::OperationJournalLock(path));
      auto journal_lock = oplocks::AcquireOperationJournalFileLock(path);
      if (!journal_lock) return fail(with_release(journal_lock.error(), owner->Close()));
      // For the journals passed over below: both locks go, the journal lock first.
      const auto pass_over = [&]() -> Result<void> {
        Result<void> released = journal_lock->Close();
        return internal::WithRelease(std::move(released), owner->Close());
      };

      Result<OperationJournalState> state = ReadAndRepairOperationJournal(path);
      if (!state && errors::Is(state.error(), errors::ErrNotExist)) {
        // Pruned since the listing. Taking its locks made their files anew;
        // they go again. Failing that, a later walk removes them.
        (void)oplocks::RemoveOperationJournalLockFiles(path);
        if (auto released = pass_over(); !released) return fail(released.error());
        continue;
      }
      if (state && state->records.empty()) {
        // Created, never written, and no one owns it: its start died before
        // the first record. Failing to remove it, it is met again next time.
        (void)internal::RemoveOperationJournalLocked(path);
        if (auto released = pass_over(); !released) return fail(released.error());
        continue;
      }
      if (state) {
        const OperationJournalRecord& tail = state->records.back();
        if (!ValidOperationID(tail.snapshot.operation_id)) {
          state = Fail(internal::Corrupt("invalid operation id"));
        } else if (!oplocks::ValidKeyHash(tail.key_hash)) {
          // Its key lock could not be named safely.
          state = Fail(internal::Corrupt("invalid key hash"));
        } else if (seen_ids.contains(tail.snapshot.operation_id)) {
          // A copy of an operation already met: the earlier-named journal
          // stands for it, the later one is set aside.
          state = Fail(internal::Corrupt(fmt::format("duplicate operation id \"{}\"", tail.snapshot.operation_id)));
        }
      }
      if (!state && errors::Is(state.error(), ErrOperationJournalCorrupt)) {
        // Set aside while still locked, so no writer races the move.
        std::string report = QuarantineOperationJournalLocked(journal_dir, entry.name);
        if (!report.empty()) recovery.quarantined.push_back(std::move(report));
        if (auto released = pass_over(); !released) return fail(released.error());
        continue;
      }
      if (!state) {
        Error err = with_release(state.error(), journal_lock->Close());
        return fail(with_release(std::move(err), owner->Close()));
      }
      if (auto released = journal_lock->Close(); !released) {
        return fail(with_release(released.error(), owner->Close()));
      }
      last = std::move(state->records.back());
    }

    seen_ids.insert(last.snapshot.operation_id);
    if (opsnapshot::IsFinalState(last.snapshot.state)) {
      if (auto released = owner->Close(); !released) return fail(released.error());
    } else {
      if (!recovery.key_locks.contains(last.key_hash)) {
        auto key_lock = oplocks::AcquireOperationKeyLock(background, root, last.key_hash);
        if (!key_lock) return fail(with_release(key_lock.error(), owner->Close()));
        recovery.key_locks.emplace(last.key_hash, std::move(*key_lock));
      }
      recovery.owner_locks.emplace(last.snapshot.operation_id, std::move(*owner));
    }
    last.journal_path = path.string();
    recovery.records.push_back(std::move(last));
  }

  for (const std::string& name : OrphanedLockFileJournals(*listed)) RemoveOrphanedLockFiles(journal_dir / name);
  return recovery;
}

}  // namespace zolt::cliinstall::opjournal
