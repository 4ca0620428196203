#pragma once
// The policy sweep: walks every entry of the engine's MCP registry (the
// user's own included) and makes its "disabled" mark agree with the
// administrator's server block and the enterprise scope. A mark the user set
// ("disabledSource" "user") is never lifted; marks the desktop sets carry
// "policy". Writes go through Registry::UpsertMcpServerWrite, counted.
//
//   mcpregistry::PolicySweep sweep(registry, scope, minted);
//   TRY(registry.EnsureApplied(ctx, "mcp-policy-sweep", [&] { return sweep.EnsurePolicySweep(ctx); }));
//
// While an administrator-managed scope is active its stdio rule wins: a stdio
// entry that rule disables is not released by the lift of step 4b, so an
// entry never flips at every sweep.
//
// Thread-safety: any thread; no state of its own.

#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/adapters/mcpregistry/client/client.h"

namespace zolt::mcpregistry {

// The enterprise scope facts; absent functions read as false / 0.
struct ScopeFacts {
  std::function<bool()> enterprise_active{};
  std::function<bool()> from_user_connection{};
  std::function<std::uint64_t()> user_connection_generation{};
  std::function<bool()> policy_applied{};
};

// Whether a built-in name's configuration is one the desktop minted.
using MintedCheck = std::function<bool(std::string_view name, const nlohmann::json& config)>;

struct SweepOutcome {
  bool changed = false;
  bool handled = false;
};

class PolicySweep {
 public:
  PolicySweep(Registry& registry, ScopeFacts scope, MintedCheck minted);

  Result<void> EnsurePolicySweep(const ctx::Context& call);
  Result<void> SweepOneServerPolicy(const ctx::Context& call, const Target& target, std::string_view name);
  // An existing entry goes through the sweep; an absent one is left.
  Result<void> HoldUserConnectionStdioEntry(const ctx::Context& call, std::string_view name);

  SweepOutcome SweepEnterpriseRefusal(std::string_view name, nlohmann::json& config) const;
  bool SweepEnterpriseStdioPolicy(nlohmann::json& config) const;

 private:
  bool Active() const { return scope_.enterprise_active && scope_.enterprise_active(); }
  bool FromUser() const { return scope_.from_user_connection && scope_.from_user_connection(); }
  std::uint64_t Generation() const {
    return scope_.user_connection_generation ? scope_.user_connection_generation() : 0;
  }
  bool PolicyApplied() const { return scope_.policy_applied && scope_.policy_applied(); }
  Result<void> Commit(const ctx::Context& call, const Target& target, std::string_view name, nlohmann::json config,
                      std::uint64_t generation);

  Registry& registry_;
  const ScopeFacts scope_;
  const MintedCheck minted_;
};

}  // namespace zolt::mcpregistry
