#pragma once
// Whether a command-line tool is installed: it runs "<tool> --version" and
// exits with status 0 within 3 seconds. Answers are cached for 30 seconds per
// tool name, and at most one probe per name runs at a time: callers that
// arrive meanwhile wait for it and share its answer. Never fails; any thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::execpath {

struct Availability {
  bool installed = false;  // The tool ran and exited with status 0.
  std::string path;        // Where the lookup found it; empty when run by its bare name.
};

// Blocks while the probe runs (at most 3 s from the first caller's context,
// which also bounds it) or while another caller's probe of the same name runs.
Availability ProbeTool(const ctx::Context& context, std::string_view name);

// Test seams: the clock the cache reads (null: the system clock), the probe's
// time limit (zero: 3 s), a function called when a caller starts waiting for
// another caller's probe (empty: none), and an empty cache.
void SetProbeClockForTest(const clock::Clock* clock);
void SetProbeTimeoutForTest(std::chrono::nanoseconds timeout);
void SetProbeWaitHookForTest(std::function<void(std::string_view name)> hook);
void ResetProbesForTest();

}  // namespace zolt::execpath
