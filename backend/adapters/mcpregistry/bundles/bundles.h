#pragma once
// The bundle lanes of `McpBundleAPI`: for each MCP server pinned as a
// ".mcpb" bundle, a small status that says whether the bundle is being
// prepared, ready, failed or blocked, and why. It asks the bundle store to
// fetch, verify and install the pinned bundle, turns the store's answers into
// lane statuses and reports them on request and as "mcp:bundle:status" events.
//
//   mcpregistry::McpBundleAPI bundles({.agent_dir = home, .new_store = open_store, ...});
//   bundles.StartupReconcile();
//   auto lanes = bundles.Status();
//
// The lanes serve one platform only; everywhere else (this build's "linux"
// included) the gate is closed: Status answers [], Recheck an empty status,
// StartupReconcile does nothing and no event is emitted.
//
// Thread-safety: any thread. `mu_` guards the lanes, counters and in-flight
// flags; the store and the emitter have locks of their own; an acquisition
// runs on a task of its own, at most one per capability.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::mcpregistry {

struct BundleLaneStatus {
  std::string capability{};
  std::string state{};  // "preparing", "ready", "failed", "blocked".
  std::string triage{};  // "integrity", "store", "network", "internal"; "" when none.
  bool last_good = false;
  std::string pinned_version{};
  std::string installed_version{};
  std::uint64_t sequence = 0;
  std::chrono::system_clock::time_point updated_at{};

  // {"capability","state","triage"?,"lastGood","pinnedVersion","installedVersion"?,"sequence","updatedAt"}.
  std::string ToJSON() const;
};

struct BundlePin {
  std::string capability;
  std::string version;
};
const std::vector<BundlePin>& BundlePins();

// What the store answers for an ensure; errors carry a code (BundleStoreError).
struct BundleStoreRequest {
  std::string capability{};
  std::string version{};
  std::string file{};
  std::string region{};  // The region snapshot's text; "" when none.
};
struct BundleStoreResult {
  bool committed = false;
  bool already_installed = false;
  std::string version{};
};
struct BundleStoreError final : ErrorNode {
  BundleStoreError(std::string code, std::string message) : code(std::move(code)), message(std::move(message)) {}
  std::string code;  // "MCPB_VERIFY_INTEGRITY", "MCPB_STORE_IO", "MCPB_ACQUIRE_NETWORK", ...
  std::string message;
  std::string Text() const override { return code + ": " + message; }
};
// "mcpb ensure waiter released; operation still running"
extern const Error ErrBundleWaiterReleased;

class BundleStore {
 public:
  virtual ~BundleStore() = default;
  virtual Result<BundleStoreResult> Ensure(const ctx::Context& call, const BundleStoreRequest& request) = 0;
  // The installed version of a capability; none when nothing is installed.
  virtual std::optional<std::string> ResolveInstalled(std::string_view capability) = 0;
};

class McpBundleAPI {
 public:
  struct Deps {
    std::string agent_dir{};
    std::string goos = "linux";
    std::string goarch = "amd64";
    std::function<bool(const std::string& agent_dir)> flag_enabled{};
    std::function<bool(const std::string& agent_dir)> runtime_ready{};
    std::function<bool()> extensions_enabled{};
    // Opens the store under <agent home>/mcpb; an error leaves nothing kept.
    std::function<Result<std::shared_ptr<BundleStore>>()> new_store{};
    // The delivery region for a request; "" when unknown.
    std::function<std::string()> region{};
    std::function<std::chrono::system_clock::time_point()> now{};
  };
  using Emitter = std::function<void(std::string_view event, const std::string& payload_json)>;

  explicit McpBundleAPI(Deps deps);
  ~McpBundleAPI();

  // The window's emitter; events go nowhere until it is set.
  void SetContext(Emitter emit);
  Result<std::vector<BundleLaneStatus>> Status();
  BundleLaneStatus Recheck(std::string_view capability);
  void StartupReconcile();

 private:
  bool Enabled() const;
  Result<std::shared_ptr<BundleStore>> EnsureStore();
  BundleLaneStatus SetLocked(const std::string& capability, BundleLaneStatus status);
  void BlockLocked(const BundlePin& pin, std::vector<BundleLaneStatus>* out);
  void Emit();
  BundleLaneStatus Kick(const BundlePin& pin);
  std::optional<BundleLaneStatus> EnsurePin(const BundlePin& pin);

  const Deps deps_;
  std::mutex store_mu_;
  std::shared_ptr<BundleStore> store_;  // Guarded by store_mu_.
  std::mutex ctx_mu_;
  Emitter emit_;  // Guarded by ctx_mu_.
  std::mutex mu_;
  std::uint64_t seq_ = 0;                              // Guarded by mu_.
  std::map<std::string, BundleLaneStatus> statuses_;   // Guarded by mu_.
  std::map<std::string, std::uint64_t> epochs_;        // Guarded by mu_.
  std::map<std::string, bool> inflight_;               // Guarded by mu_.
  safego::TaskGroup tasks_;  // The acquisitions; closed (and waited for) on destruction.
};

}  // namespace zolt::mcpregistry
