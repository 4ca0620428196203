#pragma once
// The egress policy of the engine's egress router and its wiring into the
// supervisor: a host is allowed by the store's effective allow-list (the
// built-in hosts, the configured providers' hosts, the user's and the
// administrator's lists) or by a grant of the current listener; any other
// host that has a canonical form is put to the user through the approval
// broker while the request waits.
//
//   EgressRouting routing = WireEgressRouting(*supervisor);   // once, at boot
//   auto api = NewEgressApprovalAPI(routing.broker);           // the page's answers
//
// Thread-safety: any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/adapters/sidecar/egress/router/router.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/egress/approvals/broker.h"
#include "backend/modules/egress/store/store.h"

namespace zolt::egress {

class egressStorePolicy final : public sidecar::egress::egressPolicy {
 public:
  // Either may be null: no store refuses every host ("policy_unavailable");
  // no broker refuses hosts off the list ("policy_denied").
  egressStorePolicy(std::shared_ptr<Store> store, std::shared_ptr<ApprovalBroker> approvals)
      : store_(std::move(store)), approvals_(std::move(approvals)) {}
  sidecar::egress::egressVerdict decideHost(std::string_view host,
                                            sidecar::egress::egressRequesterLookup& lookup) override;

 private:
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<ApprovalBroker> approvals_;
};

// The hosts of the providers' base URLs in the agent home's auth.yaml.
std::vector<std::string> egressPolicyUpstreamHosts(const std::filesystem::path& agent_home);
// The store over the agent home, with the providers' hosts always allowed.
std::shared_ptr<Store> newEgressPolicyStore(const std::filesystem::path& agent_home);
// Writes an always-allowed host into the agent home's settings.json and drops
// the store's cache.
std::function<Result<void>(const std::string& host)> egressAlwaysAllowPersist(std::filesystem::path agent_home,
                                                                               std::shared_ptr<Store> store);

struct EgressRouting {
  std::shared_ptr<Store> store;
  std::shared_ptr<ApprovalBroker> broker;
};

// Builds the store, the always-allow writer, the broker (with `options`, its
// writer replaced) and the policy; installs the policy into the supervisor
// and binds the broker to the router's listener generations.
EgressRouting WireEgressRouting(sidecar::Supervisor& supervisor, ApprovalBroker::Options options = {});

// Hands the store the administrator's settings path and its trust-checking
// reader (at boot; nothing for a null store).
void WireEgressPolicy(Store* store, std::filesystem::path managed_path, ManagedReader reader);

}  // namespace zolt::egress
