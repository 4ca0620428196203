#pragma once
// The page's window on the engine process: where the engine listens and with
// which token, what state it is in, facts for the diagnostics screen, and the
// few controls the page may use (restart, leaving safe mode with a full boot,
// resolving a data-directory collision). Every member is a bound method the
// page reaches through the binding registry, which runs it under the binding
// guard labelled "SidecarAPI.<Member>".
//
//   api::SidecarAPI sidecar(port, [&](std::string_view phase) { boot_phases.Mark(phase); });
//   bindings::Bindings registry(logger, {bindings::Bind(&sidecar)}, {});
//   // "bindings.SidecarAPI.SidecarStatus" -> {"kind":"running","pid":4242,...}
//
// The read members never fail; with no port they answer empty records, empty
// lists or null. GatewayEndpoint, SidecarStatus and the three control members
// need the port: without one they panic, and the guard answers the empty
// result (the control members also its "failed internally" error). Only the
// control members (SidecarRestart, SidecarRetryFullBoot,
// SidecarResolveDataDirCollision) return an error, and only the restart's.
//
// Thread-safety: members may run concurrently with each other and with the
// supervisor; the object holds nothing that changes after construction.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/sidecar/api/dto.h"
#include "backend/modules/sidecar/service/port.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::sidecar::api {

class SidecarAPI {
 public:
  // Marks a boot phase ("endpoint_first_call", "endpoint_first_return"); the
  // recorder keeps only the first mark of a name. Called on the page call's
  // thread.
  using PhaseMark = std::function<void(std::string_view phase)>;

  // `lifecycle` may be null (see above); `mark_phase` may be empty. `clock`
  // (not owned) dates the boot-shell and silence durations.
  explicit SidecarAPI(std::shared_ptr<service::Supervisor> lifecycle, PhaseMark mark_phase = {},
                      const clock::Clock& clock = clock::System());

  // {"http_base","ws_url","token"[,"cache_scope"]}: the token only while the
  // engine serves ("" when it runs without authentication, else null). May
  // wait up to about 8 s for the supervisor's first decision.
  service::Endpoint GatewayEndpoint() const;
  // The current status; probes the engine's version (at most 4 s) while it
  // runs.
  SidecarStatusDto SidecarStatus() const;
  SidecarInfoDto SidecarInfo() const;
  std::vector<SidecarInstanceDto> SidecarInstances() const;
  // Oldest first.
  std::vector<SidecarEventDto> SidecarEvents() const;
  // One health probe of the engine.
  ReadinessProbeDto SidecarProbeReadiness() const;
  // Restarts the engine and answers the fresh status; blocks until the
  // supervisor's restart returns. Error: the restart's, unchanged.
  Result<SidecarStatusDto> SidecarRestart() const;
  // Clears safe boot, so the next spawn is a full boot, then restarts as
  // SidecarRestart. Safe boot stays cleared when the restart fails.
  Result<SidecarStatusDto> SidecarRetryFullBoot() const;
  // The foreign engine on this agent home, or none.
  std::optional<DataDirCollisionDto> SidecarDataDirCollision() const;
  // Evicts that foreign engine, then restarts as SidecarRestart.
  Result<SidecarStatusDto> SidecarResolveDataDirCollision() const;
  // The governed settings that wait for a restart.
  std::vector<std::string> GovernedRestartPending() const;

  // The type "SidecarAPI" and its members above, for the binding registry.
  static shell::bindings::TypeDescription<SidecarAPI> Describe();

 private:
  friend SidecarStatusDto StatusDtoFor(const SidecarAPI& api, const sidecar::SidecarStatus* status);

  SidecarStatusDto StatusDto(const service::Status& status) const;
  std::optional<std::string> BinaryVersionOrNil() const;
  // SidecarStatus under its own guard: a panic there leaves the empty status.
  SidecarStatusDto GuardedStatus() const;
  // The port, which the members that need it require.
  service::Supervisor& Port() const;

  const std::shared_ptr<service::Supervisor> lifecycle_;
  const PhaseMark mark_phase_;
  const clock::Clock& clock_;
};

// The page's form of a supervisor status value, converted with the registered
// status converter: kind "idle" when `status` is null or no converter is
// registered. The app host sends it with every status change.
SidecarStatusDto StatusDtoFor(const SidecarAPI& api, const sidecar::SidecarStatus* status);

}  // namespace zolt::sidecar::api
