#include "backend/adapters/mcpregistry/sweep/sweep.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "backend/adapters/mcpregistry/client/stance.h"

namespace zolt::mcpregistry {
namespace {

using nlohmann::json;

bool BuiltinName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"zolt-sessions",    "computer-use",      "image-generation",
                                                "chart-generation", "speech-generation", "zolt-account-connectors",
                                                "zolt-browser",     "agent-context"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool MarkedByPolicyOrUser(const DisabledStance& stance) {
  return stance.disabled && (stance.source == "policy" || stance.source == "user");
}

}  // namespace

PolicySweep::PolicySweep(Registry& registry, ScopeFacts scope, MintedCheck minted)
    : registry_(registry), scope_(std::move(scope)), minted_(std::move(minted)) {}

Result<void> PolicySweep::EnsurePolicySweep(const ctx::Context& call) {
  const Target target = TRY(registry_.HttpBase());
  auto names = registry_.RegisteredServerNames(call, target);
  if (!names) {
    return Fail(errors::WrapText(fmt::format("mcp policy sweep: list servers: {}", names.error().Text()),
                                 names.error()));
  }
  std::optional<Error> first;
  for (const std::string& name : *names) {
    if (auto swept = SweepOneServerPolicy(call, target, name); !swept && !first) first = swept.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<void> PolicySweep::SweepOneServerPolicy(const ctx::Context& call, const Target& target,
                                               std::string_view name) {
  const std::uint64_t generation = Generation();
  auto raw = registry_.RegisteredServerRawConfig(call, target, name);
  if (!raw) {
    return Fail(errors::WrapText(fmt::format("mcp policy sweep: read {}: {}", name, raw.error().Text()), raw.error()));
  }
  json config = std::move(*raw);
  const SweepOutcome enterprise = SweepEnterpriseRefusal(name, config);
  if (enterprise.changed) return Commit(call, target, name, std::move(config), generation);
  if (enterprise.handled) return Ok();
  const DisabledStance stance = DisabledStanceOf(config);
  const bool blocked = registry_.Blocked(name);
  if (blocked && !MarkedByPolicyOrUser(stance)) {
    config["disabled"] = true;
    config["disabledSource"] = "policy";
    return Commit(call, target, name, std::move(config), generation);
  }
  // The administrator-managed scope's stdio rule holds its own mark: lifting
  // it here would undo the rule at every other sweep.
  const bool stdio_rule_holds = Active() && !FromUser() && IsStdioShape(config) && stance.source == "policy";
  if ((PolicyApplied() || !Active()) && DisabledIsUnstated(config, blocked) && !stdio_rule_holds) {
    ClearDisabled(config);
    return Commit(call, target, name, std::move(config), generation);
  }
  return Ok();
}

Result<void> PolicySweep::Commit(const ctx::Context& call, const Target& target, std::string_view name,
                                 json config, std::uint64_t generation) {
  if (Generation() != generation) return Ok();  // A newer scope's sweep decides.
  return registry_.UpsertMcpServerWrite(call, target, name, std::move(config), "mcp-policy-sweep", true);
}

SweepOutcome PolicySweep::SweepEnterpriseRefusal(std::string_view name, json& config) const {
  if (!FromUser()) return {.changed = SweepEnterpriseStdioPolicy(config), .handled = false};
  const bool desktop_builtin = BuiltinName(name) && minted_ && minted_(name, config);
  if (!desktop_builtin && !IsStdioShape(config)) return {};
  const DisabledStance stance = DisabledStanceOf(config);
  if (MarkedByPolicyOrUser(stance)) return {.changed = false, .handled = true};
  if (!config.contains("disabled") && !config.contains("disabledSource")) {
    config["disabled"] = true;
    config["disabledSource"] = "policy";
    return {.changed = true, .handled = true};
  }
  return {};
}

bool PolicySweep::SweepEnterpriseStdioPolicy(json& config) const {
  if (!Active() || !IsStdioShape(config)) return false;
  const DisabledStance stance = DisabledStanceOf(config);
  if (MarkedByPolicyOrUser(stance)) return false;
  config["disabled"] = true;
  if (stance.source != "user") config["disabledSource"] = "policy";
  return true;
}

Result<void> PolicySweep::HoldUserConnectionStdioEntry(const ctx::Context& call, std::string_view name) {
  const Target target = TRY(registry_.HttpBase());
  auto entry = registry_.CurrentRegisteredServer(call, target, name);
  if (!entry) {
    return Fail(errors::WrapText(fmt::format("{} list existing servers: {}", name, entry.error().Text()),
                                 entry.error()));
  }
  if (!entry->has_value()) return Ok();
  return SweepOneServerPolicy(call, target, name);
}

}  // namespace zolt::mcpregistry
