#pragma once
// The OfficeCLI readiness snapshot, the one record that tells the page and
// callers whether the agent can use the managed OfficeCLI now, and the rules
// by which a new one is published: numbered, stamped, stored as current and
// handed to the emitter. The last snapshot that was ready and fresh is kept
// as the last good state: a later failed re-check shows it with a warning,
// unless the failure concerns that very generation.
//
// Thread-safety: Publication is safe from any thread. Its emitter runs while
// the publication lock is held: it must not call back and must stay short.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/error.h"
#include "backend/modules/officecli/service/ports.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::officecli::service {

struct ManagedOfficeReadiness {
  uint64_t Sequence = 0;
  std::string OperationID{};
  uint64_t OperationEpoch = 0;
  Time UpdatedAt{};
  bool Ready = false;
  std::string GenerationID{};
  std::string Version{};
  std::string SourceUsed{};
  bool ReceiptVerified = false;
  Time SmokeCheckedAt{};
  std::string RegisteredGeneration{};
  uint64_t ConfigGeneration = 0;
  uint64_t AppliedGeneration = 0;
  Time LiveCheckedAt{};
  std::string Reason{};
  std::string Warning{};
  std::string LastAttemptCode{};
  bool Fresh = false;
  bool UpdateCheckFailed = false;
  bool Checking = false;
  bool ForceUpdate = false;

  bool operator==(const ManagedOfficeReadiness&) const = default;
};

// The page's form: keys sequence, operationId*, operationEpoch, updatedAt,
// ready, generationId, version, sourceUsed, receiptVerified, smokeCheckedAt,
// registeredGeneration, configGeneration, appliedGeneration, liveCheckedAt,
// reason*, warning*, lastAttemptCode*, fresh, updateCheckFailed, checking,
// forceUpdate* (* left out when empty or false); times RFC 3339 with their
// fraction, an unset one "0001-01-01T00:00:00Z".
void to_json(nlohmann::json& out, const ManagedOfficeReadiness& r);
void from_json(const nlohmann::json& in, ManagedOfficeReadiness& r);

// A failure record with only a reason and a code.
ManagedOfficeReadiness Failure(std::string reason, std::string code);

// The id and number of the service's latest reconcile.
struct OperationRef {
  std::string id;
  uint64_t epoch = 0;
};

class Publication {
 public:
  using Emitter = std::function<void(const ManagedOfficeReadiness&)>;

  // `lifetime` gives the program's lifetime context (a failure publication
  // after it ended changes nothing); `latest` the latest reconcile, which
  // fills snapshots that carry none. Both are called under the lock.
  Publication(std::function<ctx::Context()> lifetime, std::function<OperationRef()> latest);

  void SetEmitter(Emitter emit);
  ManagedOfficeReadiness Current() const;
  std::optional<ManagedOfficeReadiness> LastGood() const;

  // Keeps `r` as the last good state when `good`, then publishes it.
  ManagedOfficeReadiness PublishSnapshot(bool good, ManagedOfficeReadiness r);
  // A reconcile starts: the current content under its id and epoch, checking
  // and not fresh.
  ManagedOfficeReadiness PublishChecking(const OperationRef& operation);
  // The local proof registered before the install lane ended: kept as good
  // when ready and fresh, published as checking.
  ManagedOfficeReadiness PublishInterimReadiness(ManagedOfficeReadiness r);
  // A failed attempt `f` caused by `e`, against the last good state.
  ManagedOfficeReadiness PublishAttemptFailure(const Error& e, ManagedOfficeReadiness f);
  // A failed install or local proof: the outcome's code and stage over the
  // wait snapshot's; a broken generation that was the good one drops it.
  ManagedOfficeReadiness PublishCliinstallFailure(const OperationSnapshot& s, const std::optional<InstallOutcome>& o,
                                                  const Error& e);

 private:
  ManagedOfficeReadiness PublishLocked(ManagedOfficeReadiness r);

  const std::function<ctx::Context()> lifetime_;
  const std::function<OperationRef()> latest_;
  mutable std::shared_mutex mu_;
  ManagedOfficeReadiness readiness_;                 // Guarded by mu_.
  uint64_t seq_ = 0;                                 // Guarded by mu_.
  Emitter emit_;                                     // Guarded by mu_.
  std::optional<ManagedOfficeReadiness> last_good_;  // Guarded by mu_.
};

}  // namespace zolt::officecli::service
