#include "backend/modules/sidecar/api/sidecar_api.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/contract/errors/panic.h"
#include "backend/contract/integration/bound_json.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/bindingsafe/boundary.h"
#include "backend/primitives/ctx/context.h"
#include "shell/bindings/describe.h"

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

// The labels of the SidecarServices fields.
constexpr std::string_view kSession = "session";
constexpr std::string_view kTimeline = "timeline";
constexpr std::string_view kSessionImport = "sessionImport";
constexpr std::string_view kExtensions = "extensions";
constexpr std::string_view kMcp = "mcp";
constexpr std::string_view kSkills = "skills";
constexpr std::string_view kModels = "models";
constexpr std::string_view kPlans = "plans";
constexpr std::string_view kMisc = "misc";
constexpr std::string_view kSwarm = "swarm";
constexpr std::string_view kIm = "im";

// The frame of every integration member: the service must be wired, then the
// request goes to it unchanged and its answer comes back unchanged.
template <typename S, typename Call>
auto Forward(S* service, std::string_view label, std::string_view request_id, Call&& call)
    -> decltype(call(*service)) {
  if (Result<void> wired = RequireService(service, label, request_id); !wired) {
    return std::unexpected(std::move(wired).error());
  }
  return call(*service);
}

template <typename S>
void ClearIfSelf(const SidecarAPI& facade, S*& field) {
  if (field != nullptr && dynamic_cast<const SidecarAPI*>(field) == &facade) field = nullptr;
}

// Whole seconds from `since` to `now`, truncated, never below 0.
std::int64_t SecondsSince(clock::WallTime since, clock::WallTime now) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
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

void to_json(nlohmann::json& out, const StartupSelfHealDto& dto) {
  out = {{"at_ms", dto.at_ms}, {"kind", dto.kind}, {"file", dto.file}, {"original", dto.original}};
}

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

void to_json(nlohmann::json& out, const SidecarInstanceDto& dto) {
  out = {{"agent_dir", dto.agent_dir},         {"endpoint", dto.endpoint}, {"pid", dto.pid},
         {"started_at_ms", dto.started_at_ms}, {"version", dto.version},   {"owned_by_this_app", dto.owned_by_this_app}};
}

void to_json(nlohmann::json& out, const SidecarEventDto& dto) {
  out = {{"at_ms", dto.at_ms}, {"kind", dto.kind}, {"detail", dto.detail}};
}

void to_json(nlohmann::json& out, const ReadinessProbeDto& dto) {
  out = {{"ok", dto.ok},
         {"endpoint", dto.endpoint},
         {"diagnostic", dto.diagnostic},
         {"crate_name", dto.crate_name},
         {"status_code", dto.status_code}};
}

void to_json(nlohmann::json& out, const DataDirCollisionDto& dto) {
  out = {{"pid", dto.pid}, {"exe_path", dto.exe_path}};
}

void to_json(nlohmann::json& out, const std::optional<DataDirCollisionDto>& dto) {
  if (dto) {
    to_json(out, *dto);
  } else {
    out = nullptr;
  }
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

SidecarStatusDto SidecarAPI::GuardedStatus() const {
  SidecarStatusDto fresh;
  bindingsafe::Boundary("SidecarAPI.SidecarStatus", [&] { fresh = SidecarStatus(); });
  return fresh;
}

service::Endpoint SidecarAPI::GatewayEndpoint() const {
  if (mark_phase_) mark_phase_("endpoint_first_call");
  service::Endpoint endpoint = Port().Endpoint();
  if (mark_phase_) mark_phase_("endpoint_first_return");
  return endpoint;
}

SidecarStatusDto SidecarAPI::SidecarStatus() const { return StatusDto(Port().Status()); }

SidecarInfoDto SidecarAPI::SidecarInfo() const {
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
}

std::vector<SidecarInstanceDto> SidecarAPI::SidecarInstances() const {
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
}

std::vector<SidecarEventDto> SidecarAPI::SidecarEvents() const {
  std::vector<SidecarEventDto> dtos;
  if (!lifecycle_) return dtos;
  for (const service::Event& e : lifecycle_->Events()) {
    dtos.push_back({.at_ms = clock::UnixMillis(e.at), .kind = e.kind, .detail = e.detail});
  }
  return dtos;
}

ReadinessProbeDto SidecarAPI::SidecarProbeReadiness() const {
  if (!lifecycle_) return {};
  const service::Readiness probe = lifecycle_->ProbeReadiness();
  return {.ok = probe.ok,
          .endpoint = probe.endpoint,
          .diagnostic = probe.diagnostic,
          .crate_name = probe.crate_name,
          .status_code = probe.status_code};
}

Result<SidecarStatusDto> SidecarAPI::SidecarRestart() const {
  Log().Info("gateway restart requested (重启服务)");
  if (Result<void> restarted = Port().Restart(); !restarted) {
    Log().Error("gateway restart failed", {{"err", restarted.error()}});
    return std::unexpected(std::move(restarted).error());
  }
  Log().Info("gateway restarted");
  return GuardedStatus();
}

Result<SidecarStatusDto> SidecarAPI::SidecarRetryFullBoot() const {
  Log().Info("full boot retry requested (退出安全模式)");
  Port().ClearSafeBoot();
  return SidecarRestart();
}

std::optional<DataDirCollisionDto> SidecarAPI::SidecarDataDirCollision() const {
  if (!lifecycle_) return std::nullopt;
  const std::optional<service::Collision> found = lifecycle_->Collision();
  if (!found) return std::nullopt;
  return DataDirCollisionDto{.pid = found->pid, .exe_path = found->exe_path};
}

Result<SidecarStatusDto> SidecarAPI::SidecarResolveDataDirCollision() const {
  Log().Warn("resolving gateway data-dir collision (evicting foreign gateway, then restarting)");
  Port().ResolveCollision();
  return SidecarRestart();
}

std::vector<std::string> SidecarAPI::GovernedRestartPending() const {
  if (!lifecycle_) return {};
  return lifecycle_->GovernedRestartPending();
}

Result<void> RequireService(const void* service, std::string_view label, std::string_view request_id) {
  if (service != nullptr) return {};
  integration::IntegrationError out;
  out.code = std::string(integration::kUnavailable);
  out.message = std::string(label) + " integration service is not wired";
  out.retryable = true;
  out.request_id = std::string(integration::TrimSpace(request_id));
  return std::unexpected(integration::MakeIntegrationError(std::move(out)));
}

SidecarServices SanitizeSelfInjection(const SidecarAPI& facade, SidecarServices services) {
  ClearIfSelf(facade, services.session);
  ClearIfSelf(facade, services.timeline);
  ClearIfSelf(facade, services.session_import);
  ClearIfSelf(facade, services.memory);
  ClearIfSelf(facade, services.evolution);
  ClearIfSelf(facade, services.extensions);
  ClearIfSelf(facade, services.mcp);
  ClearIfSelf(facade, services.skills);
  ClearIfSelf(facade, services.models);
  ClearIfSelf(facade, services.plans);
  ClearIfSelf(facade, services.misc);
  ClearIfSelf(facade, services.swarm);
  ClearIfSelf(facade, services.im);
  return services;
}

void SidecarAPI::SetServices(const SidecarServices& services) { services_ = SanitizeSelfInjection(*this, services); }

// One forwarding member: `Member` of the service in `field` under `label`.
#define ZOLT_FORWARD(Result_, Member, Request, field, label)                                         \
  Result<integration::Result_> SidecarAPI::Member(const integration::Request& request) {              \
    return Forward(services_.field, label, request.request_id, [&](auto& s) { return s.Member(request); }); \
  }

ZOLT_FORWARD(Empty, DeleteSession, SessionTargetRequest, session, kSession)
ZOLT_FORWARD(Empty, DeleteSessionMessage, SessionMessageRequest, session, kSession)
ZOLT_FORWARD(Empty, DeleteSessionTrashEntry, TrashEntryRequest, session, kSession)
ZOLT_FORWARD(Empty, DeleteStaleSession, DeleteStaleSessionRequest, session, kSession)
ZOLT_FORWARD(SessionSummary, DuplicateSession, SessionTargetRequest, session, kSession)
ZOLT_FORWARD(SessionReadResponse, GetSession, GetSessionRequest, session, kSession)
ZOLT_FORWARD(SessionRowsPage, ListSessionRows, ListSessionRowsRequest, session, kSession)
ZOLT_FORWARD(SessionTrashPage, ListSessionTrash, ListSessionTrashRequest, session, kSession)
ZOLT_FORWARD(SessionListResponse, ListSessions, ListSessionsRequest, session, kSession)
ZOLT_FORWARD(StaleSessionPage, ListStaleSessions, ListStaleSessionsRequest, session, kSession)
ZOLT_FORWARD(Empty, MarkSessionRead, SessionTargetRequest, session, kSession)
ZOLT_FORWARD(SessionPatchResponse, PatchSession, PatchSessionRequest, session, kSession)
ZOLT_FORWARD(PinnedSessionOrderResult, PutPinnedSessionOrder, PinnedSessionOrderRequest, session, kSession)
ZOLT_FORWARD(WorkspacePinnedOrderResult, PutWorkspacePinnedOrder, WorkspacePinnedOrderRequest, session, kSession)
ZOLT_FORWARD(SessionPatchResponse, RenameSession, RenameSessionRequest, session, kSession)
ZOLT_FORWARD(SessionTrashRestore, RestoreSessionTrashEntry, TrashEntryRequest, session, kSession)
ZOLT_FORWARD(SessionSearchPage, SearchSessions, SearchSessionsRequest, session, kSession)
ZOLT_FORWARD(SessionSummary, SetSessionSurface, SetSessionSurfaceRequest, session, kSession)
ZOLT_FORWARD(SessionSolidifyResult, SolidifySessionMessage, SessionMessageRequest, session, kSession)
ZOLT_FORWARD(SessionEventsPage, SessionEvents, SessionEventsRequest, timeline, kTimeline)
ZOLT_FORWARD(SessionEventsPage, SessionHistory, SessionHistoryRequest, timeline, kTimeline)
ZOLT_FORWARD(SessionOpenResult, OpenSession, OpenSessionRequest, timeline, kTimeline)
ZOLT_FORWARD(SessionSnapshot, SessionSnapshot, SessionSnapshotRequest, timeline, kTimeline)
ZOLT_FORWARD(SessionImportCandidatesResponse, ListSessionImportCandidates, ListSessionImportCandidatesRequest,
             session_import, kSessionImport)
ZOLT_FORWARD(SessionImportReconcileResponse, ReconcileSessionImports, ReconcileSessionImportsRequest, session_import,
             kSessionImport)
ZOLT_FORWARD(SessionImportResponse, StartSessionImport, StartSessionImportRequest, session_import, kSessionImport)
ZOLT_FORWARD(ExtensionsListResponse, ListExtensions, ExtensionsReadRequest, extensions, kExtensions)
ZOLT_FORWARD(ExtensionToggleResponse, SetExtensionEnabled, ExtensionToggleRequest, extensions, kExtensions)
ZOLT_FORWARD(ExtensionMutationResponse, DeleteExtension, ExtensionNameRequest, extensions, kExtensions)
ZOLT_FORWARD(ExtensionReloadResponse, ReloadExtension, ExtensionNameRequest, extensions, kExtensions)
ZOLT_FORWARD(ExtensionSettingsResponse, GetExtensionSettings, ExtensionNameRequest, extensions, kExtensions)
ZOLT_FORWARD(ExtensionSettingsUpdateResponse, PutExtensionSettings, ExtensionSettingsUpdateRequest, extensions, kExtensions)
ZOLT_FORWARD(ExtensionBulkDisableResponse, BulkDisableExtensions, ExtensionsReadRequest, extensions, kExtensions)
ZOLT_FORWARD(McpEnterpriseStatusResponse, GetEnterpriseMcpStatus, McpReadRequest, mcp, kMcp)
ZOLT_FORWARD(McpReloadResponse, ReloadMcp, McpReadRequest, mcp, kMcp)
ZOLT_FORWARD(McpListResponse, ListMcpServers, McpReadRequest, mcp, kMcp)
ZOLT_FORWARD(McpMutationResponse, UpsertMcpServer, McpUpsertRequest, mcp, kMcp)
ZOLT_FORWARD(McpServerDetail, GetMcpServer, McpServerRequest, mcp, kMcp)
ZOLT_FORWARD(McpMutationResponse, DeleteMcpServer, McpServerRequest, mcp, kMcp)
ZOLT_FORWARD(McpTestResult, TestMcpServer, McpServerRequest, mcp, kMcp)
ZOLT_FORWARD(McpToolsResponse, ListMcpServerTools, McpServerRequest, mcp, kMcp)
ZOLT_FORWARD(McpToolCallResult, CallMcpTool, McpToolCallRequest, mcp, kMcp)
ZOLT_FORWARD(SkillListResponse, ListSkills, SkillsReadRequest, skills, kSkills)
ZOLT_FORWARD(SkillMutationResponse, UpsertSkill, SkillUpsertRequest, skills, kSkills)
ZOLT_FORWARD(SkillDetail, GetSkill, SkillDetailRequest, skills, kSkills)
ZOLT_FORWARD(SkillMutationResponse, DeleteSkill, SkillDetailRequest, skills, kSkills)
ZOLT_FORWARD(ConfigListResponse, GetConfig, ModelsReadRequest, models, kModels)
ZOLT_FORWARD(ConfigWriteResponse, PutConfig, ConfigWriteRequest, models, kModels)
ZOLT_FORWARD(ModelsListResponse, ListModels, ModelsReadRequest, models, kModels)
ZOLT_FORWARD(ModelsReloadResult, ReloadModels, ModelsReadRequest, models, kModels)
ZOLT_FORWARD(RouterSettingsSnapshot, GetRouterSettings, ModelsReadRequest, models, kModels)
ZOLT_FORWARD(RouterSettingsWriteResponse, PutRouterSettings, RouterSettingsPatchRequest, models, kModels)
ZOLT_FORWARD(EnginesResponse, ListEngines, EnginesRequest, models, kModels)
ZOLT_FORWARD(PlansListResponse, ListPlans, PlansListRequest, plans, kPlans)
ZOLT_FORWARD(ProjectPlan, GetPlan, PlanRequest, plans, kPlans)
ZOLT_FORWARD(ProjectPlan, UpdatePlan, PlanUpdateRequest, plans, kPlans)
ZOLT_FORWARD(Empty, DeletePlan, PlanRequest, plans, kPlans)
ZOLT_FORWARD(CompleteResponse, Complete, CompleteRequest, misc, kMisc)
ZOLT_FORWARD(RunningTasksResponse, GetRunningTasks, RunningTasksRequest, misc, kMisc)
ZOLT_FORWARD(TranscriptRecoveryResponse, GetTranscriptRecovery, TranscriptRecoveryRequest, misc, kMisc)
ZOLT_FORWARD(ScheduledTasksResponse, ListScheduledTasks, ScheduledTasksReadRequest, misc, kMisc)
ZOLT_FORWARD(SystemBrowserInstancesResponse, ListSystemBrowserInstances, SystemBrowserReadRequest, misc, kMisc)
ZOLT_FORWARD(SwarmBacklogResponse, GetBacklog, SwarmReadRequest, swarm, kSwarm)
ZOLT_FORWARD(CreateBacklogTaskResponse, CreateBacklogTask, CreateBacklogTaskRequest, swarm, kSwarm)
ZOLT_FORWARD(SwarmConsentResponse, GetConsent, SwarmReadRequest, swarm, kSwarm)
ZOLT_FORWARD(EmergenceReport, GetEmergence, SwarmReadRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, ApproveLanPairing, LanPairingRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, CancelLanPairing, LanPairingRequest, swarm, kSwarm)
ZOLT_FORWARD(DispatchTaskResponse, DispatchTask, DispatchTaskRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, GetLanSnapshot, SwarmReadRequest, swarm, kSwarm)
ZOLT_FORWARD(SwarmSnapshot, GetSnapshot, SwarmReadRequest, swarm, kSwarm)

Result<std::vector<integration::PeerTaskView>> SidecarAPI::ListTasks(const integration::SwarmReadRequest& request) {
  return Forward(services_.swarm, kSwarm, request.request_id, [&](auto& s) { return s.ListTasks(request); });
}
ZOLT_FORWARD(SwarmConsentResponse, PutConsent, SwarmConsentPatchRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, RejectLanPairing, LanPairingRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, RemoveTrustedLanPeer, LanTrustedPeerRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, RescanLanPeers, SwarmReadRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, SetLanEnabled, LanEnableRequest, swarm, kSwarm)
ZOLT_FORWARD(LanSwarmSnapshot, StartLanPairing, LanCandidateRequest, swarm, kSwarm)
ZOLT_FORWARD(ImProactiveTestResponse, CheckProactiveTest, ImProactiveTestRequest, im, kIm)
ZOLT_FORWARD(ImProactiveTestResponse, SendProactiveTest, ImProactiveTestRequest, im, kIm)
ZOLT_FORWARD(Empty, DeleteSticker, ImStickerDeleteRequest, im, kIm)
ZOLT_FORWARD(ImStickerImage, GetStickerImage, ImStickerImageRequest, im, kIm)
ZOLT_FORWARD(ImStickerRow, ImportSticker, ImStickerImportRequest, im, kIm)
ZOLT_FORWARD(ImProactiveRecordsResponse, ListProactiveRecords, ImProactiveRecordsRequest, im, kIm)
ZOLT_FORWARD(ImStickerLibrarySnapshot, ListStickers, ImStickerReadRequest, im, kIm)
ZOLT_FORWARD(ImPurgeReport, PurgeInstance, ImInstancePurgeRequest, im, kIm)
ZOLT_FORWARD(Empty, SetStickerLibrary, ImStickerLibrarySettingsRequest, im, kIm)

#undef ZOLT_FORWARD

Result<integration::SessionTrashEmptyResult> SidecarAPI::EmptySessionTrash() {
  return Forward(services_.session, kSession, "", [](auto& s) { return s.EmptySessionTrash(); });
}

Result<integration::SessionStorageSummary> SidecarAPI::GetSessionStorage() {
  return Forward(services_.session, kSession, "", [](auto& s) { return s.GetSessionStorage(); });
}

Result<integration::Empty> SidecarAPI::CancelRequests(const integration::CancelRequest& request) {
  const std::string_view domain = integration::TrimSpace(request.domain);
  const integration::CancelRequest forwarded{.request_id = request.request_id, .domain = std::string(domain)};
  const auto cancel = [&](auto* service) {
    return Forward(service, domain, request.request_id, [&](auto& s) { return s.CancelRequests(forwarded); });
  };
  if (domain == kSession) return cancel(services_.session);
  if (domain == kTimeline) return cancel(services_.timeline);
  if (domain == kSessionImport) return cancel(services_.session_import);
  if (domain == "memory") return cancel(services_.memory);
  if (domain == "evolution") return cancel(services_.evolution);
  if (domain == kExtensions) return cancel(services_.extensions);
  if (domain == kMcp) return cancel(services_.mcp);
  if (domain == kSkills) return cancel(services_.skills);
  if (domain == kModels) return cancel(services_.models);
  if (domain == kPlans) return cancel(services_.plans);
  if (domain == kMisc) return cancel(services_.misc);
  if (domain == kSwarm) return cancel(services_.swarm);
  if (domain == kIm) return cancel(services_.im);
  integration::IntegrationError out;
  out.code = std::string(integration::kInvalidArgument);
  out.message = "domain is required and must name one typed integration domain";
  out.request_id = std::string(integration::TrimSpace(request.request_id));
  return std::unexpected(integration::MakeIntegrationError(std::move(out)));
}

shell::bindings::TypeDescription<SidecarAPI> SidecarAPI::Describe() {
  using shell::bindings::Method;
  return {"SidecarAPI",
          {Method<&SidecarAPI::GatewayEndpoint>("GatewayEndpoint"),
           Method<&SidecarAPI::SidecarStatus>("SidecarStatus"),
           Method<&SidecarAPI::SidecarInfo>("SidecarInfo"),
           Method<&SidecarAPI::SidecarInstances>("SidecarInstances"),
           Method<&SidecarAPI::SidecarEvents>("SidecarEvents"),
           Method<&SidecarAPI::SidecarProbeReadiness>("SidecarProbeReadiness"),
           Method<&SidecarAPI::SidecarRestart>("SidecarRestart"),
           Method<&SidecarAPI::SidecarRetryFullBoot>("SidecarRetryFullBoot"),
           Method<&SidecarAPI::SidecarDataDirCollision>("SidecarDataDirCollision"),
           Method<&SidecarAPI::SidecarResolveDataDirCollision>("SidecarResolveDataDirCollision"),
           Method<&SidecarAPI::GovernedRestartPending>("GovernedRestartPending"),
           Method<&SidecarAPI::EgressGatewayStatus>("EgressGatewayStatus"),
           Method<&SidecarAPI::EgressGatewayRestart>("EgressGatewayRestart"),
           Method<&SidecarAPI::EgressRecentDecisions>("EgressRecentDecisions"),
           Method<&SidecarAPI::DeleteSession>("DeleteSession"),
           Method<&SidecarAPI::DeleteSessionMessage>("DeleteSessionMessage"),
           Method<&SidecarAPI::DeleteSessionTrashEntry>("DeleteSessionTrashEntry"),
           Method<&SidecarAPI::DeleteStaleSession>("DeleteStaleSession"),
           Method<&SidecarAPI::DuplicateSession>("DuplicateSession"),
           Method<&SidecarAPI::EmptySessionTrash>("EmptySessionTrash"),
           Method<&SidecarAPI::GetSession>("GetSession"),
           Method<&SidecarAPI::GetSessionStorage>("GetSessionStorage"),
           Method<&SidecarAPI::ListSessionRows>("ListSessionRows"),
           Method<&SidecarAPI::ListSessionTrash>("ListSessionTrash"),
           Method<&SidecarAPI::ListSessions>("ListSessions"),
           Method<&SidecarAPI::ListStaleSessions>("ListStaleSessions"),
           Method<&SidecarAPI::MarkSessionRead>("MarkSessionRead"),
           Method<&SidecarAPI::PatchSession>("PatchSession"),
           Method<&SidecarAPI::PutPinnedSessionOrder>("PutPinnedSessionOrder"),
           Method<&SidecarAPI::PutWorkspacePinnedOrder>("PutWorkspacePinnedOrder"),
           Method<&SidecarAPI::RenameSession>("RenameSession"),
           Method<&SidecarAPI::RestoreSessionTrashEntry>("RestoreSessionTrashEntry"),
           Method<&SidecarAPI::SearchSessions>("SearchSessions"),
           Method<&SidecarAPI::SetSessionSurface>("SetSessionSurface"),
           Method<&SidecarAPI::SolidifySessionMessage>("SolidifySessionMessage"),
           Method<&SidecarAPI::SessionEvents>("SessionEvents"),
           Method<&SidecarAPI::SessionHistory>("SessionHistory"),
           Method<&SidecarAPI::OpenSession>("OpenSession"),
           Method<&SidecarAPI::SessionSnapshot>("SessionSnapshot"),
           Method<&SidecarAPI::ListSessionImportCandidates>("ListSessionImportCandidates"),
           Method<&SidecarAPI::ReconcileSessionImports>("ReconcileSessionImports"),
           Method<&SidecarAPI::StartSessionImport>("StartSessionImport"),
           Method<&SidecarAPI::CancelMemoryImportJob>("CancelMemoryImportJob"),
           Method<&SidecarAPI::CreateMemory>("CreateMemory"),
           Method<&SidecarAPI::CreateMemoryImportJob>("CreateMemoryImportJob"),
           Method<&SidecarAPI::GetGovernanceCockpitSnapshot>("GetGovernanceCockpitSnapshot"),
           Method<&SidecarAPI::GetMemoryEmbedder>("GetMemoryEmbedder"),
           Method<&SidecarAPI::GetMemoryImportJob>("GetMemoryImportJob"),
           Method<&SidecarAPI::GetRecallGovernance>("GetRecallGovernance"),
           Method<&SidecarAPI::GetUserProfile>("GetUserProfile"),
           Method<&SidecarAPI::ListMemoryEvents>("ListMemoryEvents"),
           Method<&SidecarAPI::ListMemoryHighlights>("ListMemoryHighlights"),
           Method<&SidecarAPI::ListMemoryHighlightsPage>("ListMemoryHighlightsPage"),
           Method<&SidecarAPI::PutUserProfile>("PutUserProfile"),
           Method<&SidecarAPI::RecallHits>("RecallHits"),
           Method<&SidecarAPI::RecallMemory>("RecallMemory"),
           Method<&SidecarAPI::SetMemoryScope>("SetMemoryScope"),
           Method<&SidecarAPI::ListMemoryRecycleBin>("ListMemoryRecycleBin"),
           Method<&SidecarAPI::RestoreMemoryRecycleBinEntry>("RestoreMemoryRecycleBinEntry"),
           Method<&SidecarAPI::PurgeMemoryRecycleBinEntry>("PurgeMemoryRecycleBinEntry"),
           Method<&SidecarAPI::GetEvolutionSnapshot>("GetEvolutionSnapshot"),
           Method<&SidecarAPI::ListEvolutionGenes>("ListEvolutionGenes"),
           Method<&SidecarAPI::ListEvolutionCapsules>("ListEvolutionCapsules"),
           Method<&SidecarAPI::ListEvolutionEvents>("ListEvolutionEvents"),
           Method<&SidecarAPI::GetEvolutionGraph>("GetEvolutionGraph"),
           Method<&SidecarAPI::GetEvolutionAssetMap>("GetEvolutionAssetMap"),
           Method<&SidecarAPI::GetEvolutionPackAdvice>("GetEvolutionPackAdvice"),
           Method<&SidecarAPI::GetEvolutionSavings>("GetEvolutionSavings"),
           Method<&SidecarAPI::ListEvolutionRunsBySession>("ListEvolutionRunsBySession"),
           Method<&SidecarAPI::GetEvolutionRun>("GetEvolutionRun"),
           Method<&SidecarAPI::ValidateEvolutionCommand>("ValidateEvolutionCommand"),
           Method<&SidecarAPI::ExecuteEvolutionCommand>("ExecuteEvolutionCommand"),
           Method<&SidecarAPI::GetAutoResearchCapabilities>("GetAutoResearchCapabilities"),
           Method<&SidecarAPI::ListAutoResearchProjects>("ListAutoResearchProjects"),
           Method<&SidecarAPI::GetAutoResearchProject>("GetAutoResearchProject"),
           Method<&SidecarAPI::DispatchAutoResearchProject>("DispatchAutoResearchProject"),
           Method<&SidecarAPI::GetAutoResearchSetup>("GetAutoResearchSetup"),
           Method<&SidecarAPI::ListExtensions>("ListExtensions"),
           Method<&SidecarAPI::SetExtensionEnabled>("SetExtensionEnabled"),
           Method<&SidecarAPI::DeleteExtension>("DeleteExtension"),
           Method<&SidecarAPI::ReloadExtension>("ReloadExtension"),
           Method<&SidecarAPI::GetExtensionSettings>("GetExtensionSettings"),
           Method<&SidecarAPI::PutExtensionSettings>("PutExtensionSettings"),
           Method<&SidecarAPI::BulkDisableExtensions>("BulkDisableExtensions"),
           Method<&SidecarAPI::GetEnterpriseMcpStatus>("GetEnterpriseMcpStatus"),
           Method<&SidecarAPI::ReloadMcp>("ReloadMcp"),
           Method<&SidecarAPI::ListMcpServers>("ListMcpServers"),
           Method<&SidecarAPI::UpsertMcpServer>("UpsertMcpServer"),
           Method<&SidecarAPI::GetMcpServer>("GetMcpServer"),
           Method<&SidecarAPI::DeleteMcpServer>("DeleteMcpServer"),
           Method<&SidecarAPI::TestMcpServer>("TestMcpServer"),
           Method<&SidecarAPI::ListMcpServerTools>("ListMcpServerTools"),
           Method<&SidecarAPI::CallMcpTool>("CallMcpTool"),
           Method<&SidecarAPI::ListSkills>("ListSkills"),
           Method<&SidecarAPI::UpsertSkill>("UpsertSkill"),
           Method<&SidecarAPI::GetSkill>("GetSkill"),
           Method<&SidecarAPI::DeleteSkill>("DeleteSkill"),
           Method<&SidecarAPI::GetConfig>("GetConfig"),
           Method<&SidecarAPI::PutConfig>("PutConfig"),
           Method<&SidecarAPI::ListModels>("ListModels"),
           Method<&SidecarAPI::ReloadModels>("ReloadModels"),
           Method<&SidecarAPI::GetRouterSettings>("GetRouterSettings"),
           Method<&SidecarAPI::PutRouterSettings>("PutRouterSettings"),
           Method<&SidecarAPI::ListEngines>("ListEngines"),
           Method<&SidecarAPI::ListPlans>("ListPlans"),
           Method<&SidecarAPI::GetPlan>("GetPlan"),
           Method<&SidecarAPI::UpdatePlan>("UpdatePlan"),
           Method<&SidecarAPI::DeletePlan>("DeletePlan"),
           Method<&SidecarAPI::Complete>("Complete"),
           Method<&SidecarAPI::GetRunningTasks>("GetRunningTasks"),
           Method<&SidecarAPI::GetTranscriptRecovery>("GetTranscriptRecovery"),
           Method<&SidecarAPI::ListScheduledTasks>("ListScheduledTasks"),
           Method<&SidecarAPI::ListSystemBrowserInstances>("ListSystemBrowserInstances"),
           Method<&SidecarAPI::GetBacklog>("GetBacklog"),
           Method<&SidecarAPI::CreateBacklogTask>("CreateBacklogTask"),
           Method<&SidecarAPI::GetConsent>("GetConsent"),
           Method<&SidecarAPI::GetEmergence>("GetEmergence"),
           Method<&SidecarAPI::ApproveLanPairing>("ApproveLanPairing"),
           Method<&SidecarAPI::CancelLanPairing>("CancelLanPairing"),
           Method<&SidecarAPI::DispatchTask>("DispatchTask"),
           Method<&SidecarAPI::GetLanSnapshot>("GetLanSnapshot"),
           Method<&SidecarAPI::GetSnapshot>("GetSnapshot"),
           Method<&SidecarAPI::ListTasks>("ListTasks"),
           Method<&SidecarAPI::PutConsent>("PutConsent"),
           Method<&SidecarAPI::RejectLanPairing>("RejectLanPairing"),
           Method<&SidecarAPI::RemoveTrustedLanPeer>("RemoveTrustedLanPeer"),
           Method<&SidecarAPI::RescanLanPeers>("RescanLanPeers"),
           Method<&SidecarAPI::SetLanEnabled>("SetLanEnabled"),
           Method<&SidecarAPI::StartLanPairing>("StartLanPairing"),
           Method<&SidecarAPI::CheckProactiveTest>("CheckProactiveTest"),
           Method<&SidecarAPI::SendProactiveTest>("SendProactiveTest"),
           Method<&SidecarAPI::DeleteSticker>("DeleteSticker"),
           Method<&SidecarAPI::GetStickerImage>("GetStickerImage"),
           Method<&SidecarAPI::ImportSticker>("ImportSticker"),
           Method<&SidecarAPI::ListProactiveRecords>("ListProactiveRecords"),
           Method<&SidecarAPI::ListStickers>("ListStickers"),
           Method<&SidecarAPI::PurgeInstance>("PurgeInstance"),
           Method<&SidecarAPI::SetStickerLibrary>("SetStickerLibrary"),
           Method<&SidecarAPI::CancelRequests>("CancelRequests")}};
}

SidecarStatusDto StatusDtoFor(const SidecarAPI& api, const sidecar::SidecarStatus* status) {
  const auto& convert = service::RegisteredSupervisorAdapters().status;
  service::Status flat;
  if (status != nullptr && convert) flat = convert(status);
  return api.StatusDto(flat);
}

}  // namespace zolt::sidecar::api
