#pragma once
// The WhatsApp bridge: a Node program (`whatsapp-baileys-bridge/bridge.ts`
// among the installation's resources, with the Baileys library under its
// node_modules) keeps the linked WhatsApp Web session, listens on its loopback
// port and posts what it receives to the engine's webhook for the instance
// "desktop-baileys". This object supervises that child for one agent home:
// reads the bridge secret and proxy from the engine's settings.json, claims
// the home's bridge slot, runs the child in a process tree with a log and a
// pidfile, restarts it after 1, 2, 4, ... 32 s (never reset), waits for its
// port on demand, stops it with proof of exit, and reports the linked account.
//
// The child's environment carries the port, webhook, secret, data directory,
// a local proxy relay and the service variables; the quote-send key, when the
// switches ask for it, reaches the child only as one line on its standard
// input, which stays open for the child's life.
//
// Log records carry the domain "whatsapp_baileys_bridge". Thread-safety:
// every operation from any thread; the object lives while a run loop uses it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_run.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_loop.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/node_probe.h"
#include "backend/adapters/sidechannels/imbridges/whatsapp/service_env.h"
#include "backend/adapters/sidechannels/imloopback/im_loopback.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidechannels::whatsappbridge {

using namespace std::chrono_literals;

// What the bridge takes from its neighbours; the defaults are the program's.
struct BridgeOptions {
  // The agent home's loopback ports; empty: imloopback::ProcessResolver().
  std::function<imloopback::IMLoopback(const std::filesystem::path& agent_home)> ports{};
  // The per-process quote-send key of the channel connection (64 lower-case
  // hexadecimal characters, or empty); empty function: no key.
  std::function<std::string()> quote_send_key{};
  // The first restart delay, doubled up to 32 of it.
  std::chrono::milliseconds restart_unit = 1s;
};

// `whatsapp-baileys-bridge` in the agent home's adjacent state directory.
std::string WhatsAppBaileysDataDir(const std::filesystem::path& agent_home);
// `whatsapp-service` in the agent home's `desktop` directory.
std::string WhatsAppServiceDir(const std::filesystem::path& agent_home);

class WhatsAppBaileysBridge : public std::enable_shared_from_this<WhatsAppBaileysBridge> {
 public:
  static std::shared_ptr<WhatsAppBaileysBridge> New(std::filesystem::path agent_home, BridgeOptions options = {});

  // Installs the hooks and forgets the readiness of the service directory's
  // projection until the next recording.
  void SetServiceHooks(WhatsAppServiceHooks hooks);
  // Writes the service snapshot for the current switches through the hooks
  // and records whether that succeeded.
  void RecordServiceState();

  // Starts the run loop unless the IM module is off, the bridge runs or is
  // closed; a refusal is kept for EnsureRunning.
  void Start();
  // Start, then waits up to 8 s for the bridge port. Errors: "the IM module
  // is turned off by this installation's administrator", ErrBridgeClosed,
  // "experimental WhatsApp bridge did not become ready on <addr>", the kept
  // refusal, "experimental WhatsApp bridge is unavailable".
  Result<void> EnsureRunning();
  // A start is in force, or a stopped child may still be alive.
  bool Running();
  // The linked account: `accountId` of connected.v1.json (version 1, 3 to 128
  // of A-Z a-z 0-9 . _ -) when session.v1.json is a version 1 sealed blob;
  // empty otherwise. Reads files only.
  std::string ConnectedAccountID() const;
  bool HasConnectedSession() const { return !ConnectedAccountID().empty(); }
  // Ends the start and kills every known child; true only when every exit is
  // confirmed (also when there was nothing to stop).
  bool Stop();
  // Refuses later starts, ends Node probes, then Stop.
  bool Close();
  // At boot instead of Start: cleans up a child an earlier run left; false
  // while one of another live desktop stays alive.
  bool ReclaimLeftoverChild();
  // Stops the bridge and deletes the linked session's four files. Refused,
  // with nothing deleted, while something still accepts on the bridge port.
  Result<void> ClearLocalSession();
  // Stops the bridge and deletes its data directory and pidfile.
  Result<void> Reset();

  ~WhatsAppBaileysBridge();

 private:
  struct PrivateTag {};

 public:
  WhatsAppBaileysBridge(PrivateTag, std::filesystem::path agent_home, BridgeOptions options);

 private:
  using Handle = bridgecore::ChildHandle;
  using Launch = bridgecore::BridgeLaunch;

  imloopback::IMLoopback Ports() const;
  bool ClaimSlot(int port, const std::string& data_dir);
  void SetStartErr(const Error& err);
  void RunOnce(const Launch& launch);
  Result<envcontract::EnvList> SpawnEnv(const Launch& launch, std::function<void()>& close_relay);
  bool ChildGone(const Handle& handle) const;

  const std::filesystem::path agent_dir_;
  const BridgeOptions options_;
  bridgecore::BridgeNodeProbes node_probes_;

  mutable std::mutex mu_;
  std::string secret_;                    // Guarded by mu_.
  Handle child_;                          // Guarded by mu_; the running child.
  std::optional<ctx::Cancelable> stop_;   // Guarded by mu_; of the current start.
  std::uint64_t generation_ = 0;          // Guarded by mu_; raised at each start.
  bool running_ = false;                  // Guarded by mu_.
  std::optional<Error> start_err_;        // Guarded by mu_.
  bool closed_ = false;                   // Guarded by mu_.
  bool lingering_ = false;                // Guarded by mu_.
  std::vector<Handle> unconfirmed_;       // Guarded by mu_.
  WhatsAppServiceHooks service_;          // Guarded by mu_.
  std::uint64_t service_gen_ = 0;         // Guarded by mu_.
};

}  // namespace zolt::sidechannels::whatsappbridge
