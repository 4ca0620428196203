#pragma once
// Renderer recovery's decisions: when a page renderer fails, reload the page
// at most `attempts` times in a row, give each reload `timeout` to report
// ready, and otherwise (or when the browser itself is gone) ask the host to
// show the recovery window. A failure at least `cooldown` after the previous
// one starts a fresh series.
//
//   auto coordinator = Coordinator::New(kPolicy, host, [&] { return quitting; });
//   coordinator->SetGeneration(incarnation << 32);
//   coordinator->Failure({.kind = 1, .reason = 3});   // host.Reload(g, current, done)
//   coordinator->Ready(g);                            // host.Recovered(current)
//
// Every step carries a generation; a time-out, a `done`, a ready report or a
// window click of an older generation does nothing, and nothing acts once
// `stopping` answers true or Stop was called.
//
// Thread-safety: any thread. The host is called without the coordinator's
// lock held, except for the commit function of CommitNative.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/contract/errors/result.h"

namespace zolt::rendererrecovery {

// One failed browser process. Kinds: 0 the browser, 1 the page's renderer,
// 3 a frame's renderer; only those three are taken over.
struct Failure {
  int kind = 0;
  int reason = -1;           // -1 when unknown.
  std::int32_t exit_code = 0;
};

struct Policy {
  int attempts = 2;
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds cooldown{std::chrono::seconds(60)};
};
inline constexpr Policy kPolicy{};

// Whether a call still belongs to the coordinator's present generation.
using Current = std::function<bool()>;
using Done = std::function<void(Result<void>)>;

// What the coordinator asks of its owner. Called on any thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual void Failed(const Failure& failure, Current current) = 0;
  virtual void Recovered(Current current) = 0;
  // Reloads the page for `generation`; `done` reports how the navigation went.
  virtual void Reload(std::uint64_t generation, Current current, Done done) = 0;
};

// Stops a one-shot timer; calling it after the timer ran does nothing.
using Cancel = std::function<void()>;
// The clock and one-shot timers a coordinator runs on (injected in tests).
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<Cancel(std::chrono::milliseconds delay, std::function<void()> fn)> after;
};
// The steady clock, and timers that run their function on a task of their own.
Clock SystemClock();

class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  // `host` must outlive the coordinator's calls into it.
  static std::shared_ptr<Coordinator> New(Policy policy, Host& host, std::function<bool()> stopping,
                                          Clock clock = SystemClock());

  // The generation to count from (a new incarnation's base).
  void SetGeneration(std::uint64_t generation);

  // An automatic failure report.
  void Failure(const rendererrecovery::Failure& failure);
  // "Reload" in the recovery window: a fresh series, unless a reload is in
  // flight, which it never interrupts.
  void Retry(const rendererrecovery::Failure& failure);
  // The reloaded page of `generation` reported ready.
  void Ready(std::uint64_t generation);
  // For good: every later call does nothing.
  void Stop();

  // Runs `commit` while holding the lock when a reload of `generation` is in
  // flight and not yet committed, so a reload navigates at most once per
  // generation. Error "native recovery authorization expired" otherwise,
  // without running it; the commit's own error unchanged.
  Result<void> CommitNative(std::uint64_t generation, const std::function<Result<void>()>& commit);

  // A `current` function bound to `generation`.
  Current CurrentFor(std::uint64_t generation);

 private:
  Coordinator(Policy policy, Host& host, std::function<bool()> stopping, Clock clock);
  void Take(const rendererrecovery::Failure& failure, bool manual);
  void Finish(std::uint64_t generation, const rendererrecovery::Failure& failure, bool success);
  bool IsCurrent(std::uint64_t generation);
  void CancelLocked();

  const Policy policy_;
  Host& host_;
  const std::function<bool()> stopping_;
  const Clock clock_;

  std::mutex mu_;
  std::uint64_t generation_ = 0;  // Guarded by mu_; raised by every cancellation.
  int attempts_ = 0;              // Guarded by mu_.
  std::optional<std::chrono::steady_clock::time_point> last_failure_;  // Guarded by mu_.
  bool pending_ = false;          // Guarded by mu_.
  bool committed_ = false;        // Guarded by mu_.
  Cancel timer_;                  // Guarded by mu_.
  bool stopped_ = false;          // Guarded by mu_.
};

}  // namespace zolt::rendererrecovery
