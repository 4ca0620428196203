#pragma once
// The WeChat bridge: the engine's WeChat channel does not talk to WeChat
// itself; a Node program (`weixin-bridge/bridge.ts` among the installation's
// resources) holds the linked accounts, posts incoming messages to the
// engine's webhook and serves an admin RPC port to the desktop. This object
// supervises that child for one agent home: it writes the channel's
// configuration into the engine's settings.json, finds the script and a Node
// runtime that really starts, claims the bridge's slot against leftovers and
// other live desktops, runs the child in a process tree with a log and a
// pidfile, restarts it after 1, 2, 4, ... 32 s (never reset), and stops it
// with proof of exit.
//
//   auto bridge = WeixinBridge::New(agenthome::Dir());
//   (void)bridge->EnsureConfig();            // before the engine starts
//   if (bridge->HasConnectedAccount()) bridge->Start();
//   ...
//   bridge->Close();                          // at shutdown
//
// Log records carry the domain "weixin_bridge". Thread-safety: every
// operation from any thread; the object lives while a run loop uses it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/adapters/sidechannels/bridgerecords/bridge_process.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_loop.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/node_probe.h"
#include "backend/adapters/sidechannels/imloopback/im_loopback.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidechannels::weixinbridge {

using namespace std::chrono_literals;

// What the bridge takes from its neighbours; the defaults are the program's.
struct BridgeOptions {
  // The agent home's loopback ports; empty: imloopback::ProcessResolver().
  std::function<imloopback::IMLoopback(const std::filesystem::path& agent_home)> ports{};
  // The first restart delay, doubled up to 32 of it.
  std::chrono::milliseconds restart_unit = 1s;
};

// Where the child keeps its state: `weixin-bridge` in the agent home's
// adjacent state directory.
std::string WeixinBridgeStateDir(const std::filesystem::path& agent_home);

class WeixinBridge : public std::enable_shared_from_this<WeixinBridge> {
 public:
  static std::shared_ptr<WeixinBridge> New(std::filesystem::path agent_home, BridgeOptions options = {});

  // Makes the engine's settings.json enable the WeChat channel with the
  // bridge secret (kept when one is there) and the webhook listen address,
  // merged over config.yaml; writes only when something changed. Returns the
  // secret. Errors: "read <config.yaml>: ...", "parse <config.yaml>: ...",
  // the settings transaction's, the random source's.
  Result<std::string> EnsureConfig();
  // Starts the run loop unless the IM module is off, the bridge runs or is
  // closed; a refusal is kept for EnsureRunning.
  void Start();
  // Start, then waits up to 8 s for the RPC port to accept. Errors: "the IM
  // module is turned off by this installation's administrator",
  // ErrBridgeClosed, "weixin bridge did not become ready on <addr>", the
  // kept refusal, "weixin bridge unavailable (Node runtime or sidecar
  // missing)".
  Result<void> EnsureRunning();
  // The running child's secret, else the one prepared for the next spawn.
  std::string Secret();
  // Stop, then EnsureRunning: a fresh child with the current secret.
  Result<void> Recycle();
  // Whether `zolt-bridge/accounts.json` of the state directory lists an
  // account among its first 1000 entries.
  bool HasConnectedAccount();
  // Ends the run loop and kills the child's tree, waiting up to 2 s; a child
  // not confirmed gone stays parked for the next stop or slot claim.
  void Stop();
  // Kills running Node probes, refuses every later start, then Stop.
  void Close();
  // At boot instead of Start: forgets a pidfile whose child is gone or
  // belongs to this process; false while a live child of another live
  // desktop holds the slot.
  bool ReclaimLeftoverChild();

  ~WeixinBridge();

 private:
  struct PrivateTag {};

 public:
  WeixinBridge(PrivateTag, std::filesystem::path agent_home, BridgeOptions options);

 private:
  using Handle = std::shared_ptr<bridgerecords::BridgeChildHandle>;
  using Launch = bridgecore::BridgeLaunch;

  imloopback::IMLoopback Ports() const;
  bool ClaimSlot(int port, const std::string& data_dir);
  void KillUnconfirmed(const std::vector<Handle>& handles);
  Result<std::string> ResolveSpawnSecret();
  void RunOnce(const Launch& launch);
  void DropExitedLocked();

  const std::filesystem::path agent_dir_;
  const BridgeOptions options_;
  bridgecore::BridgeNodeProbes node_probes_;

  std::mutex mu_;
  std::string secret_;                    // Guarded by mu_.
  std::string active_secret_;             // Guarded by mu_.
  Handle child_;                          // Guarded by mu_; the running child.
  std::optional<ctx::Cancelable> stop_;   // Guarded by mu_; of the current start.
  std::uint64_t generation_ = 0;          // Guarded by mu_; raised at each start.
  bool running_ = false;                  // Guarded by mu_.
  std::optional<Error> start_err_;        // Guarded by mu_.
  bool closed_ = false;                   // Guarded by mu_.
  std::vector<Handle> unconfirmed_;       // Guarded by mu_.
};

}  // namespace zolt::sidechannels::weixinbridge
