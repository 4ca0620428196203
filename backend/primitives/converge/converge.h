#pragma once
// Keeping registrations in an outside registry in line with on/off states that
// change at any time. A change costs at most one further pass, two passes over
// the same registrations never overlap, triggers never queue up behind a slow
// registry, and a step the registry defers until a capability is granted parks
// its switch until the next Rearm instead of being retried.
//
//   converge::Switch media({
//       .enabled = [&] { return flags.On("media"); },
//       .registrations = {{"image-generation-mcp", RegisterImage, UnregisterImage}},
//       .apply = [&](const converge::Step& step) { return step.ensure(); },
//       .failure = "media generation registration failed",
//       .deferred = IsPendingAuthorization,
//   });
//   media.Converge();  // on every change of the wanted state
//   media.Rearm();     // when a grant may have arrived

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::converge {

// Starts `drain` on some task; it must not run `drain` twice.
using SpawnFunc = std::function<void(std::function<void()> drain)>;

// Runs `pass` so that triggers arriving while a pass runs merge into one
// further pass: every trigger is followed by at least one start of `pass`
// that begins after it, and at most one drain (a run of passes) runs at a time.
// Thread-safety: any thread. The drain shares the coalescer's state, so it may
// outlive the Coalescer object.
class Coalescer {
 public:
  // Without `spawn`, each drain runs on a task of its own ("converge-drain").
  explicit Coalescer(std::function<void()> pass, SpawnFunc spawn = nullptr);

  void Trigger();
  // True while a trigger waits that no pass has started to serve: a long pass
  // may stop early and leave its work to the pass that follows.
  bool Superseded() const;

  // Runs `hook` in a drain after a pass found no trigger waiting and before
  // the drain marks itself idle: the window a late trigger must not be lost in.
  void SetBeforeIdleForTest(std::function<void()> hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A flag with which a multi-step round records that one of its steps waits for
// an authorisation. Copies share the flag. Thread-safety: any thread.
class RoundVerdict {
 public:
  RoundVerdict();
  void Hold();
  bool Held() const;
  void Reset();
  // A function that, when the verdict is held, clears it in one atomic step
  // and calls `fn`; otherwise does nothing.
  std::function<void()> ResumeWith(std::function<void()> fn) const;

 private:
  std::shared_ptr<std::atomic<bool>> held_;
};

// One step that applies a registration in the wanted direction.
struct Step {
  std::string label{};
  std::function<Result<void>()> ensure{};
};

// One named registration.
struct Registration {
  std::string label{};
  std::function<Result<void>()> register_fn{};
  std::function<Result<void>()> unregister_fn{};

  // (label, register_fn) when enabled, else (label + "-unregister", unregister_fn).
  Step StepFor(bool enabled) const;
};

struct SwitchConfig {
  std::function<bool()> enabled{};  // The wanted state, read once per pass.
  std::function<bool()> ready{};    // Optional; while false, Converge does nothing.
  std::vector<Registration> registrations{};  // Applied in this order.
  std::function<Result<void>(const Step&)> apply{};
  std::string failure{};  // Warning text of a failed step.
  // Optional: the error means the step waits until it is authorised.
  std::function<bool(const Error&)> deferred{};
  // Optional: the error only means the program is quitting.
  std::function<bool(const Error&)> leaving{};
  SpawnFunc spawn{};  // Optional; handed to the switch's coalescer.
  // Optional: replaces the warning of a failed step.
  std::function<void(const Step&, bool enabled, const Error&)> report{};
  // Optional: replaces the debug line of a deferred step.
  std::function<void(const Step&, bool enabled, const Error&)> deferral{};
};

// Converges a list of registrations to the enabled or disabled state, one pass
// at a time, with a verdict per epoch: once a step of epoch e is deferred, the
// switch does nothing until Rearm opens epoch e + 1. Step errors never stop it
// for good: a failure is logged (domain "app") and the pass goes on; quitting
// ends a pass quietly. Thread-safety: any thread; a pass and a ConvergeThrough
// never run at the same time. Passes run on the coalescer's tasks and share
// the switch's state, so the Switch object may go first.
class Switch {
 public:
  explicit Switch(SwitchConfig config);

  // The step of every registration for the wanted state, in order.
  std::vector<Step> Steps() const;
  // Starts a pass unless not ready or the current epoch is held.
  void Converge();
  // Opens a new epoch, then Converge.
  void Rearm();
  // Hands every step of Steps to `apply`, in order, holding the switch's turn;
  // ignores the verdict and readiness. Blocks while a pass runs.
  void ConvergeThrough(const std::function<void(std::string_view label, const std::function<Result<void>()>& ensure)>& apply);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zolt::converge
