#pragma once
// Swarm learning as a governed setting: the state the host publishes to the
// engine in its watch stream, and the source it is read from. Each
// publication is a new immutable record swapped in by compare-and-swap, so
// concurrent publishers never lose one and readers need no lock; the
// generation rises by exactly one per publication.
//
// Thread-safety: every member may be called from any thread. The reader and
// the fingerprint are called without any lock of the host and must not call
// into it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/contract/errors/result.h"

namespace zolt::nativehost {

struct SwarmLearningState {
  std::int64_t version = 1;
  std::uint64_t generation = 0;
  bool enabled = false;
  std::string policy_digest;  // 64 lower-case hex digits while enabled; else empty.
  std::string reason;         // "policy-version-unavailable", "generation-exhausted" or empty.
  bool operator==(const SwarmLearningState&) const = default;
};


class LearningSource {
 public:
  using Reader = std::function<bool()>;
  using Fingerprint = std::function<Result<std::string>()>;
  LearningSource(Reader reader, Fingerprint fingerprint);

  struct Reading {
    bool enabled = false;
    std::string digest, reason;
  };
  // Whether learning is allowed now and under which policy fingerprint; a
  // failing or invalid fingerprint, or a panic of either function, disables it
  // with "policy-version-unavailable".
  Reading Read() const;
  // Publishes a new state when the reading changed (or always, with `force`)
  // and returns the state current afterwards.
  SwarmLearningState Publish(bool force);
  SwarmLearningState Snapshot() { return Publish(false); }
  SwarmLearningState Changed() { return Publish(true); }
  // The current state; none before the first publication.
  std::optional<SwarmLearningState> Current() const;

 private:
  Reader reader_;
  Fingerprint fingerprint_;
  std::atomic<std::shared_ptr<const SwarmLearningState>> state_;
};

// Whether `quote` names exactly `state`, which must be enabled; the quote must
// have version 1, a generation other than 0 and a 64-digit lower-case digest.
bool MatchesLearningVersion(const std::optional<SwarmLearningState>& state, std::int64_t quote_version,
                            std::uint64_t quote_generation, const std::string& quote_digest);

}  // namespace zolt::nativehost
