// The supervisor's views of engine gateways beyond its own child: every
// gateway in the known agent homes, and a foreign gateway on its own home.

#include <mutex>

#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"

namespace zolt::sidecar {

std::vector<GatewayInstance> Supervisor::GatewayInstances() const {
  return sidecar::GatewayInstances(record_->agent_home.string());
}

std::optional<DataDirCollision> Supervisor::DetectDataDirCollision() const {
  int child_pid = 0;
  {
    const std::lock_guard lock(record_->mu);
    if (record_->child) child_pid = record_->child->pid();
  }
  return sidecar::DetectDataDirCollision(record_->agent_home, child_pid);
}

bool Supervisor::ResolveDataDirCollision() {
  int child_pid = 0;
  std::string binary;
  {
    const std::lock_guard lock(record_->mu);
    if (record_->child) child_pid = record_->child->pid();
    binary = record_->executable.Path();
  }
  if (!ResolveDataDirCollisionFor(record_->agent_home, child_pid, binary, {})) return false;
  const std::lock_guard lock(record_->mu);
  record_->RecordEventLocked(
      "reclaim", "killed a foreign Zolt gateway sharing this data dir (session-crosstalk risk); pidfile cleared");
  return true;
}

}  // namespace zolt::sidecar
