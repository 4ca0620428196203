#pragma once
// Proof that a previous engine is gone, before another may start. Internal to
// the supervisor's module. Any thread; takes no lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "backend/adapters/sidecar/pidfile.h"

namespace zolt::sidecar {

// Whether nothing is at `path`: lstat reports it missing. Any other answer,
// an error included, is no proof.
bool ProvablyAbsent(const std::filesystem::path& path);
// Whether `pid` is provably not running: 0 or less, or the system reports it
// gone (exited, or no such process). A process that cannot be queried is not.
bool PidProvablyGone(std::int64_t pid);
// Whether something accepts a TCP connection on 127.0.0.1:`port` within
// `budget`; blocks up to `budget`.
bool LoopbackPortAccepts(int port, std::chrono::nanoseconds budget);
// True only when the old child, the old record's child and the child of the
// agent home's pidfile are provably gone, and nothing accepts on `port` (when
// above 0) within `port_budget`.
bool PreviousGatewayProvablyGone(const std::filesystem::path& agent_home, std::int64_t old_child_pid,
                                 const std::optional<SupervisorPidfile>& old_record, int port,
                                 std::chrono::nanoseconds port_budget);

}  // namespace zolt::sidecar
