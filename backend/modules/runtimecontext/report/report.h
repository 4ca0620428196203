#pragma once
// The runtime report: the program's one producer of runtime configuration
// snapshots. It decides which hub the program uses from a ranked chain of
// candidates and keeps every candidate with its reason, and it assembles the
// account, deployment, hub, kernel and node sections behind a 15-second cache.
//
//   auto report = Report::New({.environment = ReadEnvironment, .supervisor = supervisor});
//   Snapshot now = report->Snapshot(ctx::Context::Background());
//
// The hub chain moves only through Refresh (at construction and when the app
// host applies a new hub environment); the sections read their live sources
// at each assembly. Any thread. The report lives as long as the program: a
// provider that overran its time budget may still run after Snapshot returned.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/modules/runtimecontext/report/snapshot.h"
#include "backend/primitives/buildenv/hub_environment.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::runtimecontext {

// One input of the hub chain.
struct HubCandidate {
  std::string source;
  std::string label;
  std::string value;
};

// The text of a skipped candidate whose value is not a usable URL.
inline constexpr std::string_view kNotAnURL = "value is not an absolute http(s) URL";

// The tail of the hub chain, below the operator variables: the explicitly
// selected environment's node hub, the signed-in account's hub, and the build
// default.
std::vector<HubCandidate> DefaultHubTail(std::string_view env_name, std::string_view env_node_hub_url,
                                         bool explicitly_selected, std::string_view build_default_url,
                                         std::string_view account_hub_url);
// The first usable candidate wins; every candidate is kept with its reason.
Resolution ResolveHub(const std::vector<HubCandidate>& candidates);

class Report {
 public:
  struct Deps {
    // The hub environment in force and how it was chosen, asked at each
    // refresh and assembly; the production floor when absent.
    std::function<buildenv::Resolution()> environment{};
    // The engine supervisor; may be null.
    std::shared_ptr<sidecar::Supervisor> supervisor{};
  };

  // Resolves the hub chain once. Never fails.
  static std::unique_ptr<Report> New(Deps deps);
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // The cached snapshot while younger than 15 s, else a fresh one.
  runtimecontext::Snapshot Snapshot(const ctx::Context& context);
  // Resolves the hub chain again and drops the cached snapshot.
  void Refresh();

 private:
  explicit Report(Deps deps);
  runtimecontext::Snapshot AssembleNow(const ctx::Context& context) const;
  buildenv::Resolution Environment() const;
  Section DeploymentSection() const;
  Section HubSection() const;
  Section KernelSection() const;

  const Deps deps_;
  // Replaced whole by Refresh; read once per assembly.
  std::atomic<std::shared_ptr<const Resolution>> hub_;
  std::atomic<std::shared_ptr<const Resolution>> tail_;
  Cache cache_;
};

}  // namespace zolt::runtimecontext
