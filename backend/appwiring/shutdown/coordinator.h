#pragma once
// The teardown runner: every owner (one per service to stop) runs at once on
// a task of its own. Owners that are not critical are asked to cancel once
// the grace period has passed; at the budget every owner is cancelled and the
// ones still running are abandoned, so that the program ends anyway. An
// abandoned owner keeps running on its task and nothing waits for it: the
// process must then end without running static destructors under it.
//
//   shutdown::Coordinator coordinator({.grace = 800ms, .budget = 20s});
//   std::vector<shutdown::OwnerResult> results = coordinator.Run(shell_ctx, owners);
//   shutdown::Report(log, results);
//
// Thread-safety: Run may be called from any thread, also concurrently; each
// call has its own state.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::shutdown {

inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimedOut = "timed_out";
inline constexpr std::string_view kSkipped = "skipped";

struct Owner {
  std::string name;
  // Not cancelled at the grace point; only the budget stops waiting for it.
  bool critical = false;
  // Stops the service. Absent: the owner is skipped.
  std::function<std::optional<Error>(const ctx::Context&)> run;
};

struct OwnerResult {
  std::string name;
  bool critical = false;
  std::chrono::nanoseconds elapsed{0};  // start of the run to its return
  std::optional<Error> err;             // what the run returned, or its caught panic
  bool timed_out = false;               // the budget ran out first
  bool done = false;                    // the run returned
  bool cancel_requested = false;        // the coordinator cancelled it before it returned
  std::string outcome;
};

struct Options {
  // Zero or less: 800 ms.
  std::chrono::nanoseconds grace = std::chrono::milliseconds(800);
  // Zero or less: 2 s. Shorter than the grace period: raised to it.
  std::chrono::nanoseconds budget = std::chrono::seconds(20);
};

// "cancelled" when cancellation was requested or the error is (or wraps) a
// context's cancellation or deadline; otherwise "completed" without an error
// and "error" with one.
std::string_view Classify(const std::optional<Error>& err, bool cancel_requested);

class Coordinator {
 public:
  explicit Coordinator(Options options);

  std::chrono::nanoseconds Grace() const { return grace_; }
  std::chrono::nanoseconds Budget() const { return budget_; }

  // One result per owner, in owner order. Returns once every owner with a run
  // has returned or the budget has passed, whichever is first.
  std::vector<OwnerResult> Run(const ctx::Context& parent, const std::vector<Owner>& owners) const;

 private:
  std::chrono::nanoseconds grace_;
  std::chrono::nanoseconds budget_;
};

// What the teardown left behind, read from the results.
struct Summary {
  std::vector<std::string> pending;  // owners abandoned at the budget
  bool sidecar_stopped = false;      // "sidecar_process_group" returned in time without an error
};

// Logs each owner's outcome to `log` and, when owners were abandoned,
// "shutdown budget exceeded" naming them.
Summary Report(const applog::Logger& log, const std::vector<OwnerResult>& results);

}  // namespace zolt::shutdown
