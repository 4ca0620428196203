#pragma once
// The fleet and runtime configuration tools: "zolt_list_nodes" lists the
// signed-in account's nodes as the hub reports them, "zolt_runtime_config"
// gives the desktop's runtime configuration for the on-request audience.
// Neither computes anything: each reads a provider the composition root
// installs during boot, and says plainly in its answer when there is none or
// the read failed, so a missing answer is never taken for an empty one.
//
//   fleet::FleetTools tools;
//   tools.SetRuntimeSnapshotProvider([&](const ctx::Context& c) { return report.Snapshot(c); });
//   std::string answer = TRY(tools.RuntimeConfig(call, arguments));
//
// Thread-safety: providers are set during boot, before any call; calls from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modules/runtimecontext/report/snapshot.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmcp::fleet {

struct FleetNode {
  std::string node_id{};
  std::string alias{};
  std::string device_id{};
  std::string status{};
  std::string version{};
  std::string last_seen_at{};
  bool online = false;
};

struct FleetStats {
  std::int64_t total = 0;
  std::int64_t online = 0;
  std::int64_t offline = 0;
};

struct FleetHealth {
  std::vector<FleetNode> fleet{};
  FleetStats stats{};
};

using FleetRoster = std::function<Result<FleetHealth>()>;
using RuntimeSnapshot = std::function<runtimecontext::Snapshot(const ctx::Context&)>;

class FleetTools {
 public:
  void SetFleetRosterProvider(FleetRoster provider) { roster_ = std::move(provider); }
  void SetRuntimeSnapshotProvider(RuntimeSnapshot provider) { snapshot_ = std::move(provider); }

  // The arguments are ignored by both.
  Result<std::string> ListNodes(const ctx::Context& call, std::string_view arguments) const;
  Result<std::string> RuntimeConfig(const ctx::Context& call, std::string_view arguments) const;

 private:
  FleetRoster roster_;
  RuntimeSnapshot snapshot_;
};

}  // namespace zolt::sessionmcp::fleet
