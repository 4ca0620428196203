#include "backend/modules/egress/routing/routing.h"

#include "backend/adapters/sidecar/egress/diag/diag.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/modules/egress/allowlist/append_allowed.h"
#include "backend/modules/egress/allowlist/canonical_host.h"

namespace zolt::egress {

namespace diag = sidecar::egress;
using sidecar::egress::egressVerdict;

egressVerdict egressStorePolicy::decideHost(std::string_view host, sidecar::egress::egressRequesterLookup& lookup) {
  const std::optional<std::string> canonical = CanonicalHost(host);
  if (!store_) {
    diag::recordEgressDeny(canonical ? *canonical : "unparsable", "policy_unavailable");
    return {false, "policy_unavailable"};
  }
  const EffectivePolicy policy = store_->Effective();
  const std::shared_ptr<AllowOnceSet> allow_once = approvals_ ? approvals_->CurrentAllowOnce() : nullptr;
  const Decision decision = DecideWith(*policy.rules, allow_once.get(), host);
  if (decision.allowed) {
    diag::recordEgressAllow(decision.host, decision.source);
    return {true, ""};
  }
  if (canonical && approvals_ && approvals_->available()) {
    const sidecar::egress::EgressRequester who = lookup.Get();
    const AskOutcome outcome = approvals_->Ask({who.lane, who.pid, who.process}, decision.host,
                                               lookup.askedGeneration().value_or(0));
    const std::string& result = outcome.reason;
    if (result == "allow_once" || result == "allow_always" || result == "deny") {
      diag::recordEgressPrompted(decision.host, result);
      if (result == "deny") return {false, "prompt_denied"};
      return {true, ""};
    }
    if (result == "timeout") {
      diag::recordEgressPrompted(decision.host, "timeout_deny");
      return {false, "prompt_timeout"};
    }
    std::string reason = "policy_denied";
    if (result == "cooldown") reason = "prompt_cooldown";
    if (result == "withdrawn") reason = "prompt_withdrawn";
    if (result == "queue_full") reason = "prompt_queue_full";
    diag::recordEgressDeny(decision.host, reason);
    return {false, reason};
  }
  diag::recordEgressDeny(decision.host, "policy_denied");
  return {false, "policy_denied"};
}

std::vector<std::string> egressPolicyUpstreamHosts(const std::filesystem::path& agent_home) {
  std::vector<std::string> hosts;
  const auto credentials = sidecar::providerproxy::readProviderProxyAuth(agent_home);
  if (!credentials) return hosts;
  for (const auto& [name, credential] : *credentials) {
    if (auto host = UpstreamHost(credential.BaseURL)) hosts.push_back(std::move(*host));
  }
  return hosts;
}

std::shared_ptr<Store> newEgressPolicyStore(const std::filesystem::path& agent_home) {
  auto store = std::make_shared<Store>(agent_home, std::filesystem::path(), clock::System());
  store->SetUpstreamsProvider([agent_home] { return egressPolicyUpstreamHosts(agent_home); });
  return store;
}

std::function<Result<void>(const std::string& host)> egressAlwaysAllowPersist(std::filesystem::path agent_home,
                                                                               std::shared_ptr<Store> store) {
  return [agent_home = std::move(agent_home), store = std::move(store)](const std::string& host) -> Result<void> {
    TRY(AppendAllowedDomain(agent_home / "settings.json", host));
    if (store) store->Invalidate();
    return Ok();
  };
}

EgressRouting WireEgressRouting(sidecar::Supervisor& supervisor, ApprovalBroker::Options options) {
  EgressRouting routing;
  const std::filesystem::path agent_home = supervisor.record().agent_home;
  routing.store = newEgressPolicyStore(agent_home);
  options.persist_always = egressAlwaysAllowPersist(agent_home, routing.store);
  routing.broker = std::make_shared<ApprovalBroker>(std::move(options));
  const std::shared_ptr<sidecar::egress::egressPolicyRouter> router = supervisor.EgressRouter();
  std::weak_ptr<sidecar::egress::egressPolicyRouter> weak_router = router;
  routing.broker->BindGenerations(
      [weak_router] {
        auto r = weak_router.lock();
        return r ? r->currentServeGeneration() : 0;
      },
      [weak_router](std::uint64_t g) {
        auto r = weak_router.lock();
        return !r || r->generationOver(g);
      });
  std::weak_ptr<ApprovalBroker> weak_broker = routing.broker;
  router->onGenerationEnded([weak_broker](std::uint64_t g) {
    if (auto broker = weak_broker.lock()) broker->EndListener(g);
  });
  supervisor.InstallEgressPolicy(
      {.policy = std::make_shared<egressStorePolicy>(routing.store, routing.broker),
       .enabled = [store = routing.store] { return store->Effective().enabled; },
       .managed_switch =
           [store = routing.store] {
             const ManagedSwitchValue value = store->ManagedSwitch();
             if (!value.governed) return std::string();
             return std::string(value.enabled ? "true" : "false");
           }});
  return routing;
}

void WireEgressPolicy(Store* store, std::filesystem::path managed_path, ManagedReader reader) {
  if (store == nullptr) return;
  store->SetManagedPath(std::move(managed_path));
  store->SetManagedOpener(std::move(reader));
}

}  // namespace zolt::egress
