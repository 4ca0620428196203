#pragma once
// What /proc says about processes: the identity (pid and start time) and
// place in the tree of one process, every process at once, and the threads of
// one. A process that ends while it is read simply is not there. Any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sysproc {

struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;  // Clock ticks since boot.

  // Exited, not yet reaped (zombie) or being reaped.
  bool Exited() const { return state == 'Z' || state == 'X'; }
  // The start time in nanoseconds since boot: what identity comparisons use.
  // Its resolution is the clock tick (10 ms): a pid handed out again within
  // the tick its previous process started in would compare equal. Pids are
  // handed out in turn through the whole pid space, which takes far longer.
  std::int64_t Created() const;
};

// Reads /proc/<pid>/stat. Errors: PathError "open" or "read" of that file with
// the errno (ENOENT, matching ErrNotExist, when no such process exists), or
// "malformed" when the line cannot be parsed.
Result<ProcStat> ReadProcStat(pid_t pid);

// Every process of the system (from /proc), in directory order. Processes
// that vanish while the list is taken are left out. Error: PathError "open"
// or "readdirent" of /proc.
Result<std::vector<ProcStat>> ListProcesses();

// The thread ids of a process (from /proc/<pid>/task). Error: PathError "open"
// with ENOENT when the process is gone.
Result<std::vector<pid_t>> ThreadIds(pid_t pid);

// Nanoseconds in `ticks` clock ticks.
std::int64_t TicksToNanos(std::uint64_t ticks);

// The wall-clock time at which the system booted, as the kernel reports it
// (read once per process, so that creation times derived from it stay stable).
std::chrono::system_clock::time_point BootTime();

}  // namespace zolt::sysproc
