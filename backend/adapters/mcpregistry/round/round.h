#pragma once
// One registration round of the desktop's MCP servers in the engine's
// registry: groups of labelled steps run side by side (each group's steps in
// order), every step through the boot registrar over EnsureApplied; when all
// groups are done, the policy sweep, unless a step was deferred because the
// engine waits for the user to grant a capability (then every later step of
// the round returns without running). Beside the round, a task reaps
// orphaned stdio servers.
//
//   mcpregistry::RoundPlan plan{.groups = {{{"session-mcp", register_sessions}}, {{"pdf-mcp", pdf}}},
//                               .sweep = {"mcp-policy-sweep", sweep}};
//   mcpregistry::RoundOutcome outcome = mcpregistry::RunRegistrationRound(ctx, registry, registrar, plan);
//
// Success, a cancelled context or an exceeded deadline is silent; a deferral
// logs "<label>: register deferred, capability pending authorization" (debug);
// any other failure "<label>: register failed" (warning) with "err".
//
// Thread-safety: blocks the caller until every group and the sweep are done;
// the groups run on named tasks.

#include <optional>
#include <string>
#include <vector>

#include "backend/adapters/mcpregistry/client/client.h"
#include "backend/adapters/mcpregistry/client/registrar.h"

namespace zolt::mcpregistry {

struct LabelledStep {
  std::string label{};
  Step step{};
};

struct RoundPlan {
  std::vector<std::vector<LabelledStep>> groups{};
  std::optional<LabelledStep> sweep{};
  bool reap_orphans = false;
};

struct RoundOutcome {
  bool deferred = false;
  std::vector<std::string> ran{};       // Labels whose step ran, in no fixed order across groups.
  std::vector<std::string> failed{};    // Labels that failed (deferral and cancellation excluded).
};

RoundOutcome RunRegistrationRound(const ctx::Context& call, Registry& registry, const GatewayBootRegistrar& registrar,
                                  const RoundPlan& plan);

}  // namespace zolt::mcpregistry
