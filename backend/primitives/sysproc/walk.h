#pragma once
// A walk of a process's descendants that accepts a process as a child only
// when it is verified: held by a pidfd (so every later signal reaches it or
// nobody), its parent pid as the system reports it now is the walked parent's,
// it started no earlier than that parent, and the parent still is the process
// the walk took it for. A pid that was freed and given to a stranger is thus
// never walked into. Also: the termination of a held process, and a wait for a
// list of held processes up to one deadline.
//
// No shared state; any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::sysproc {

// One process of a snapshot, as /proc reported it at that moment (unverified).
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint32_t group = 0;  // Its process group.
};

// A process held by a pidfd. `created` is its start time in nanoseconds since
// boot (0 where the holder does not use it). Move-only; the handle closes with it.
struct PinnedProcess {
  std::uint32_t pid = 0;
  PidFd handle;
  std::int64_t created = 0;
};

// What identifies a running process: its parent and its start time.
struct ProcessIdentity {
  std::uint32_t parent_pid = 0;
  std::int64_t created = 0;  // Nanoseconds since boot; only compared with each other.
};

// Every process of the system. Error: the /proc listing's.
Result<std::vector<ProcessEntry>> ToolhelpProcessSnapshot();

// The identity of the process held by `handle`, read from /proc and confirmed
// to belong to that process (it was not reaped meanwhile). Errors: the /proc
// read's, or "pidfd_send_signal: no such process" when it was reaped.
Result<ProcessIdentity> QueryProcessIdentity(const PidFd& handle);

// The verified descendants of the root in `entries`, breadth first, each held.
// The root is not listed. A process that fails verification is not walked
// further. Error: "identify pid <root>: <cause>" when the root's identity
// cannot be read; failing children are never errors.
Result<std::vector<PinnedProcess>> VerifiedDescendants(std::uint32_t root_pid, const PidFd& root_handle,
                                                       std::span<const ProcessEntry> entries);

// Holds `child` when it is verified as a child of `parent`, which started at
// `parent_created`; nullopt (and nothing held) otherwise.
std::optional<PinnedProcess> PinChild(std::uint32_t child, std::uint32_t parent, std::int64_t parent_created);

// SIGKILL through the handle. A process that has already exited or was reaped
// is no error. Error: "terminate pid <pid>: <cause>".
Result<void> TerminatePinned(std::uint32_t pid, const PidFd& handle);

// Waits until every target has exited or `deadline` passes; every target is
// still polled once after the deadline. Errors, joined: "wait for pid <pid>:
// <cause>", and "pid(s) [<pids>] still running at the kill deadline: i/o
// timeout", which matches errors::ErrIOTimeout.
Result<void> WaitExited(std::span<const PinnedProcess> targets, std::chrono::steady_clock::time_point deadline);

// Closes the handle of every element.
void ClosePinned(std::vector<PinnedProcess>& list);

}  // namespace zolt::sysproc
