#pragma once
// The supervisor pidfile, `desktop-supervisor.pid` in the agent home: the
// record of the engine process this program launched, which outlives a crash
// of the program so a later run can find that engine again. Reading it, and
// the lock every change of it is made under.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

inline constexpr std::string_view kPidfileName = "desktop-supervisor.pid";
// Bytes a record may have; a longer file is refused.
inline constexpr std::int64_t kPidfileByteBudget = 4096;

struct SupervisorPidfile {
  std::int64_t supervisor_pid = 0;
  std::int64_t child_pid = 0;
  std::int64_t port = 0;
  std::string binary_digest{};
  std::int64_t started_at = 0;              // Unix seconds.
  std::int64_t child_started_at_nanos = 0;  // Never recorded here.
  std::uint64_t child_start_token = 0;

  // The same record: all seven fields equal.
  bool operator==(const SupervisorPidfile&) const = default;
};

// Whether the record's child pid still names the process it recorded: no start
// token was recorded, the pid's current one cannot be read, or the two are
// equal. A differing token means the pid was reused by another process, and
// then the record vouches for nothing.
bool RecordedChildStillItself(const SupervisorPidfile& record);

// <agent home>/desktop-supervisor.pid.
std::filesystem::path PidfilePath(const std::filesystem::path& agent_home);

// The record in the agent home's pidfile. Errors: the open error (a missing
// file matches ErrNotExist; anything but a regular file is refused), "supervisor
// pidfile exceeds 4096 byte budget", or the JSON decoder's error. Any thread;
// takes no lock.
Result<SupervisorPidfile> ReadSupervisorPidfile(const std::filesystem::path& agent_home);

// Runs `fn` under the pidfile mutation lock: one mutex in the process and an
// open-file-description lock on `desktop-supervisor.pid.lock` across processes.
Result<void> WithSupervisorPidfileMutation(const std::filesystem::path& agent_home,
                                           const std::function<Result<void>()>& fn);
// Removes the pidfile only while it still holds `expected` (under the
// mutation lock). A missing file is success. Errors: "re-read supervisor
// pidfile <context>: ...", "Zolt gateway ownership changed <context>; retry
// after the active instance exits", "remove supervisor pidfile <context>: ...".
Result<void> RemoveSupervisorPidfileExact(const std::filesystem::path& agent_home, std::string_view context,
                                          const SupervisorPidfile& expected);

}  // namespace zolt::sidecar
