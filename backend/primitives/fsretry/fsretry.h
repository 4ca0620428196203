#pragma once
// Opens, renames and removes files, retrying on a short fixed schedule the
// errors that a concurrent user of the same file produces: the file being busy
// in another process (EBUSY, ETXTBSY: a "sharing violation") and, where asked,
// the file being briefly missing while another writer replaces it.
//
// Every operation returns the last attempt's error unchanged (not wrapped)
// once the schedule is used up or the error is not one that is retried. The
// standard schedule adds at most 90 ms of waiting. All functions may be called
// from any thread at once; they block while they wait.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::fsretry {

using Wait = std::chrono::milliseconds;

// The standard schedule: 9 waits of 2, 4, 6 … 18 ms (the n-th is 2·n ms).
std::span<const Wait> StandardSchedule();

// Opens `path` for reading; retries sharing violations on the standard
// schedule. Error: PathError "open", path, cause.
Result<sys::File> Open(const std::filesystem::path& path);

// As Open; when this path (exactly as given) opened successfully before, a
// missing file is retried too. A missing-file result forgets the path; any
// other result, success or error, remembers it.
Result<sys::File> OpenTracked(const std::filesystem::path& path);

// Opens `path` for reading on the caller's schedule, retrying sharing
// violations and missing files, except that a path whose previous call here
// found it missing fails at once when missing again. A missing-file result
// remembers the path as missing; any other result forgets it.
Result<sys::File> OpenExpectedPaced(const std::filesystem::path& path, std::span<const Wait> waits);

// Runs `operation` on the standard schedule while its error is an "open"
// PathError whose cause is a sharing violation. `path` names the file the
// operation opens.
Result<void> RetrySharingOpen(const std::filesystem::path& path, const std::function<Result<void>()>& operation);

// Atomically replaces `to` with `from` (rename(2); readers holding the old
// file keep reading it). Retries a refused replace on the standard schedule.
// Error: LinkError "rename", from, to, cause.
Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` only when `to` does not exist; an existing target fails
// at once with ErrExist, both files unchanged. Retries sharing violations on
// the standard schedule. Error: LinkError "rename".
Result<void> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file (or an empty directory), retrying a refused removal on the
// caller's schedule. Error: PathError "remove".
Result<void> RemovePaced(const std::filesystem::path& path, std::span<const Wait> waits);

// True when `err` is, or wraps, a sharing violation (EBUSY or ETXTBSY).
bool IsSharingViolation(const Error& err);

// A read-then-replace guard: remembers the state of the file it read, and
// stops retrying a refused replace as soon as that file is no longer the one it
// read (another writer got in between). Thread-safety: one sequence, one task.
class Update {
 public:
  // Opens `path` for reading, retrying sharing violations and missing files on
  // the standard schedule, and remembers its size and modification time (or
  // that it does not exist). Returns the open as it came out.
  Result<sys::File> OpenExisting(const std::filesystem::path& path);

  // Replaces `to` with `from`, retrying a refused replace on the standard
  // schedule only while `to` is the path that was read and still holds the
  // state that was read. Error: LinkError "rename".
  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to);

  // A file's state as the guard compares it.
  struct FileState {
    bool exists = false;
    std::int64_t size = -1;  // -1: undetermined, never equal to anything.
    struct timespec mod {};
    bool operator==(const FileState& other) const;
  };

 private:
  std::string path_;  // The cleaned path that was read.
  FileState read_;
  bool opened_ = false;
};

// Test seams, process-wide while the object lives; not for concurrent tests.
//
// Replaces the sleep between attempts: `hook` receives the operation ("open",
// "rename", "remove"), the path and the wait, and returns at once.
class WaitHookForTest {
 public:
  using Hook = std::function<void(std::string_view op, const std::string& path, Wait wait)>;
  explicit WaitHookForTest(Hook hook);
  ~WaitHookForTest();
  WaitHookForTest(const WaitHookForTest&) = delete;
  WaitHookForTest& operator=(const WaitHookForTest&) = delete;
};

// Fails attempts before they reach the system: for every attempt of an
// operation ("open", "rename", "rename-noreplace", "remove") `fault` is asked
// with the operation and the path (the source for renames); an error it
// returns is that attempt's cause, in place of the system call.
class FaultForTest {
 public:
  using Fault = std::function<std::optional<Error>(std::string_view op, const std::string& path)>;
  explicit FaultForTest(Fault fault);
  ~FaultForTest();
  FaultForTest(const FaultForTest&) = delete;
  FaultForTest& operator=(const FaultForTest&) = delete;
};

}  // namespace zolt::fsretry
