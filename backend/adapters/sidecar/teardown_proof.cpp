#include "backend/adapters/sidecar/teardown_proof.h"

#include <climits>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar {

bool ProvablyAbsent(const std::filesystem::path& path) {
  auto info = sys::Lstat(path);
  return !info && errors::Is(info.error(), errors::ErrNotExist);
}

bool PidProvablyGone(std::int64_t pid) {
  if (pid <= 0) return true;
  // A pid the system cannot even represent names no process.
  if (pid > INT_MAX) return true;
  return processliveness::Probe(static_cast<int>(pid)) == processliveness::LivenessGone;
}

bool LoopbackPortAccepts(int port, std::chrono::nanoseconds budget) {
  return TcpReachable("127.0.0.1", port, budget);
}

bool PreviousGatewayProvablyGone(const std::filesystem::path& agent_home, std::int64_t old_child_pid,
                                 const std::optional<SupervisorPidfile>& old_record, int port,
                                 std::chrono::nanoseconds port_budget) {
  if (!PidProvablyGone(old_child_pid)) return false;
  if (old_record && !PidProvablyGone(old_record->child_pid)) return false;
  if (auto current = ReadSupervisorPidfile(agent_home)) {
    if (!PidProvablyGone(current->child_pid)) return false;
  } else if (!errors::Is(current.error(), errors::ErrNotExist)) {
    return false;  // There is a record we cannot read: no proof.
  }
  if (port > 0 && LoopbackPortAccepts(port, port_budget)) return false;
  return true;
}

}  // namespace zolt::sidecar
