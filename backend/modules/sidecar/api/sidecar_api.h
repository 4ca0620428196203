#pragma once
// The page's window on the engine process: where the engine listens and with
// which token, what state it is in, facts for the diagnostics screen, and the
// few controls the page may use (restart, leaving safe mode with a full boot,
// resolving a data-directory collision). Every member is a bound method: it
// runs under the binding guard labelled "SidecarAPI.<Member>" and returns the
// answer the page gets (bindingsafe::BoundAnswer, boundary.h).
//
//   api::SidecarAPI sidecar(port, [&](std::string_view phase) { boot_phases.Mark(phase); });
//   bindingsafe::BoundAnswer status = sidecar.SidecarStatus();  // {"kind":"running","pid":4242,...}
//
// The read members never fail; with no port they answer empty records, empty
// lists or null. GatewayEndpoint, SidecarStatus and the three control members
// need the port: without one they end in the guard's "failed internally"
// answer. Only the control members (SidecarRestart, SidecarRetryFullBoot,
// SidecarResolveDataDirCollision) return an error, and only the restart's.
//
// Thread-safety: members may run concurrently with each other and with the
// supervisor; the object holds nothing that changes after construction.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/clock/clock.h"
#include "backend/modules/sidecar/service/port.h"

namespace zolt::bindingsafe {
struct BoundAnswer;
}

namespace zolt::sidecar::api {

// The engine's status as the page shows it. Each optional member is written
// to the JSON when present, even when zero or empty; the flags only when true.
struct SidecarStatusDto {
  std::string kind{};
  std::optional<int> pid{};
  std::optional<int> attempts{};
  std::optional<std::string> reason{};
  std::optional<std::string> binary_version{};
  std::optional<std::string> bundled_version{};
  std::optional<std::string> failure_code{};
  std::optional<std::string> failure_detail{};
  std::optional<std::string> failure_endpoint{};
  std::optional<std::string> failure_timeout{};
  std::optional<std::string> failure_diagnostic{};
  std::optional<std::string> failure_listen_note{};
  std::optional<std::string> log_tail{};
  std::optional<std::int64_t> waiting_secs{};
  std::optional<std::int64_t> silent_secs{};
  bool safe_boot = false;
  std::optional<std::string> backoff_cause{};
  std::optional<int> backoff_exit_code{};
  bool self_heal = false;
};
// {"kind",["pid"],["attempts"],["reason"],...}: the keys above, in that order.
void to_json(nlohmann::json& out, const SidecarStatusDto& dto);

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
  bindingsafe::BoundAnswer GatewayEndpoint() const;
  // SidecarStatusDto of the current status; probes the engine's version
  // (at most 4 s) while it runs.
  bindingsafe::BoundAnswer SidecarStatus() const;
  // {"agent_dir","endpoint","port_redirected","auth_off","gateway_secret_status",
  //  "heartbeat_degraded","safe_boot","last_probe_diagnostic"[,"last_self_heal"]}
  bindingsafe::BoundAnswer SidecarInfo() const;
  // [{"agent_dir","endpoint","pid","started_at_ms","version","owned_by_this_app"}...]
  bindingsafe::BoundAnswer SidecarInstances() const;
  // [{"at_ms","kind","detail"}...], oldest first.
  bindingsafe::BoundAnswer SidecarEvents() const;
  // {"ok","endpoint","diagnostic","crate_name","status_code"}: one health
  // probe of the engine.
  bindingsafe::BoundAnswer SidecarProbeReadiness() const;
  // Restarts the engine and answers the fresh status; blocks until the
  // supervisor's restart returns. On failure: the empty status and its error.
  bindingsafe::BoundAnswer SidecarRestart() const;
  // Clears safe boot, so the next spawn is a full boot, then restarts as
  // SidecarRestart. Safe boot stays cleared when the restart fails.
  bindingsafe::BoundAnswer SidecarRetryFullBoot() const;
  // {"pid","exe_path"} of a foreign engine on this agent home, or null.
  bindingsafe::BoundAnswer SidecarDataDirCollision() const;
  // Evicts that foreign engine, then restarts as SidecarRestart.
  bindingsafe::BoundAnswer SidecarResolveDataDirCollision() const;
  // The governed settings that wait for a restart: a list of texts.
  bindingsafe::BoundAnswer GovernedRestartPending() const;

 private:
  friend SidecarStatusDto StatusDtoFor(const SidecarAPI& api, const sidecar::SidecarStatus* status);

  SidecarStatusDto StatusDto(const service::Status& status) const;
  std::optional<std::string> BinaryVersionOrNil() const;
  SidecarStatusDto CurrentStatus() const;
  // The current status under its own guard: a panic there leaves the empty status.
  SidecarStatusDto GuardedStatus() const;
  Result<SidecarStatusDto> RestartAndReport() const;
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
