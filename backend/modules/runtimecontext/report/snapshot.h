#pragma once
// The runtime configuration snapshot: what this installation looks like at
// the moment of reading (account, deployment, hub, engine, node), each fact a
// keyed value with its origin, each unreadable part saying so, and the
// findings with their recovery. Assembled from independent providers under a
// per-provider time budget, kept behind a single-flight cache, and rendered
// as the text the agent is given.
//
//   Cache cache([](const ctx::Context& c) { return Assemble(c, std::nullopt, providers); }, 15s);
//   std::string text = Render(cache.Get(ctx::Context::Background()), /*on_request=*/false);
//
// Snapshots are values; every reader gets its own copy. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/runtimereport/check.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::runtimecontext {

using runtimereport::Check;

// Audiences of a signal: only in the standing context, only on request, or
// both (empty).
inline constexpr std::string_view kScopeAmbient = "ambient";
inline constexpr std::string_view kScopeOnRequest = "on_request";

struct Signal {
  std::string key{};     // Section id first: "hub.effective".
  std::string value{};   // "yes"/"no" for booleans.
  std::string source{};  // Where the value came from; may be empty.
  std::string scope{};   // kScopeAmbient, kScopeOnRequest or empty.
  bool operator==(const Signal&) const = default;
};

struct Candidate {
  std::string source{};
  std::string label{};
  std::string value{};
  bool chosen = false;
  std::string skipped{};  // Why it was not taken; empty when chosen or unset.
  bool operator==(const Candidate&) const = default;
};

// A value chosen from ranked candidates.
struct Resolution {
  std::string value{};  // Empty when nothing was chosen.
  std::string source{};  // "unset" when nothing was chosen.
  std::string label{};
  std::vector<Candidate> candidates{};
  bool Resolved() const { return !value.empty(); }
  bool operator==(const Resolution&) const = default;
};

struct Section {
  std::string id{};
  std::string title{};
  std::vector<Signal> signals{};
  std::vector<Check> checks{};
  std::optional<Resolution> hub{};
  bool degraded = false;
  std::string degraded_reason{};
};

struct Snapshot {
  std::int64_t generated_at_ms = 0;  // 0 when assembled without a clock.
  std::vector<Section> sections{};   // Sorted by id.
  bool on_demand = false;            // Narrowed for the on-request audience.

  // A copy with only the signals of that audience; checks, chains and
  // degraded state stay.
  Snapshot ForAudience(bool on_request) const;
  // The value of the first signal `key` in the sections `section_id`, or "".
  std::string SignalValue(std::string_view section_id, std::string_view key) const;
};

// Whether a signal of `scope` belongs to the audience.
bool InRender(std::string_view scope, bool on_request);
// "fail" 3, "warn" 2, "info" 1, anything else 0.
int Rank(std::string_view severity);

// One part of the snapshot. Collect must honour its context and tolerate
// running concurrently with the other providers.
struct Provider {
  std::string id;
  std::function<Section(const ctx::Context&)> collect;
};

// Runs every provider on a task of its own, each within 250 ms: one that
// overruns or panics gives a degraded section with the reason, the others
// are unaffected. Sections come out sorted by id, lists never null, every
// text that may carry a credential redacted. `now_ms`, when given, stamps
// generated_at_ms.
Snapshot Assemble(const ctx::Context& context, const std::function<std::int64_t()>& now_ms,
                  const std::vector<Provider>& providers);

// The findings: a "warn" for each degraded section before that section's own
// checks, all ordered by rank, highest first, stable among equals.
std::vector<Check> Checks(const Snapshot& snapshot);

// The text the agent is given for that audience. Carries no timestamp, so two
// renders of one snapshot are identical.
std::string Render(const Snapshot& snapshot, bool on_request);

// Single-flight cache of assembled snapshots: at most one assembly runs per
// generation and all its readers share the result; Invalidate starts a new
// generation. Any thread.
class Cache {
 public:
  using AssembleFn = std::function<Snapshot(const ctx::Context&)>;
  using NowMs = std::function<std::int64_t()>;

  // `now_ms` defaults to the wall clock.
  Cache(AssembleFn assemble, std::chrono::milliseconds ttl, NowMs now_ms = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A copy of the cached snapshot while it is younger than the time-to-live
  // and of the current generation, else a fresh one. A caller whose context
  // ends while it waits for another caller's assembly gets an empty snapshot.
  // A panic of the assembly reaches the caller that ran it; its waiters retry.
  Snapshot Get(const ctx::Context& context);
  // Drops the cached snapshot; a running assembly still serves its waiters
  // but is not cached.
  void Invalidate();

 private:
  struct Flight {
    std::uint64_t gen = 0;
    bool done = false;                 // Guarded by Cache::mu_.
    std::optional<Snapshot> result{};  // Guarded by Cache::mu_; none when the assembly panicked.
  };

  const AssembleFn assemble_;
  const std::chrono::milliseconds ttl_;
  const NowMs now_ms_;
  std::mutex mu_;
  std::condition_variable flight_done_;  // Signalled under mu_ when a flight ends.
  std::uint64_t generation_ = 0;              // Guarded by mu_.
  std::optional<Snapshot> cached_{};          // Guarded by mu_.
  std::uint64_t cached_gen_ = 0;              // Guarded by mu_.
  std::int64_t cached_at_ms_ = 0;             // Guarded by mu_.
  std::shared_ptr<Flight> inflight_{};        // Guarded by mu_.
};

}  // namespace zolt::runtimecontext
