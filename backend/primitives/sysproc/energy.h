#pragma once
// Energy tiers: long-running background helpers run at background priority.
// A tree's tier is given when the tree is made; whether tiers apply at all is
// the process-wide energy profile ("auto" or "off"). A demoted tree's root gets
// nice 19, SCHED_IDLE and the idle I/O class before its first instruction
// runs, and its descendants get the same through a periodic sweep. The roster
// shows what was applied to each known labelled tree.
//
// All functions: any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"

namespace zolt::sysproc {

// The background flag and label of a process tree. The default (foreground,
// no label) is never registered in the roster.
struct EnergyTier {
  bool background = false;
  std::string label;
};

// What the roster knows about one labelled tree.
struct EnergyRosterEntry {
  std::string label{};
  bool running = false;             // A tree with this label is registered.
  int pid = 0;                      // Its root.
  bool wanted_background = false;   // Its tier is background.
  bool applied_background = false;  // The root is demoted now.
  std::optional<Error> apply_err{};   // The last failure to demote or restore the root.
  std::string profile_at_spawn{};     // The profile when the tree registered.
  std::int64_t root_created = 0;    // The root's start time, to recognise it; 0 when unknown.
};

// "sysproc: the process has exited and its PID now names another one"
extern const Error ErrPidReused;
// "sysproc: energy tiers unsupported on this platform"
extern const Error ErrEnergyUnsupported;

// Stores "off" when `profile` is exactly "off", else "auto", and `locked`
// (set by the administrator's policy; only reported). Running trees keep
// their priority: follow a switch to "off" with ReleaseEnergyBackground.
void SetEnergyProfile(std::string_view profile, bool locked);

struct EnergyProfile {
  std::string profile;
  bool locked = false;
};
EnergyProfile CurrentEnergyProfile();

// One entry per known label ("wextorn", "weixin-bridge", "whatsapp-bridge",
// "gateway", in that order): the registered entry, or one with only the label.
std::vector<EnergyRosterEntry> EnergyRoster();

// Returns every demoted root and its current descendants to normal priority
// and stops their sweeps; the entries stay registered. Returns the labels
// whose root could not be restored (an unprivileged process may not raise a
// priority back). Blocks while it changes the processes.
std::vector<std::string> ReleaseEnergyBackground();

}  // namespace zolt::sysproc
