#pragma once
// The rotating log writer: a plain byte sink that appends to one active file
// (<dir>/<base>.log) and moves it aside into a dated backup,
//   <base>-YYYYMMDD-HHMMSS[-N].log (the archived file's modification time,
//   local time; N from 1 to 999 when the name is taken),
// when a write would take it past the size limit or the local day changed.
// Names are taken by a rename that never replaces an entry, so other files in
// the directory, however many, never stop a rotation. After a rotation the
// directory is swept (sweep.h) on a background task.
//
// It heals a hostile file system instead of failing its callers: an active
// file that disappears is recreated, one that was replaced is re-attached
// (both checked at most every 5 s), an unwritable one is moved aside, and when
// a file cannot be archived (the rename refused, all 1000 names of its second
// taken) it is trimmed in place to half the limit, with a 60 s back-off before
// the next archive attempt. Every such trim writes a line saying why into the
// reopened file:
//   --- applog: <base>.log could not be archived (<error>); trimmed it in place to its last <n> bytes ---
// The continuity epoch counts
// the breaks in the active file's content: it rises on every trim in place and
// every re-attach, never on a normal rotation.
//
//   auto log = logbudget::Writer::New({.dir = home / "logs", .base = "desktop"});
//   if (log) log->Write(line);
//
// Thread-safety: every operation may be called from any thread at once; one
// lock per writer serialises them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::clock {
class Clock;
}

namespace zolt::logbudget {

// New without a directory or base: "applog: Dir and Base are required".
extern const Error ErrDirAndBaseRequired;
// A write found no active file after a failed reopen; the next write tries
// again. Text: "read/write on closed pipe".
extern const Error ErrClosedPipe;

struct WriterOptions {
  std::filesystem::path dir;
  std::string base;
  std::int64_t max_bytes = 0;  // 0 or less: MaxFileBytesFromEnv().
  mode_t dir_perm = 0;         // 0: 0700 (the log directory is private).
  mode_t file_perm = 0;        // 0: 0600.
  // The clock for days, back-offs and re-attach checks; not owned, must
  // outlive the writer. Null: the system clock.
  const clock::Clock* clock = nullptr;
};

struct WriteResult {
  std::size_t written = 0;
  // The epoch in force when the bytes reached the file.
  std::uint64_t epoch = 0;
  std::optional<Error> err = {};
};

class Writer {
 public:
  // Creates the directory, archives an active file left oversize or from an
  // earlier day, opens the active file, and sweeps the directory once (in the
  // calling thread). Errors: ErrDirAndBaseRequired, the directory creation's,
  // the open's.
  static Result<Writer> New(const WriterOptions& options);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // Closes, and waits for a background sweep of this writer to end.
  ~Writer();

  // Writes through WriteWithContinuity and reports every byte written whatever
  // happened, so a copy of a child's output never stops on a logging error.
  std::size_t Write(std::string_view data);
  // Rotates first when needed, then appends `data` in one write. Errors: the
  // closed-file error (errors::ErrClosed) after Close, the open's error when no
  // file could be opened, ErrClosedPipe, the write's error, sys::ErrShortWrite.
  WriteResult WriteWithContinuity(std::string_view data);
  std::uint64_t ContinuityEpoch() const;
  // Flushes the active file to disk.
  Result<void> Sync();
  // Marks the writer closed, flushes and closes the active file. Never fails;
  // later calls do nothing.
  void Close();

  // Waits until no background sweep of this writer runs. For tests only.
  void WaitSweepIdleForTest() const;

  struct State;

 private:
  explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Shared with the background sweep task, which may outlive a call.
  std::shared_ptr<State> state_;
};

}  // namespace zolt::logbudget
