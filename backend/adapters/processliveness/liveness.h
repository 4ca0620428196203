#pragma once
// Whether a process remembered by its pid still runs, and what identifies one
// incarnation of a pid. Pids are reused, so the probe tells a process that is
// certainly gone from one about which nothing can be said, and gives the
// start time and start token to compare with recorded ones.
//
// Identifiers of 0 or less are never probed. Nothing here fails: what cannot
// be read is "unknown". Any thread.

#include <chrono>
#include <cstdint>
#include <optional>

namespace zolt::processliveness {

enum Liveness : int {
  LivenessUnknown = 0,  // No decision: no identifier, access refused, a read failed.
  LivenessAlive = 1,    // A process with this id exists and has not exited.
  LivenessGone = 2,     // No process with this id exists, or it has exited.
};

struct Details {
  Liveness liveness = LivenessUnknown;
  // When the process started (wall clock, to the clock tick); only for a
  // live process whose start could be read.
  std::optional<std::chrono::system_clock::time_point> created{};
};

Details ProbeDetails(int pid);
Liveness Probe(int pid);

// The start time of this incarnation of `pid` in clock ticks since boot: two
// probes of one process give the same token, a reused pid another one (a pid
// is handed out again only after the whole pid space). nullopt when it cannot
// be read.
std::optional<std::uint64_t> StartToken(int pid);

}  // namespace zolt::processliveness
