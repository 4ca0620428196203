#pragma once
// The OfficeCLI MCP bridge: relays the session MCP server's JSON-RPC requests
// for the built-in OfficeCLI server to one OfficeCLI child ("officecli mcp",
// JSON-RPC on its standard input and output). The bridge starts the child on
// demand from its candidate generation, does the handshake itself, answers
// ping locally, refuses methods and tools it does not carry, relays the rest
// under request ids of its own ("b1", "b2", ...) and puts the caller's id back
// on each answer. A child that does not answer in time is stopped; the next
// request starts a fresh one.
//
// Thread-safety: every method from any thread; many Relay calls may be in
// flight on one child.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::officecli {

// "officecli bridge: no managed OfficeCLI installed"
extern const Error ErrBridgeNoCandidate;
// "officecli bridge: managed OfficeCLI is being updated"
extern const Error ErrBridgeQuiesced;
// "officecli bridge: no answer in time"
extern const Error ErrBridgeNoAnswer;

// The generation to bridge to.
struct BridgeCandidate {
  std::string GenerationID;
  std::string Command;                      // Path of the OfficeCLI executable.
  std::map<std::string, std::string> Env;   // Extra environment of the child.
  std::string Dir;                          // Working directory; empty: the home directory.
};

// A started child as the bridge sees it.
struct BridgeProcess {
  sys::UniqueFd Stdin;                 // Written to; closed when the child is stopped.
  sys::UniqueFd Stdout;                // Read until it ends.
  std::function<void()> Stop;          // Kills the child's whole tree; may be empty.
  std::optional<ctx::Context> Done;    // Ends once the child exited and its tree was released; may be absent.
};

using BridgeSpawn = std::function<Result<BridgeProcess>(const BridgeCandidate&)>;

class MCPBridge {
 public:
  MCPBridge(BridgeSpawn spawn, std::chrono::nanoseconds call_timeout);
  ~MCPBridge();
  MCPBridge(const MCPBridge&) = delete;
  MCPBridge& operator=(const MCPBridge&) = delete;

  // Makes this the candidate. Another generation id or command (or none
  // before) stops the running child; another environment or directory only
  // applies from the next start.
  void SetCandidate(std::string generation_id, std::string command, std::map<std::string, std::string> env,
                    std::string dir);
  std::optional<BridgeCandidate> Candidate() const;
  // While quiesced every request that needs a child fails with
  // ErrBridgeQuiesced; the running child is stopped.
  void Quiesce();
  void Resume();
  // Stops the running child; candidate and quiesce stay.
  void Stop();

  // One JSON-RPC message from the caller: a complete response, nullopt for a
  // notification (nothing to answer), or an error when the bridge has no
  // answer. `context` bounds the child start and the call.
  Result<std::optional<std::string>> Relay(const ctx::Context& context, std::string_view message);

 private:
  struct Child;
  Result<std::shared_ptr<Child>> ensureChild(const ctx::Context& context);

  BridgeSpawn spawn_;
  std::chrono::nanoseconds call_timeout_;
  mutable std::mutex mu_;  // Guards the four fields below; held through a child start.
  std::optional<BridgeCandidate> candidate_;
  bool quiesced_ = false;
  std::shared_ptr<Child> child_;
  std::string init_params_;
};

// Starts "<Command> mcp" in a process tree, with pipes to its standard input
// and output, standard error discarded, the candidate's directory (else the
// home directory) and bridgeChildEnv of this process's environment.
Result<BridgeProcess> spawnManagedOffice(const BridgeCandidate& candidate);

// The child's environment: `parent` through the managed_cli lane without
// dangerous names, the candidate's entries by name (dangerous ones left out),
// then OFFICECLI_SKIP_UPDATE=1. Names compare without regard to case and the
// last occurrence wins; earlier ones are removed so the child sees only it.
std::vector<std::string> bridgeChildEnv(const std::vector<std::string>& parent,
                                        const std::map<std::string, std::string>& candidate);

// Whether an environment name never reaches the child.
bool bridgeDangerousEnvKey(std::string_view name);

}  // namespace zolt::officecli
