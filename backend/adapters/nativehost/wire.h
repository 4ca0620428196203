#pragma once
// The program's one native governance host while no governance policy source
// exists: checks are answered "deny" with the reason "no-host", accepted facts
// go out as audit events, and the context-window reader answers true (no
// managed value says otherwise).
//
// Thread-safety: the returned callbacks may be called from any thread.

#include <functional>
#include <memory>
#include <string>

#include "backend/adapters/nativehost/service.h"

namespace zolt::nativehost {

struct WireConfig {
  Options options{};
  std::function<bool()> recursive_enabled{};  // The recursive-governance reading; absent: off.
  std::function<std::string()> identity{};    // The actor identity provider.
};

struct WiredHost {
  std::unique_ptr<Service> service;
  std::function<void()> identity_changed;  // Re-reads the identity now.
};

WiredHost WireRecursiveNativeHost(WireConfig config);

// The evaluator while no policy source exists.
Decision EvaluateRecursiveGovernance(const ctx::Context& context, const Scope& scope, const Check& check);
// The fact emitter: one audit event "recursive_swarm_lifecycle" per accepted fact.
void EmitRecursiveFact(const Scope& scope, const Fact& fact, const Decision& decision, const std::string& actor,
                       const std::string& identity_scope);

}  // namespace zolt::nativehost
