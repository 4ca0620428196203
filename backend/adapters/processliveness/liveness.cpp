#include "backend/adapters/processliveness/liveness.h"

#include "backend/primitives/sysproc/procfs.h"

namespace zolt::processliveness {

Details ProbeDetails(int pid) {
  if (pid <= 0) return {};
  auto stat = sysproc::ReadProcStat(pid);
  if (!stat) {
    // Only "no such entry" proves the process gone; a refusal says nothing.
    if (errors::Is(stat.error(), errors::ErrNotExist)) return {.liveness = LivenessGone};
    return {};
  }
  if (stat->Exited()) return {.liveness = LivenessGone};
  return {.liveness = LivenessAlive,
          .created = sysproc::BootTime() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                               std::chrono::nanoseconds(stat->Created()))};
}

Liveness Probe(int pid) { return ProbeDetails(pid).liveness; }

std::optional<std::uint64_t> StartToken(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = sysproc::ReadProcStat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

}  // namespace zolt::processliveness
