#pragma once
// Which delivery region the machine is in, for the choice of mirror network:
// the hub's status endpoint reports the caller's location as a region code,
// the answer is cached (10 minutes after a success, 30 seconds after a
// failure), and ZOLT_UPDATE_REGION forces a region. A snapshot also says
// whether it is fresh and forced, and carries an epoch that changes whenever
// the region does, so callers can tell that an earlier mirror choice is out
// of date.
//
// Thread-safety: any number of tasks may call Snapshot at once; at most one
// probe runs at a time per override generation and the others wait for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::delivery {

struct RegionSnapshot {
  std::string Region{};                       // Trimmed, upper case; "" until first known.
  std::uint64_t RegionEpoch = 0;              // Up by one whenever Region changes.
  std::optional<clock::WallTime> ResolvedAt{};  // When Region was last published.
  bool Fresh = false;                         // A successful probe, or the override.
  bool Explicit = false;                      // From the override.

  // {"region":...,"region_epoch":...,"resolved_at":...,"fresh":...,"explicit":...};
  // resolved_at is RFC 3339 (0001-01-01T00:00:00Z before any region).
  std::string ToJSON() const;
  bool operator==(const RegionSnapshot&) const = default;
};

// Asks for the region text.
using Probe = std::function<Result<std::string>(const ctx::Context& context)>;
// Reads an environment variable; "" when unset.
using Getenv = std::function<std::string(const std::string& name)>;

// A snapshot and the error of the probe that made it (a failed probe keeps
// the last region, marked not fresh), or the caller's context error with an
// empty snapshot.
struct SnapshotResult {
  RegionSnapshot snapshot{};
  std::optional<Error> err{};
};

class Provider {
 public:
  // Use NewProvider / NewHTTPProvider.
  Provider(Probe probe, const clock::Clock& clock, Getenv getenv, std::chrono::nanoseconds success_ttl,
           std::chrono::nanoseconds failure_ttl);
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The current snapshot; `force` probes even before the cached answer
  // expires. Blocks while a probe runs (at most until `context` ends).
  SnapshotResult Snapshot(const ctx::Context& context, bool force);

 private:
  struct Pass {
    RegionSnapshot snapshot;
    std::optional<Error> err;
    bool again = false;
  };
  struct RegionFlight {
    std::uint64_t generation = 0;
    ctx::Cancelable done;
  };
  Pass snapshotPass(const ctx::Context& context, bool force);
  void publishLocked(const std::string& region, clock::WallTime at, bool explicit_region);

  const Probe probe_;
  const clock::Clock& now_;
  const Getenv getenv_;
  const std::chrono::nanoseconds success_ttl_;
  const std::chrono::nanoseconds failure_ttl_;

  std::mutex mu_;
  RegionSnapshot snapshot_;                        // Guarded by mu_.
  std::optional<Error> last_err_;                  // Guarded by mu_.
  std::optional<clock::WallTime> expires_;         // Guarded by mu_; none: probe at once.
  std::uint64_t generation_ = 0;                   // Guarded by mu_.
  bool override_seen_ = false;                     // Guarded by mu_.
  std::string override_;                           // Guarded by mu_.
  std::shared_ptr<RegionFlight> inflight_;         // Guarded by mu_.
};

// A provider. Absent parts take their defaults: the default probe over the
// default client and the built-in status URL, the system clock, the process
// environment; a TTL at or below zero means 10 minutes (success) or 30
// seconds (failure). `clock` is not owned and must outlive the provider.
std::shared_ptr<Provider> NewProvider(Probe probe = {}, const clock::Clock* clock = nullptr, Getenv getenv = {},
                                      std::chrono::nanoseconds success_ttl = {},
                                      std::chrono::nanoseconds failure_ttl = {});
// A provider whose probe asks `status_url` (the built-in one when empty)
// through `client` (the default one when absent).
std::shared_ptr<Provider> NewHTTPProvider(std::optional<netproxy::Client> client, std::string status_url);

// Trimmed and upper-cased.
std::string NormalizeRegion(std::string_view text);

// The built-in status URL: the hub's public web origin and "/api/status".
std::string StatusURL();

// GETs `url` (Accept: application/json, 4 s limit) and reads the text field
// "loc" of the JSON object in the first 1 MiB of the answer, normalised.
// Errors: the transport's, "region status HTTP <status>", the decoder's.
Probe defaultProbe(std::optional<netproxy::Client> client, std::string url);

}  // namespace zolt::delivery
