#include "backend/modules/sidecar/api/sidecar_api.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/contract/errors/panic.h"
#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/bindingsafe/boundary.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::api {
namespace {

using namespace std::chrono_literals;

// How long the status waits for the engine's version.
constexpr auto kVersionProbeTimeout = 4s;

// Process-wide: one logger for every bound engine object.
const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("sidecar_api");
  return logger;
}

template <typename T>
void PutIfPresent(nlohmann::json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

std::optional<std::string> UnlessEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Whole seconds from `since` to `now`, truncated, never below 0.
std::int64_t SecondsSince(clock::WallTime since, clock::WallTime now) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

struct StartupSelfHealDto {
  std::int64_t at_ms = 0;
  std::string kind{};
  std::string file{};
  std::string original{};
};

void to_json(nlohmann::json& out, const StartupSelfHealDto& dto) {
  out = {{"at_ms", dto.at_ms}, {"kind", dto.kind}, {"file", dto.file}, {"original", dto.original}};
}

struct SidecarInfoDto {
  std::string agent_dir{};
  std::string endpoint{};
  bool port_redirected = false;
  bool auth_off = false;
  gatewaysecret::GatewaySecretStatusDto gateway_secret_status{};
  bool heartbeat_degraded = false;
  bool safe_boot = false;
  std::string last_probe_diagnostic{};
  std::optional<StartupSelfHealDto> last_self_heal{};
};

void to_json(nlohmann::json& out, const SidecarInfoDto& dto) {
  out = {{"agent_dir", dto.agent_dir},
         {"endpoint", dto.endpoint},
         {"port_redirected", dto.port_redirected},
         {"auth_off", dto.auth_off},
         {"gateway_secret_status", dto.gateway_secret_status},
         {"heartbeat_degraded", dto.heartbeat_degraded},
         {"safe_boot", dto.safe_boot},
         {"last_probe_diagnostic", dto.last_probe_diagnostic}};
  PutIfPresent(out, "last_self_heal", dto.last_self_heal);
}

struct SidecarInstanceDto {
  std::string agent_dir{};
  std::string endpoint{};
  int pid = 0;
  std::int64_t started_at_ms = 0;
  std::string version{};
  bool owned_by_this_app = false;
};

void to_json(nlohmann::json& out, const SidecarInstanceDto& dto) {
  out = {{"agent_dir", dto.agent_dir},         {"endpoint", dto.endpoint}, {"pid", dto.pid},
         {"started_at_ms", dto.started_at_ms}, {"version", dto.version},   {"owned_by_this_app", dto.owned_by_this_app}};
}

struct SidecarEventDto {
  std::int64_t at_ms = 0;
  std::string kind{};
  std::string detail{};
};

void to_json(nlohmann::json& out, const SidecarEventDto& dto) {
  out = {{"at_ms", dto.at_ms}, {"kind", dto.kind}, {"detail", dto.detail}};
}

struct ReadinessProbeDto {
  bool ok = false;
  std::string endpoint{};
  std::string diagnostic{};
  std::string crate_name{};
  int status_code = 0;
};

void to_json(nlohmann::json& out, const ReadinessProbeDto& dto) {
  out = {{"ok", dto.ok},
         {"endpoint", dto.endpoint},
         {"diagnostic", dto.diagnostic},
         {"crate_name", dto.crate_name},
         {"status_code", dto.status_code}};
}

struct DataDirCollisionDto {
  int pid = 0;
  std::string exe_path{};
};

void to_json(nlohmann::json& out, const DataDirCollisionDto& dto) {
  out = {{"pid", dto.pid}, {"exe_path", dto.exe_path}};
}

}  // namespace

void to_json(nlohmann::json& out, const SidecarStatusDto& dto) {
  out = nlohmann::json::object();
  out["kind"] = dto.kind;
  PutIfPresent(out, "pid", dto.pid);
  PutIfPresent(out, "attempts", dto.attempts);
  PutIfPresent(out, "reason", dto.reason);
  PutIfPresent(out, "binary_version", dto.binary_version);
  PutIfPresent(out, "bundled_version", dto.bundled_version);
  PutIfPresent(out, "failure_code", dto.failure_code);
  PutIfPresent(out, "failure_detail", dto.failure_detail);
  PutIfPresent(out, "failure_endpoint", dto.failure_endpoint);
  PutIfPresent(out, "failure_timeout", dto.failure_timeout);
  PutIfPresent(out, "failure_diagnostic", dto.failure_diagnostic);
  PutIfPresent(out, "failure_listen_note", dto.failure_listen_note);
  PutIfPresent(out, "log_tail", dto.log_tail);
  PutIfPresent(out, "waiting_secs", dto.waiting_secs);
  PutIfPresent(out, "silent_secs", dto.silent_secs);
  if (dto.safe_boot) out["safe_boot"] = true;
  PutIfPresent(out, "backoff_cause", dto.backoff_cause);
  PutIfPresent(out, "backoff_exit_code", dto.backoff_exit_code);
  if (dto.self_heal) out["self_heal"] = true;
}

SidecarAPI::SidecarAPI(std::shared_ptr<service::Supervisor> lifecycle, PhaseMark mark_phase,
                       const clock::Clock& clock)
    : lifecycle_(std::move(lifecycle)), mark_phase_(std::move(mark_phase)), clock_(clock) {}

service::Supervisor& SidecarAPI::Port() const {
  // The composition root always supplies the port; a call without it is a bug.
  ZOLT_CHECK(lifecycle_ != nullptr);
  return *lifecycle_;
}

std::optional<std::string> SidecarAPI::BinaryVersionOrNil() const {
  if (!lifecycle_) return std::nullopt;
  const ctx::Cancelable bounded = ctx::WithTimeout(ctx::Context::Background(), kVersionProbeTimeout);
  Result<std::string> version = lifecycle_->BinaryVersion(bounded.context);
  bounded.cancel();
  if (!version) {
    Log().Warn("binary version probe failed", {{"err", version.error()}});
    return std::nullopt;
  }
  return UnlessEmpty(*version);
}

SidecarStatusDto SidecarAPI::StatusDto(const service::Status& status) const {
  SidecarStatusDto dto{.kind = status.kind};
  const std::string_view kind = status.kind;
  if (kind == service::kKindStarting) {
    dto.pid = status.pid;
  } else if (kind == service::kKindRunning || kind == service::kKindRunningAdopted) {
    if (kind == service::kKindRunning) dto.pid = status.pid;
    dto.binary_version = BinaryVersionOrNil();
    dto.bundled_version = UnlessEmpty(CarriedEngineVersion());
    if (kind == service::kKindRunning && lifecycle_) dto.safe_boot = lifecycle_->SafeBootActive();
  } else if (kind == service::kKindBootShell) {
    dto.pid = status.pid;
    dto.waiting_secs = SecondsSince(status.since, clock_.Now());
  } else if (kind == service::kKindUnresponsive) {
    dto.pid = status.pid;
    dto.silent_secs = SecondsSince(status.since, clock_.Now());
  } else if (kind == service::kKindBackoff) {
    dto.attempts = status.attempts;
    dto.reason = status.reason;
    dto.backoff_cause = UnlessEmpty(status.cause);
    dto.backoff_exit_code = status.exit_code;
    dto.self_heal = status.self_heal;
  } else if (kind == service::kKindGaveUp) {
    const service::Failure& f = status.failure;
    dto.reason = status.reason;
    dto.failure_code = UnlessEmpty(f.code);
    dto.failure_detail = UnlessEmpty(f.detail);
    dto.failure_endpoint = UnlessEmpty(f.endpoint);
    dto.failure_timeout = UnlessEmpty(f.timeout);
    dto.failure_diagnostic = UnlessEmpty(f.diagnostic);
    dto.failure_listen_note = UnlessEmpty(f.listen_note);
    dto.log_tail = UnlessEmpty(f.log_tail);
  } else if (kind == service::kKindIncompatible) {
    dto.reason = status.reason;
  } else if (kind != service::kKindIdle && kind != service::kKindBinaryMissing) {
    dto.kind = service::kKindIdle;
  }
  return dto;
}

SidecarStatusDto SidecarAPI::CurrentStatus() const { return StatusDto(Port().Status()); }

SidecarStatusDto SidecarAPI::GuardedStatus() const {
  SidecarStatusDto fresh;
  bindingsafe::Boundary("SidecarAPI.SidecarStatus", [&] { fresh = CurrentStatus(); });
  return fresh;
}

Result<SidecarStatusDto> SidecarAPI::RestartAndReport() const {
  Log().Info("gateway restart requested (重启服务)");
  if (Result<void> restarted = Port().Restart(); !restarted) {
    Log().Error("gateway restart failed", {{"err", restarted.error()}});
    return std::unexpected(std::move(restarted).error());
  }
  Log().Info("gateway restarted");
  return GuardedStatus();
}

bindingsafe::BoundAnswer SidecarAPI::GatewayEndpoint() const {
  return bindingsafe::Boundary("SidecarAPI.GatewayEndpoint", [&] {
    if (mark_phase_) mark_phase_("endpoint_first_call");
    service::Endpoint endpoint = Port().Endpoint();
    if (mark_phase_) mark_phase_("endpoint_first_return");
    return endpoint;
  });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarStatus() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarStatus", [&] { return CurrentStatus(); });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarInfo() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarInfo", [&] {
    SidecarInfoDto dto;
    if (!lifecycle_) return dto;
    const service::Info info = lifecycle_->Info();
    const std::filesystem::path agent_dir = lifecycle_->AgentDir();
    dto.agent_dir = agent_dir.string();
    dto.endpoint = info.endpoint;
    dto.port_redirected = info.port_redirected;
    dto.auth_off = info.auth_off;
    dto.gateway_secret_status = gatewaysecret::GatewaySecretStatus(agent_dir);
    dto.heartbeat_degraded = info.heartbeat_degraded;
    dto.safe_boot = info.safe_boot;
    dto.last_probe_diagnostic = info.last_probe_diagnostic;
    if (const std::optional<service::SelfHeal>& heal = info.last_self_heal) {
      dto.last_self_heal =
          StartupSelfHealDto{.at_ms = heal->at_ms, .kind = heal->kind, .file = heal->file, .original = heal->original};
    }
    return dto;
  });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarInstances() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarInstances", [&] {
    std::vector<SidecarInstanceDto> dtos;
    if (!lifecycle_) return dtos;
    for (const service::Instance& i : lifecycle_->Instances()) {
      dtos.push_back({.agent_dir = i.agent_dir,
                      .endpoint = i.endpoint,
                      .pid = i.pid,
                      .started_at_ms = i.started_at >= 1 ? i.started_at * 1000 : 0,
                      .version = i.version,
                      .owned_by_this_app = i.owned_by_this_app});
    }
    return dtos;
  });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarEvents() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarEvents", [&] {
    std::vector<SidecarEventDto> dtos;
    if (!lifecycle_) return dtos;
    for (const service::Event& e : lifecycle_->Events()) {
      dtos.push_back({.at_ms = clock::UnixMillis(e.at), .kind = e.kind, .detail = e.detail});
    }
    return dtos;
  });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarProbeReadiness() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarProbeReadiness", [&] {
    if (!lifecycle_) return ReadinessProbeDto{};
    const service::Readiness probe = lifecycle_->ProbeReadiness();
    return ReadinessProbeDto{.ok = probe.ok,
                             .endpoint = probe.endpoint,
                             .diagnostic = probe.diagnostic,
                             .crate_name = probe.crate_name,
                             .status_code = probe.status_code};
  });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarRestart() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarRestart", [&] { return RestartAndReport(); });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarRetryFullBoot() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarRetryFullBoot", [&] {
    Log().Info("full boot retry requested (退出安全模式)");
    Port().ClearSafeBoot();
    return RestartAndReport();
  });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarDataDirCollision() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarDataDirCollision", [&]() -> nlohmann::json {
    if (!lifecycle_) return nullptr;
    const std::optional<service::Collision> found = lifecycle_->Collision();
    if (!found) return nullptr;
    return DataDirCollisionDto{.pid = found->pid, .exe_path = found->exe_path};
  });
}

bindingsafe::BoundAnswer SidecarAPI::SidecarResolveDataDirCollision() const {
  return bindingsafe::Boundary("SidecarAPI.SidecarResolveDataDirCollision", [&] {
    Log().Warn("resolving gateway data-dir collision (evicting foreign gateway, then restarting)");
    Port().ResolveCollision();
    return RestartAndReport();
  });
}

bindingsafe::BoundAnswer SidecarAPI::GovernedRestartPending() const {
  return bindingsafe::Boundary("SidecarAPI.GovernedRestartPending", [&] {
    if (!lifecycle_) return std::vector<std::string>{};
    return lifecycle_->GovernedRestartPending();
  });
}

SidecarStatusDto StatusDtoFor(const SidecarAPI& api, const sidecar::SidecarStatus* status) {
  const auto& convert = service::RegisteredSupervisorAdapters().status;
  service::Status flat;
  if (status != nullptr && convert) flat = convert(status);
  return api.StatusDto(flat);
}

}  // namespace zolt::sidecar::api
