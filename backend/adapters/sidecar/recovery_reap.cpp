// The installer's crash recovery: stop an engine of ours that a crashed
// desktop left behind, settle a calendar recovery marker nobody owns, and
// report whether the agent home is free of both records.

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "backend/adapters/sidecar/calendar_recovery.h"
#include "backend/adapters/sidecar/collision.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/engine_child.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/reap.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/teardown_proof.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/walk.h"

namespace zolt::sidecar {
namespace {

std::optional<std::string> ImagePath(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto exe = ProcessExecutable(pid);
  if (!exe || exe->empty()) return std::nullopt;
  return std::move(*exe);
}

// Whether an engine process runs the executable with `digest` (or, without
// one, at `path`; with neither, any engine). Only refuses resolution, never
// selects a process to signal.
Result<bool> MatchingGatewayProcessExists(const std::string& digest, const std::string& path) {
  const auto listed = TRY(sysproc::ToolhelpProcessSnapshot());
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& entry : listed) {
    if (entry.pid == self || entry.pid == 0) continue;
    const auto image = ImagePath(entry.pid);
    if (!image || !IsZoltExecutable(*image)) continue;
    if (!digest.empty()) {
      if (auto got = BinaryFileDigest(*image); got && SameDigest(*got, digest)) return true;
      continue;
    }
    if (!path.empty()) {
      if (ResolvedPath(*image) == ResolvedPath(path)) return true;
      continue;
    }
    return true;
  }
  return false;
}

AppleCalendarPlatform SupervisorAppleCalendarPlatform(const std::filesystem::path& agent_home) {
  AppleCalendarPlatform p = LinuxAppleCalendarPlatform();
  p.owned_by_this_app_family = OwnedByThisAppFamily;
  p.image_path = ImagePath;
  p.is_zolt_executable = [](const std::string& path) { return IsZoltExecutable(path); };
  p.matching_gateway_process_exists = MatchingGatewayProcessExists;
  p.stop_gateway_tree = [](std::int64_t pid) -> Result<void> {
    auto held = sysproc::PidFd::Open(static_cast<pid_t>(pid));
    if (!held) return Ok();
    if (!KillHeldAndWait(*held, std::chrono::seconds(2))) return Fail(fmt::format("process {} did not exit", pid));
    return Ok();
  };
  p.with_pidfile_mutation = [agent_home](const std::function<Result<void>()>& body) {
    return WithSupervisorPidfileMutation(agent_home, body);
  };
  return p;
}

}  // namespace

bool ReapOwnedDaemonForRecovery(const std::filesystem::path& agent_home) {
  (void)ReapOwnedDaemonMatchingOutcome(agent_home, -1);
  if (!ResolveAppleCalendarRecoveryMarker(agent_home, SupervisorAppleCalendarPlatform(agent_home))) return false;
  return ProvablyAbsent(PidfilePath(agent_home)) && ProvablyAbsent(AppleCalendarRecoveryMarkerPath(agent_home));
}

}  // namespace zolt::sidecar
