#include "backend/adapters/sidecar/lockwiring/lockwiring.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/lockfiles/imgate.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/auditport/auditport.h"

namespace zolt::sidecar::lockwiring {
namespace {

using namespace std::chrono_literals;

constexpr auto kConsentCallLimit = 3s;
constexpr std::int64_t kConsentBodyLimit = 64 * 1024;

struct PolicyLocks {
  std::string_view policy;
  std::vector<std::string_view> keys;
};
const PolicyLocks kPolicyLocks[] = {
    {"peerTaskAcceptAllowed", {"accept_tasks", "accept_federated_tasks"}},
    {"hubTaskAcceptAllowed", {"accept_hub_tasks"}},
    {"swarmShareOutflowAllowed", {"share_outflow"}},
    {"swarmAcceptInflowAllowed", {"accept_inflow", "accept_federated_inflow"}},
    {"peerTaskDispatchAllowed", {"dispatch_tasks"}},
};

std::map<std::string, bool> BooleansOf(const nlohmann::json& object) {
  std::map<std::string, bool> out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (value.is_boolean()) out[key] = value.get<bool>();
  }
  return out;
}

}  // namespace

lockfiles::SwarmConsentLocks ManagedConsentLocks(const std::function<bool()>& governance_present) {
  lockfiles::SwarmConsentLocks locks;
  if (!governance_present) return locks;
  locks.governance_present = governance_present();
  for (const auto& entry : kPolicyLocks) {
    const auto value = spawnenv::PeekGovernedPolicyString(entry.policy);
    if (value != "false") continue;
    for (auto key : entry.keys) locks.off[std::string(key)] = "managed";
  }
  return locks;
}

lockfiles::SwarmConsentKernelReader KernelConsentReading(const Supervisor& supervisor) {
  return [&supervisor, client = gatewayauth::NoProxyClient(kConsentCallLimit)]()
             -> Result<lockfiles::KernelSwarmConsent> {
    const gatewayauth::LoopbackAddress target = gatewayauth::LoopbackTarget(supervisor);
    const ctx::Cancelable call = ctx::WithTimeout(ctx::Context::Background(), kConsentCallLimit);
    auto request = gatewayauth::NewRequest(call.context, target.base_url, target.token, "GET", "/api/swarm/consent",
                                           std::nullopt);
    if (!request) return Fail(errors::Wrap(request.error(), "GET /api/swarm/consent failed"));
    auto response = gatewayauth::Send(client, std::move(*request), kConsentBodyLimit);
    call.cancel();
    if (!response) return Fail(errors::Wrap(response.error(), "GET /api/swarm/consent failed"));
    if (response->status_code < 200 || response->status_code > 299) {
      return Fail(response->Fail("GET /api/swarm/consent -> HTTP {}", response->status_code));
    }
    nlohmann::json body;
    if (!response->UsableBody("swarm consent answer") || !response->Decode(body) || !body.is_object()) {
      return Fail(std::string("GET /api/swarm/consent: decode failed"));
    }
    lockfiles::KernelSwarmConsent reading;
    for (const auto& [key, value] : body.items()) {
      if (key != "managed" && value.is_boolean()) reading.values[key] = value.get<bool>();
    }
    if (const auto managed = body.find("managed"); managed != body.end() && managed->is_object()) {
      if (const auto source = managed->find("source"); source != managed->end() && source->is_string()) {
        reading.source = source->get<std::string>();
      }
      if (const auto locked = managed->find("locked"); locked != managed->end()) reading.locked = BooleansOf(*locked);
    }
    return reading;
  };
}

lockfiles::SwarmConsentLockVerifier KernelConfirmsConsentLocks(lockfiles::SwarmConsentKernelReader reader) {
  return [reader = std::move(reader)](const std::vector<std::string>& fields) -> Result<void> {
    if (!reader) return Fail(std::string("swarm: kernel consent transport is not wired"));
    const lockfiles::KernelSwarmConsent reading = TRY(reader());
    std::vector<std::string> missing;
    for (const auto& field : fields) {
      const auto it = reading.locked.find(field);
      if (it == reading.locked.end() || !it->second) missing.push_back(field);
    }
    if (!missing.empty()) return Fail(fmt::format("kernel does not report {} as locked", fmt::join(missing, ", ")));
    std::vector<std::string> others;  // The reading's map is sorted already.
    for (const auto& [field, locked] : reading.locked) {
      if (locked && std::find(fields.begin(), fields.end(), field) == fields.end()) others.push_back(field);
    }
    if (!others.empty()) return Fail(fmt::format("kernel still reports {} as locked", fmt::join(others, ", ")));
    return Ok();
  };
}

void ReportRefusedConsentLocks(std::string_view cause, const std::vector<std::string>& fields) {
  auditport::Emit("policy_refused", "core",
                  {auditport::Plain("leg", std::string("swarmConsentLocks")), auditport::Plain("cause", std::string(cause)),
                   auditport::Plain("fields", fmt::format("{}", fmt::join(fields, ",")))});
}

void ReportRefusedIMModuleGate(std::string_view cause) {
  auditport::Emit("policy_refused", "im",
                  {auditport::Plain("leg", std::string("imModuleGate")), auditport::Plain("cause", std::string(cause))});
}

void WireSwarmConsentLock(Supervisor* supervisor, std::function<bool()> governance_present,
                          const AddPolicyChangeObserver& add_observer) {
  if (supervisor == nullptr) return;
  lockfiles::SwarmConsentLock& leg = supervisor->SwarmConsentLockLeg();
  leg.SetLockReader([governance_present = std::move(governance_present)] {
    return ManagedConsentLocks(governance_present);
  });
  auto reader = KernelConsentReading(*supervisor);
  leg.SetLockVerifier(KernelConfirmsConsentLocks(reader));
  leg.SetKernelReader(std::move(reader));
  leg.SetRefusedReporter(ReportRefusedConsentLocks);
  // The observer list outlives the supervisor: hold the leg weakly.
  if (add_observer) {
    add_observer([weak = leg.weak_from_this()] {
      if (auto held = weak.lock()) held->PolicyChanged();
    });
  }
}

void WireIMModuleGate(Supervisor* supervisor, std::function<bool()> governance_present,
                      const AddPolicyChangeObserver& add_observer) {
  if (supervisor == nullptr) return;
  lockfiles::IMModuleGate& gate = supervisor->IMModuleGateLeg();
  gate.SetGovernanceReader(std::move(governance_present));
  gate.SetRefusedReporter(ReportRefusedIMModuleGate);
  if (add_observer) {
    add_observer([weak = gate.weak_from_this()] {
      if (auto held = weak.lock()) held->PolicyChanged();
    });
  }
}

}  // namespace zolt::sidecar::lockwiring
