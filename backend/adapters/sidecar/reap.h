#pragma once
// Writing the supervisor pidfile, and finding and stopping an engine of ours
// that a crashed or earlier run of this program left behind. Internal to the
// supervisor's module. A process counts as ours only by proof: a recorded
// start token that still matches its pid, or an executable whose resolved
// path lies inside the engine slot; never by its name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/pidfile.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sysproc/pidfd.h"

namespace zolt::sidecar {

// What reaping an owned daemon from the supervisor pidfile achieved.
enum class ReapOutcome { kNothingReaped = 0, kReaped = 1, kBlocked = 2 };

// The executable /proc/<pid>/exe links to, with nothing proving that the pid
// still names the process meant. Error: "readlink: <errno>".
Result<std::string> ProcessExecutable(std::int64_t pid);

// The executable of the held process, read while the handle proves that the
// pid still names it (a pid is reused only after its process exited).
Result<std::string> HeldExecutable(const sysproc::PidFd& held);

// A record of `child_pid` launched now by this process, with the child's start
// token when it can be read (else 0).
SupervisorPidfile NewSupervisorPidfileRecord(int port, int child_pid, std::string binary_digest);

// "supervisor pidfile records the live engine another desktop process
// launched on this port": a spawn's record may not replace that record, since
// the other engine holds the port and the agent home.
extern const Error ErrPidfileHeldByAnotherDesktop;

// Replaces the agent home's pidfile with `record` (mode 0600), whole or not at
// all, under the pidfile mutation lock. Errors: ErrPidfileHeldByAnotherDesktop
// when the file records the live engine of a live desktop other than
// `record`'s supervisor on `record`'s port (the file is left alone), the
// lock's or the write's.
Result<void> WriteSupervisorPidfileRecord(const std::filesystem::path& agent_home, const SupervisorPidfile& record);

// The supervisor that wrote `record` is this process, or is provably gone. A
// supervisor whose state cannot be told counts as alive (not ours).
bool OwnedByThisAppFamily(const SupervisorPidfile& record);

// `record` was written by another desktop process that is alive (or cannot be
// told gone), for an engine on `port` that is alive too and still the process
// recorded.
bool RecordsAnotherDesktopsLiveEngine(const SupervisorPidfile& record, int port);

// The agent home's record when it may be adopted: it reads, names `port`,
// carries exactly `digest` (never an empty one), its child is not reported
// gone (unknown counts as alive) and is still the process recorded (a pid
// reused since, as its start token shows, approves nothing).
std::optional<SupervisorPidfile> ApprovedAdoptionRecord(const std::filesystem::path& agent_home, int port,
                                                        std::string_view digest);

// `path` with symbolic links resolved on its longest existing prefix.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);
// `path` lies below `dir` (exact, case-sensitive comparison of whole
// components).
bool InsideDir(std::string_view path, std::string_view dir);
// The resolved `executable` lies inside the resolved slot `root`; false for
// blank paths and for a filesystem root.
bool RunsFromSidecarSlot(const std::string& executable, const std::string& root);

// Kills the process at `pid` when its executable runs from `slot_root`, and
// waits for it. Errors: "no process recorded (pid N)", "cannot open it: ...",
// "cannot read its executable: ...", "it runs <path>, outside the sidecar slot".
Result<bool> ReapUnprovenDaemon(int pid, const std::filesystem::path& slot_root);

// Stops the engine that the agent home's pidfile records, when it is ours
// (port -1: whatever port it was recorded on). See ReapOutcome.
ReapOutcome ReapOwnedDaemonMatchingOutcome(const std::filesystem::path& agent_home, int port);

// Kills every process other than this one whose executable lies inside
// `dir`; returns how many were killed.
int EvictSidecarOrphans(const std::string& dir);

}  // namespace zolt::sidecar
