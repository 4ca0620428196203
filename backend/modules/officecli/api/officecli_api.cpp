#include "backend/modules/officecli/api/officecli_api.h"

#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/modules/officecli/impl/adapters.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/bindingsafe/boundary.h"
#include "shell/runtime/runtime.h"

namespace zolt::officecli::service {

void to_json(nlohmann::json& out, const InstallResult& r) {
  out = {{"path", r.path}, {"ok", r.ok}};
  if (!r.reason.empty()) out["reason"] = r.reason;
}

}  // namespace zolt::officecli::service

namespace zolt::officecli::api {

void EmitToPage(const WindowContext& window, std::string_view name, const nlohmann::json& payload) {
  if (window == nullptr || window->events == nullptr) return;
  shell::runtime::EventsEmit(window.get(), name, nlohmann::json::array({payload}));
}

void to_json(nlohmann::json& out, const OfficecliReadiness& r) {
  out = {{"installed", r.installed}, {"version", r.version}, {"healthy", r.healthy}};
  if (!r.reason.empty()) out["reason"] = r.reason;
}

OfficecliAPI::OfficecliAPI(std::shared_ptr<service::OfficeService> svc, EventsEmit emit,
                           std::chrono::nanoseconds call_limit)
    : svc_(std::move(svc)), emit_(std::move(emit)), call_limit_(call_limit) {}

shell::bindings::TypeDescription<OfficecliAPI> OfficecliAPI::Describe() {
  using shell::bindings::Method;
  return {"OfficecliAPI",
          {Method<&OfficecliAPI::EnsureInstalled>("EnsureInstalled"), Method<&OfficecliAPI::Snapshot>("Snapshot"),
           Method<&OfficecliAPI::Reconcile>("Reconcile"),
           Method<&OfficecliAPI::RefreshReadiness>("RefreshReadiness"), Method<&OfficecliAPI::Probe>("Probe")}};
}

service::InstallResult OfficecliAPI::EnsureInstalled() { return svc_->EnsureInstalled(ctx::Context::Background()); }

service::ManagedOfficeReadiness OfficecliAPI::Snapshot() { return svc_->Snapshot(); }

service::ManagedOfficeReadiness OfficecliAPI::Reconcile() {
  const ctx::Cancelable call = ctx::WithTimeout(ctx::Context::Background(), call_limit_);
  service::Reconciled r = svc_->ReconcileContext(call.context);
  call.cancel();
  if (r.err) {
    r.snapshot.Checking = true;
    r.snapshot.Fresh = false;
  }
  return r.snapshot;
}

service::ManagedOfficeReadiness OfficecliAPI::RefreshReadiness() {
  const ctx::Cancelable call = ctx::WithTimeout(ctx::Context::Background(), call_limit_);
  service::ManagedOfficeReadiness r = svc_->RefreshReadinessContext(call.context);
  call.cancel();
  return r;
}

OfficecliReadiness OfficecliAPI::Probe(std::string path) {
  const service::ProbeResult r = svc_->Probe(path);
  return {.installed = r.Installed, .version = r.Version, .healthy = r.Healthy, .reason = r.Reason};
}

// The host's two calls run under the same guard as the page's.
void OfficecliAPI::StartupReconcile(const ctx::Context& context) {
  (void)bindingsafe::Boundary("OfficecliAPI.StartupReconcile", [&] { svc_->StartupReconcile(context); });
}

void OfficecliAPI::SetContext(WindowContext window) {
  (void)bindingsafe::Boundary("OfficecliAPI.SetContext", [&] {
    const std::lock_guard lock(ctx_mu_);
    ctx_ = std::move(window);
  });
}

void OfficecliAPI::emitSnapshot(const service::ManagedOfficeReadiness& snapshot) {
  WindowContext window;
  {
    const std::lock_guard lock(ctx_mu_);
    window = ctx_;
  }
  if (window == nullptr || !emit_) return;
  emit_(window, kSnapshotEvent, nlohmann::json(snapshot));
}

std::shared_ptr<OfficecliAPI> NewManagedOfficeAPI(ManagedOfficeDeps deps) {
  std::optional<cliinstall::opcoordinator::OperationCoordinator> coordinator;
  Result<cliinstall::opcoordinator::OperationCoordinator> opened =
      cliinstall::opcoordinator::NewOperationCoordinator(deps.agent_dir / "managed-cli-operations");
  if (opened) {
    coordinator = std::move(*opened);
  } else {
    applog::For("officecli").Warn("managed CLI coordinator unavailable", {{"err", opened.error()}});
  }
  std::shared_ptr<service::Environment> environment;
  if (deps.policy != nullptr) environment = std::make_shared<impl::Environment>(*deps.policy);
  auto svc = std::make_shared<service::OfficeService>(service::Ports{
      .agent_dir = deps.agent_dir,
      .engine = std::make_shared<impl::Engine>(std::move(coordinator)),
      .region = nullptr,
      .registrar = std::make_shared<impl::Registrar>(std::move(deps.registrar)),
      .environment = std::move(environment),
      .skills = std::make_shared<impl::Skills>(),
      .prober = std::make_shared<impl::Prober>(),
      .quit = std::move(deps.quit)});
  auto api = std::make_shared<OfficecliAPI>(svc, std::move(deps.emit));
  svc->SetEmitter([weak = std::weak_ptr<OfficecliAPI>(api)](const service::ManagedOfficeReadiness& snapshot) {
    if (const std::shared_ptr<OfficecliAPI> strong = weak.lock()) strong->emitSnapshot(snapshot);
  });
  return api;
}

}  // namespace zolt::officecli::api
