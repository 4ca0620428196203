#include "backend/modules/runtimecontext/report/report.h"

#include <chrono>
#include <optional>
#include <utility>

#include "backend/adapters/runtimereport/hub.h"
#include "backend/adapters/sidecar/engine_facts.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/env.h"

namespace zolt::runtimecontext {
namespace {

constexpr std::chrono::seconds kSnapshotLifetime{15};
// Operator variables that name a hub, first match wins.
constexpr const char* kOperatorHubVariables[] = {"ZOLT_HUB_URL", "TOLLAN_HUB_URL"};

std::vector<HubCandidate> OperatorHubCandidates() {
  std::vector<HubCandidate> candidates;
  for (const char* name : kOperatorHubVariables) {
    candidates.push_back({.source = "operator_env", .label = name, .value = sys::EnvOr(name, "")});
  }
  return candidates;
}

// The account section needs the hub account object and the node section the
// evolution tool's proxy; neither exists in this build, so both say so.
Section AccountSection() {
  return {.id = "account", .title = "Tollan account", .degraded = true,
          .degraded_reason = "the account binding is not wired in this build"};
}
Section NodeSection() {
  return {.id = "node", .title = "Local Tollan node", .degraded = true,
          .degraded_reason = "the evolution binding is not wired in this build"};
}

Check HubEffectiveCheck(const Resolution& hub) {
  if (hub.Resolved()) {
    return {.id = "runtime.hub.effective",
            .title = "Tollan hub",
            .severity = "pass",
            .detail = "Resolved to " + hub.value + ", decided by " + hub.source + " (" + hub.label +
                      "). It is already configured; nothing needs to be set by hand.",
            .copy_key = "hub.effective.resolved",
            .values = {{"hub", hub.value}, {"source", hub.source}, {"label", hub.label}}};
  }
  return {.id = "runtime.hub.effective",
          .title = "Tollan hub",
          .severity = "fail",
          .detail = "No usable Tollan hub could be resolved from any layer.",
          .suggestion = "Sign in to Tollan, or set ZOLT_HUB_URL to an https origin for a private deployment.",
          .copy_key = "hub.effective.unresolved"};
}

std::string ValueOrUnresolved(const Resolution& r) { return r.value.empty() ? "unresolved" : r.value; }

}  // namespace

std::vector<HubCandidate> DefaultHubTail(std::string_view env_name, std::string_view env_node_hub_url,
                                         bool explicitly_selected, std::string_view build_default_url,
                                         std::string_view account_hub_url) {
  std::vector<HubCandidate> tail;
  if (explicitly_selected) {
    tail.push_back({"selected_environment", std::string(env_name), std::string(env_node_hub_url)});
  }
  tail.push_back({"account", "signed-in Tollan account", std::string(account_hub_url)});
  if (!explicitly_selected && !ascii::TrimSpace(env_node_hub_url).empty()) {
    tail.push_back({"build_default", std::string(env_name), std::string(env_node_hub_url)});
  } else {
    tail.push_back({"build_default", "build default", std::string(build_default_url)});
  }
  return tail;
}

Resolution ResolveHub(const std::vector<HubCandidate>& candidates) {
  Resolution out{.source = "unset"};
  bool won = false;
  for (const HubCandidate& in : candidates) {
    Candidate c{.source = in.source, .label = in.label};
    if (!ascii::TrimSpace(in.value).empty()) {
      if (const std::optional<std::string> url = runtimereport::NormalizeHubURL(in.value); !url) {
        c.skipped = std::string(kNotAnURL);
      } else if (!won) {
        c.value = *url;
        c.chosen = true;
        won = true;
        out.value = *url;
        out.source = in.source;
        out.label = in.label;
      } else {
        c.value = *url;
        c.skipped = "outranked by " + out.source;
      }
    }
    out.candidates.push_back(std::move(c));
  }
  return out;
}

Report::Report(Deps deps)
    : deps_(std::move(deps)),
      cache_([this](const ctx::Context& context) { return AssembleNow(context); },
             std::chrono::duration_cast<std::chrono::milliseconds>(kSnapshotLifetime)) {}

std::unique_ptr<Report> Report::New(Deps deps) {
  std::unique_ptr<Report> report(new Report(std::move(deps)));
  report->Refresh();
  return report;
}

buildenv::Resolution Report::Environment() const {
  if (deps_.environment) return deps_.environment();
  return {buildenv::Production(), {false, "production floor"}};
}

void Report::Refresh() {
  const buildenv::Resolution env = Environment();
  // The account's hub stays empty until the account object exists.
  const std::vector<HubCandidate> tail =
      DefaultHubTail(env.environment.name, env.environment.node_hub_url, env.selection.explicit_choice,
                     buildenv::Production().node_hub_url, "");
  std::vector<HubCandidate> full = OperatorHubCandidates();
  full.insert(full.end(), tail.begin(), tail.end());
  tail_.store(std::make_shared<const Resolution>(ResolveHub(tail)));
  hub_.store(std::make_shared<const Resolution>(ResolveHub(full)));
  cache_.Invalidate();
}

runtimecontext::Snapshot Report::Snapshot(const ctx::Context& context) { return cache_.Get(context); }

runtimecontext::Snapshot Report::AssembleNow(const ctx::Context& context) const {
  return Assemble(context, nullptr,
                  {{"account", [](const ctx::Context&) { return AccountSection(); }},
                   {"deployment", [this](const ctx::Context&) { return DeploymentSection(); }},
                   {"hub", [this](const ctx::Context&) { return HubSection(); }},
                   {"kernel", [this](const ctx::Context&) { return KernelSection(); }},
                   {"node", [](const ctx::Context&) { return NodeSection(); }}});
}

Section Report::DeploymentSection() const {
  const buildenv::Resolution env = Environment();
  return {.id = "deployment",
          .title = "Tollan deployment",
          .signals = {{.key = "deployment.name", .value = env.environment.name},
                      {.key = "deployment.host", .value = env.environment.Host()},
                      {.key = "deployment.explicitlySelected", .value = sidecar::YesNoWord(env.selection.explicit_choice)},
                      {.key = "deployment.selectedBy", .value = env.selection.source}}};
}

Section Report::HubSection() const {
  const std::shared_ptr<const Resolution> hub = hub_.load();
  const std::shared_ptr<const Resolution> tail = tail_.load();
  if (hub == nullptr) {
    return {.id = "hub", .title = "Tollan hub", .degraded = true,
            .degraded_reason = "the hub chain has not been resolved yet"};
  }
  Section section{.id = "hub", .title = "Tollan hub", .hub = *hub};
  section.signals.push_back({.key = "hub.effective", .value = ValueOrUnresolved(*hub), .source = hub->source});
  if (tail != nullptr && tail->value != hub->value) {
    section.signals.push_back({.key = "hub.sharedDefault", .value = ValueOrUnresolved(*tail), .source = tail->source});
  }
  section.checks.push_back(HubEffectiveCheck(*hub));
  // The account-mismatch check needs the account's hub, which this build does
  // not have: it never applies yet.
  return section;
}

Section Report::KernelSection() const {
  if (deps_.supervisor == nullptr) {
    return {.id = "kernel", .title = "Zolt kernel (background service)", .degraded = true,
            .degraded_reason = "the supervisor is not wired in this build"};
  }
  std::string endpoint = deps_.supervisor->EndpointURL();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return {.id = "kernel",
          .title = "Zolt kernel (background service)",
          .signals = {{.key = "kernel.running", .value = sidecar::YesNoWord(sidecar::DaemonIsRunning(deps_.supervisor->Status()))},
                      {.key = "kernel.gatewayEndpoint", .value = endpoint}}};
}

}  // namespace zolt::runtimecontext
