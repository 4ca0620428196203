#include "backend/modules/egress/approvals/egress_approval_api.h"

#include <nlohmann/json.hpp>

#include "backend/primitives/auditport/auditport.h"
#include "shell/runtime/runtime.h"

namespace zolt::egress {

std::shared_ptr<const shell::runtime::Context> PavixEmitter::Context() const {
  std::lock_guard lock(mu_);
  return context_;
}

void PavixEmitter::SetContext(std::shared_ptr<const shell::runtime::Context> context) {
  std::lock_guard lock(mu_);
  context_ = std::move(context);
}

void PavixEmitter::Prompt(const EgressApprovalRequest& request) {
  if (auto ctx = Context()) shell::runtime::EventsEmit(ctx.get(), "egress:approval:request", nlohmann::json::array({request}));
}

void PavixEmitter::Settled(const EgressApprovalResolution& resolution) {
  auditport::Emit("egress_approval_resolved", "core",
                  {auditport::Plain("outcome", resolution.action), {"domain_hash", resolution.domain, true, false}});
  if (auto ctx = Context()) {
    shell::runtime::EventsEmit(ctx.get(), "egress:approval:resolved", nlohmann::json::array({resolution}));
  }
}

std::vector<EgressApprovalRequest> BrokerHost::PendingEgressApprovals() {
  return broker_ ? broker_->PendingEgressApprovals() : std::vector<EgressApprovalRequest>{};
}

Result<void> BrokerHost::ResolveEgressApproval(std::string_view id, std::string_view action) {
  if (!broker_) return Fail("egress approval broker unavailable");
  return broker_->ResolveEgressApproval(id, action);
}

void BrokerHost::SetEgressApprovalPresenter(PromptFunc prompt, ResolvedFunc settled) {
  if (broker_) broker_->SetEgressApprovalPresenter(std::move(prompt), std::move(settled));
}

Result<void> EgressApprovalService::Resolve(std::string_view id, std::string_view action) {
  if (!host_) return Fail("sidecar supervisor unavailable");
  return host_->ResolveEgressApproval(id, action);
}

std::vector<EgressApprovalRequest> EgressApprovalService::Pending() {
  if (!host_) return {};
  return host_->PendingEgressApprovals();
}

void EgressApprovalService::SetContext(std::shared_ptr<const shell::runtime::Context> context) {
  if (emitter_) emitter_->SetContext(std::move(context));
  if (!host_) return;
  std::weak_ptr<Emitter> emitter = emitter_;
  host_->SetEgressApprovalPresenter(
      [emitter](const EgressApprovalRequest& request) {
        if (auto e = emitter.lock()) e->Prompt(request);
      },
      [emitter](const EgressApprovalResolution& resolution) {
        if (auto e = emitter.lock()) e->Settled(resolution);
      });
}

Result<void> EgressApprovalAPI::Resolve(std::string id, std::string action) {
  if (!service_) return Fail("sidecar supervisor unavailable");
  return service_->Resolve(id, action);
}

Result<std::vector<EgressApprovalRequest>> EgressApprovalAPI::Pending() {
  if (!service_) return std::vector<EgressApprovalRequest>{};
  return service_->Pending();
}

void EgressApprovalAPI::SetContext(std::shared_ptr<const shell::runtime::Context> context) {
  if (service_) service_->SetContext(std::move(context));
}

shell::bindings::TypeDescription<EgressApprovalAPI> EgressApprovalAPI::Describe() {
  using shell::bindings::Method;
  return {"EgressApprovalAPI",
          {Method<&EgressApprovalAPI::Resolve>("Resolve"), Method<&EgressApprovalAPI::Pending>("Pending")}};
}

std::shared_ptr<EgressApprovalAPI> NewEgressApprovalAPI(std::shared_ptr<Host> broker) {
  return std::make_shared<EgressApprovalAPI>(std::make_shared<EgressApprovalService>(
      std::make_shared<BrokerHost>(std::move(broker)), std::make_shared<PavixEmitter>()));
}

}  // namespace zolt::egress
