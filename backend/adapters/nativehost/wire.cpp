#include "backend/adapters/nativehost/wire.h"

#include <utility>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/auditport/auditport.h"

namespace zolt::nativehost {

Decision EvaluateRecursiveGovernance(const ctx::Context& /*context*/, const Scope& /*scope*/, const Check& /*check*/) {
  return Decision{.effect = "deny", .reason = "no-host", .key = "", .source = "", .decision_id = ""};
}

void EmitRecursiveFact(const Scope& scope, const Fact& fact, const Decision& decision, const std::string& actor,
                       const std::string& identity_scope) {
  const auto count = [](std::uint32_t n) { return static_cast<std::int64_t>(n); };
  auditport::Emit("recursive_swarm_lifecycle", "core",
                  {auditport::Plain("actor", actor),
                   auditport::Plain("identity_scope", identity_scope),
                   auditport::Plain("session_id", scope.session_id),
                   auditport::Plain("surface", scope.surface),
                   auditport::Plain("turn_id", scope.turn_id),
                   auditport::Plain("fanout_id", scope.fanout_id),
                   auditport::Plain("mission_id", scope.mission_id),
                   auditport::Plain("instruction_id", scope.instruction_id),
                   auditport::Plain("operation_id", fact.operation_id),
                   auditport::Plain("action", fact.action),
                   auditport::Plain("outcome", fact.outcome),
                   auditport::Plain("error_code", fact.error_code),
                   auditport::Plain("completed", count(fact.counts.completed)),
                   auditport::Plain("failed", count(fact.counts.failed)),
                   auditport::Plain("cancelled", count(fact.counts.cancelled)),
                   auditport::Plain("decision_id", decision.decision_id),
                   auditport::Plain("decision_effect", decision.effect),
                   auditport::Plain("policy_generation", static_cast<std::int64_t>(decision.policy_generation)),
                   auditport::Plain("identity_generation", static_cast<std::int64_t>(decision.identity_generation))});
  applog::For("nativehost").Info("recursive fact recorded",
                                 {{"action", fact.action}, {"outcome", fact.outcome}, {"operation_id", fact.operation_id}});
}

WiredHost WireRecursiveNativeHost(WireConfig config) {
  Service::Config service_config;
  service_config.options = config.options;
  service_config.enabled = std::move(config.recursive_enabled);
  service_config.identity = std::move(config.identity);
  service_config.evaluate = EvaluateRecursiveGovernance;
  service_config.emit = EmitRecursiveFact;
  service_config.window_policy = [] { return true; };
  auto service = std::make_unique<Service>(std::move(service_config));
  Service* raw = service.get();
  return WiredHost{.service = std::move(service), .identity_changed = [raw] { raw->IdentityChanged(); }};
}

}  // namespace zolt::nativehost
