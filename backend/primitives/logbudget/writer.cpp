#include "backend/primitives/logbudget/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/logbudget/budgets.h"
#include "backend/primitives/logbudget/capped.h"
#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/logbudget/sweep.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/file.h"

namespace zolt::logbudget {

const Error ErrDirAndBaseRequired = errors::New("applog: Dir and Base are required");
const Error ErrClosedPipe = errors::New("read/write on closed pipe");

namespace {

constexpr mode_t kDefaultDirPerm = 0700;
constexpr mode_t kDefaultFilePerm = 0600;
constexpr auto kArchiveBackoff = std::chrono::seconds(60);
constexpr auto kIdentityCheckInterval = std::chrono::seconds(5);

struct Written {
  std::size_t count = 0;
  std::optional<Error> err;
};

// One append of all of `data`, continuing after partial writes.
Written WriteAll(sys::File& file, std::string_view data) {
  Written out;
  while (out.count < data.size()) {
    const ssize_t n = ::write(file.fd(), data.data() + out.count, data.size() - out.count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = errors::PathErrno("write", file.name(), errno);
      return out;
    }
    if (n == 0) break;
    out.count += static_cast<std::size_t>(n);
  }
  if (out.count < data.size()) out.err = sys::ErrShortWrite;
  return out;
}

bool SameFile(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

struct Writer::State : std::enable_shared_from_this<Writer::State> {
  // Fixed by New.
  std::filesystem::path dir;
  std::string base;
  std::filesystem::path active;  // dir / (base + ".log")
  std::int64_t max_bytes = 0;
  mode_t dir_perm = kDefaultDirPerm;
  mode_t file_perm = kDefaultFilePerm;
  const clock::Clock* clock = nullptr;
  SweepConfig sweep_cfg;

  mutable std::mutex mu;
  std::condition_variable sweep_idle;  // Signalled when `sweeping` clears.
  // Everything below is guarded by mu.
  sys::File f;
  std::int64_t size = 0;
  std::string opened_day;
  internal::Day today;  // The day of the last look at the clock.
  bool closed = false;
  std::optional<clock::SteadyTime> retry_at;
  // The background task runs: it flushes retired files, then sweeps when asked.
  bool sweeping = false;
  bool sweep_wanted = false;
  // Files a rotation closed. Their flush is no part of a line's cost: the
  // rename published the rotation, and the background task syncs them.
  std::vector<sys::File> retired;
  std::uint64_t continuity_epoch = 0;
  // On the wall clock, which each write reads anyway for the day; a clock
  // set back makes the next write check at once.
  std::optional<clock::WallTime> identity_checked_at;
  // Notes of trims in place, written into the file by the next open.
  std::string trim_notes;

  const std::string& Today() { return DayAt(clock->Now()); }

  const std::string& DayAt(clock::WallTime now) {
    if (!today.Holds(now)) today = internal::DayOf(now);
    return today.text;
  }

  void CloseFileLocked() {
    if (!f.valid()) return;
    (void)f.Sync();
    (void)f.Close();
    f = sys::File();
  }

  // Closes the file for a rotation, leaving its flush to the background task.
  void RetireFileLocked() {
    if (!f.valid()) return;
    retired.push_back(std::move(f));
    f = sys::File();
    StartBackgroundLocked();
  }

  // Moves an active file that cannot be opened for writing out of the way.
  std::optional<std::filesystem::path> MoveAsideUnwritableLocked() {
    auto info = sys::Stat(active);
    if (!info.has_value() || !S_ISREG(info->st_mode)) return std::nullopt;
    auto backup = internal::MoveToBackup(dir, base, active, internal::ModTime(info->st_mtim));
    if (!backup.has_value()) return std::nullopt;
    return *backup;
  }

  Result<void> OpenLocked() {
    TRY(internal::MkdirAll(dir, dir_perm));
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND;
    auto opened = datafile::OpenFile(active, kFlags, file_perm);
    std::optional<std::filesystem::path> moved;
    if (!opened.has_value() && errors::Is(opened.error(), errors::ErrPermission)) {
      moved = MoveAsideUnwritableLocked();
      if (moved) opened = datafile::OpenFile(active, kFlags, file_perm);
    }
    if (!opened.has_value()) return Fail(opened.error());
    if (!trim_notes.empty()) {
      (void)WriteAll(*opened, trim_notes);
      trim_notes.clear();
    }
    if (moved) {
      (void)WriteAll(*opened, fmt::format("--- applog: {}.log was not writable; moved it aside to {} ---\n", base,
                                          moved->filename().native()));
    }
    auto info = opened->Stat();
    if (!info.has_value()) {
      (void)opened->Close();
      return Fail(info.error());
    }
    f = std::move(*opened);
    size = info->st_size;
    opened_day = Today();
    return Ok();
  }

  // Archives a file left oversize or from an earlier day before this run
  // appends to it.
  void SelfHealLocked() {
    auto info = sys::Stat(active);
    if (!info.has_value() || !S_ISREG(info->st_mode) || info->st_size == 0) return;
    if (info->st_size <= max_bytes && internal::DayText(internal::ModTime(info->st_mtim)) == Today()) return;
    ArchiveActiveLocked(*info);
  }

  // The last resort when the file cannot be archived: lines are lost here,
  // so each trim leaves a note (`why`) at the start of what is written next.
  // The writer is the plain logger's own sink, so the note cannot go there.
  void TrimActiveLocked(std::string_view why) {
    ++continuity_epoch;
    const std::int64_t keep = max_bytes / 2;
    if (keep <= 0) return;
    auto trimmed = TrimFile(active, keep);
    trim_notes += trimmed.has_value()
                      ? fmt::format("--- applog: {}.log {}; trimmed it in place to its last {} bytes ---\n", base,
                                    why, keep)
                      : fmt::format("--- applog: {}.log {}; trimming it in place failed too ({}) ---\n", base, why,
                                    trimmed.error().Text());
  }

  void ArchiveActiveLocked(const struct ::stat& info) {
    auto backup = internal::MoveToBackup(dir, base, active, internal::ModTime(info.st_mtim));
    if (backup.has_value()) return;
    retry_at = clock->Steady() + kArchiveBackoff;
    TrimActiveLocked(fmt::format("could not be archived ({})", backup.error().Text()));
  }

  void RotateLocked(std::int64_t incoming) {
    const bool day_changed = Today() != opened_day;
    if (!retry_at || clock->Steady() >= *retry_at || day_changed) {
      RetireFileLocked();
      auto info = sys::Stat(active);
      if (info.has_value() && S_ISREG(info->st_mode) && info->st_size > 0) {
        if (max_bytes >= incoming + info->st_size &&
            internal::DayText(internal::ModTime(info->st_mtim)) == Today()) {
          (void)OpenLocked();
          return;
        }
        ArchiveActiveLocked(*info);
        (void)OpenLocked();
        SweepDirAsyncLocked();
        return;
      }
      (void)OpenLocked();
      return;
    }
    // Within the back-off after a failed archive: keep the file bounded in place.
    if (size <= max_bytes) return;
    RetireFileLocked();
    TrimActiveLocked("passed its limit within a minute of a failed archive");
    (void)OpenLocked();
  }

  // Re-attaches to the file at the active path when the open one was deleted
  // or replaced behind the writer's back.
  void ReattachDetachedLocked(clock::WallTime now) {
    if (identity_checked_at && now >= *identity_checked_at && now - *identity_checked_at < kIdentityCheckInterval) {
      return;
    }
    identity_checked_at = now;
    auto open_info = f.Stat();
    if (!open_info.has_value()) return;
    auto path_info = sys::Stat(active);
    if (path_info.has_value() && SameFile(*open_info, *path_info)) return;
    if (!path_info.has_value() && !errors::Is(path_info.error(), errors::ErrNotExist)) return;
    const bool gone = !path_info.has_value();
    ++continuity_epoch;
    CloseFileLocked();
    if (!OpenLocked().has_value()) return;
    if (gone) {
      const Written marker =
          WriteAll(f, fmt::format("--- applog: {}.log disappeared while in use; recreated ---\n", base));
      size += static_cast<std::int64_t>(marker.count);
    }
  }

  void WaitSweepIdle() {
    std::unique_lock lock(mu);
    sweep_idle.wait(lock, [&] { return !sweeping; });
  }

  void SweepDirAsyncLocked() {
    sweep_wanted = true;
    StartBackgroundLocked();
  }

  void StartBackgroundLocked() {
    if (sweeping) return;
    sweeping = true;
    // The task keeps the state alive; the writer's destructor waits for it, so
    // the clock it borrows outlives it too.
    safego::Go("logbudget-sweep", [self = shared_from_this()] {
      // Ends the task's turn on every way out; a task that found nothing
      // more to do has already ended it, under the same lock as its look.
      struct Done {
        State& state;
        bool ended = false;
        ~Done() {
          if (!ended) {
            const std::lock_guard lock(state.mu);
            state.sweeping = false;
          }
          state.sweep_idle.notify_all();
        }
      } done{*self};
      for (;;) {
        std::vector<sys::File> files;
        bool sweep;
        {
          const std::lock_guard lock(self->mu);
          files.swap(self->retired);
          sweep = std::exchange(self->sweep_wanted, false);
          if (files.empty() && !sweep) {
            self->sweeping = false;
            done.ended = true;
            return;
          }
        }
        for (sys::File& file : files) {
          (void)file.Sync();
          (void)file.Close();
        }
        if (sweep) SweepDir(self->dir, self->sweep_cfg);
      }
    });
  }
};

Result<Writer> Writer::New(const WriterOptions& options) {
  if (options.dir.empty() || options.base.empty()) return Fail(ErrDirAndBaseRequired);
  auto state = std::make_shared<State>();
  state->dir = options.dir;
  state->base = options.base;
  state->active = options.dir / (options.base + ".log");
  state->max_bytes = options.max_bytes > 0 ? options.max_bytes : MaxFileBytesFromEnv();
  state->dir_perm = options.dir_perm != 0 ? options.dir_perm : kDefaultDirPerm;
  state->file_perm = options.file_perm != 0 ? options.file_perm : kDefaultFilePerm;
  state->clock = options.clock != nullptr ? options.clock : &clock::System();
  state->sweep_cfg = DefaultSweepConfig();
  state->sweep_cfg.now = state->clock;

  TRY(internal::MkdirAll(state->dir, state->dir_perm));
  {
    const std::lock_guard lock(state->mu);
    state->SelfHealLocked();
    TRY(state->OpenLocked());
  }
  SweepDir(state->dir, state->sweep_cfg);
  return Writer(std::move(state));
}

Writer::Writer(Writer&&) noexcept = default;

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (state_) {
      Close();
      state_->WaitSweepIdle();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Writer::~Writer() {
  if (!state_) return;
  Close();
  state_->WaitSweepIdle();
}

std::size_t Writer::Write(std::string_view data) {
  (void)WriteWithContinuity(data);
  return data.size();
}

WriteResult Writer::WriteWithContinuity(std::string_view data) {
  State& s = *state_;
  const std::lock_guard lock(s.mu);
  if (s.closed) return {.written = 0, .epoch = s.continuity_epoch, .err = errors::ErrClosed};
  if (!s.f.valid()) {
    auto opened = s.OpenLocked();
    if (!opened.has_value()) return {.written = 0, .epoch = s.continuity_epoch, .err = opened.error()};
  }
  // One look at the clock serves the identity check and the day.
  const clock::WallTime now = s.clock->Now();
  s.ReattachDetachedLocked(now);
  const auto incoming = static_cast<std::int64_t>(data.size());
  if (s.DayAt(now) != s.opened_day || s.size + incoming > s.max_bytes) s.RotateLocked(incoming);
  if (!s.f.valid()) return {.written = 0, .epoch = s.continuity_epoch, .err = ErrClosedPipe};
  const std::uint64_t epoch = s.continuity_epoch;
  const Written written = WriteAll(s.f, data);
  s.size += static_cast<std::int64_t>(written.count);
  if (s.size > s.max_bytes) s.RotateLocked(0);
  return {.written = written.count, .epoch = epoch, .err = written.err};
}

std::uint64_t Writer::ContinuityEpoch() const {
  const std::lock_guard lock(state_->mu);
  return state_->continuity_epoch;
}

Result<void> Writer::Sync() {
  const std::lock_guard lock(state_->mu);
  if (!state_->f.valid()) return Ok();
  return state_->f.Sync();
}

void Writer::Close() {
  const std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  state_->CloseFileLocked();
}

void Writer::WaitSweepIdleForTest() const { state_->WaitSweepIdle(); }

}  // namespace zolt::logbudget
