#pragma once
// Runs one registration step until it succeeds while the engine may still be
// starting: waits for the engine to run, retries through its boot window
// (503 answers, refused connections, time-outs) every `interval` until the
// deadline, gives up after `hard_fail_attempts` failures of any other kind,
// and stops at once when the engine refuses a capability or the app shuts down.
//
//   mcpregistry::GatewayBootRegistrar registrar{.wait_ready = ready, .deadline = now + 300s,
//                                              .interval = 1s, .hard_fail_attempts = 5};
//   TRY(registrar.Run(ctx, [&] { return registry.EnsureApplied(ctx, "pdf-mcp", seed); }));
//
// No state between runs; Run executes the step on the caller's thread.

#include <chrono>
#include <functional>
#include <optional>

#include "backend/adapters/mcpregistry/client/client.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::mcpregistry {

// "gateway never reached a running state"
extern const Error ErrNeverRunning;
// "gateway did not finish booting within the registration budget"
extern const Error ErrBootBudget;
// "gateway capability pending authorization"
extern const Error ErrPendingAuthorization;

struct GatewayBootRegistrar {
  using Clock = std::chrono::system_clock;
  // Waits up to the given time for the engine to run; absent: no wait.
  std::function<bool(std::chrono::nanoseconds)> wait_ready{};
  Clock::time_point deadline{};
  std::chrono::nanoseconds interval{};
  int hard_fail_attempts = 0;
  // The app's stop error: a step failing with it ends the run unchanged.
  std::optional<Error> stop_error{};
  // Seams; the wall clock and a pause cut short by the context when absent.
  std::function<Clock::time_point()> now{};
  std::function<bool(const ctx::Context&, std::chrono::nanoseconds)> wait{};

  Result<void> Run(const ctx::Context& call, const Step& step) const;
};

// Calls `wait` with `left` on the task "gateway-ready-wait" and answers the
// first of its answer and the context's end (false).
bool WaitReadyUntilLeft(const ctx::Context& call, const std::function<bool(std::chrono::nanoseconds)>& wait,
                        std::chrono::nanoseconds left);

}  // namespace zolt::mcpregistry
