#pragma once
// The managed OfficeCLI on the MCP side: the session MCP server's route
// "/mcp/zolt-officecli/<token>" that relays JSON-RPC to an OfficeCLI child
// the desktop starts itself, and the registrar through which the OfficeCLI
// readiness service makes the engine use a new generation (written, read
// back, applied, tested live), quiesces it while a generation is placed and
// resumes it afterwards. Also the heal of an older "officecli" entry whose
// executable went away.
//
//   officebridge::OfficeBridge office(server, {.registry = &registry});
//   auto registered = office.RegisterManagedOffice(ctx, candidate);   // the readiness service's call
//
// Thread-safety: any thread. The bridge serialises its child; `live_mu_`
// lets one live test run at a time; the route's token and base sit under `mu_`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/adapters/mcpregistry/client/client.h"
#include "backend/adapters/officecli/bridge.h"
#include "backend/adapters/officecli/registrar.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::mcpregistry {
class PolicySweep;
}
namespace zolt::sessionmcp::server {
class SessionMcpServer;
struct RelayAnswer;
}

namespace zolt::sessionmcp::officebridge {

inline constexpr std::string_view kName = "zolt-officecli";
inline constexpr std::string_view kRoutePrefix = "/mcp/zolt-officecli/";

class OfficeBridge final : public officecli::ManagedRegistrar {
 public:
  struct Deps {
    // The registration's registry client: its counters decide the reloads. Required.
    mcpregistry::Registry* registry = nullptr;
    // The enterprise scope; absent reads as false.
    std::function<bool()> enterprise_scope_active{};
    std::function<bool()> enterprise_scope_from_user_connection{};
    // The policy sweep's hold of a stdio entry in a user-connection scope.
    mcpregistry::PolicySweep* sweep = nullptr;
    // Starts the OfficeCLI child; the process-tree spawn when absent.
    officecli::BridgeSpawn spawn{};
    // Durations a test may shorten.
    std::chrono::nanoseconds call_timeout = std::chrono::minutes(10);
    std::chrono::nanoseconds quiesce_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds live_timeout = std::chrono::seconds(20);
    std::chrono::nanoseconds gateway_timeout = std::chrono::seconds(10);  // One engine request of the live test.
    std::chrono::nanoseconds disconnect_poll = std::chrono::milliseconds(250);
    std::chrono::nanoseconds live_retry_pause = std::chrono::milliseconds(100);
  };

  // Adds the route to `server`, which must have stopped serving before this
  // object goes.
  OfficeBridge(server::SessionMcpServer& server, Deps deps);
  ~OfficeBridge() override;

  officecli::MCPBridge& Bridge();
  // "http://<addr>/mcp/zolt-officecli/<token>" while the server listens, else empty.
  std::string OfficeBridgeURL() const;
  // One JSON-RPC request with an id, as the route relays it.
  server::RelayAnswer HandleOfficeBridgeRPC(const ctx::Context& call, std::string_view message);

  // The candidate's environment plus the two reserved names. Error:
  // "managed Office candidate env collides with reserved key \"<key>\"".
  static Result<std::map<std::string, std::string>> ManagedOfficeChildEnv(const officecli::ManagedCandidate& candidate);
  // Makes the candidate the bridge's and lifts a quiesce.
  void ArmOfficeBridge(std::map<std::string, std::string> env, const officecli::ManagedCandidate& candidate);
  bool OfficeBridgeHasCandidate();
  // The route as the engine's built-in "zolt-officecli" (enterprise scope).
  Result<void> EnsureOfficeBridgeRegistered(const ctx::Context& call);
  Result<officecli::ManagedRegistration> RegisterManagedOfficeBuiltin(const ctx::Context& call,
                                                                      const officecli::ManagedCandidate& candidate);
  // The bridge's child lists the tool "officecli".
  Result<std::chrono::system_clock::time_point> VerifyOfficeBridgeLive(const ctx::Context& call);

  Result<void> QuiesceManagedOffice(const ctx::Context& context) override;
  Result<officecli::ManagedRegistration> RegisterManagedOffice(const ctx::Context& context,
                                                               const officecli::ManagedCandidate& candidate) override;
  Result<void> ResumeManagedOffice(const ctx::Context& context) override;

  // The generation id the engine stored for "zolt-officecli", checked against the candidate.
  Result<std::string> ReadManagedOfficeGeneration(const ctx::Context& call, const mcpregistry::Target& target,
                                                  const officecli::ManagedCandidate& candidate);
  // The engine's test of the live "zolt-officecli" server, twice at most.
  Result<std::chrono::system_clock::time_point> VerifyManagedOfficeLive(const ctx::Context& call,
                                                                        const mcpregistry::Target& target);
  // The connection status of "zolt-officecli" in the engine's list, lower-cased, without blanks.
  Result<std::string> ManagedOfficeConnectionState(const ctx::Context& call, const mcpregistry::Target& target);

  // Re-points or retires an "officecli" stdio entry whose executable is gone,
  // and lifts that retirement once it is back.
  Result<void> EnsureLegacyOfficecliCommandHealed(const ctx::Context& call);

  // The built-in registrations that succeeded.
  std::uint64_t Registrations() const { return regs_.load(); }

 private:
  std::string Mount(std::string_view base);
  // The boot registrar over one EnsureApplied with nothing to write, within
  // the server's Office apply policy.
  Result<void> ApplyWithinBudget(const ctx::Context& call, std::string_view label);
  Result<void> AwaitManagedOfficeDisconnected(const ctx::Context& call, const mcpregistry::Target& target);
  Result<void> LiftLegacyRetirement(const ctx::Context& call, const mcpregistry::Target& target,
                                    const std::string& command);

  server::SessionMcpServer& server_;
  const Deps deps_;
  std::once_flag once_;
  std::unique_ptr<officecli::MCPBridge> bridge_;  // Made once, under once_.
  std::atomic<std::uint64_t> regs_{0};

  mutable std::mutex mu_;
  std::string token_;  // Guarded by mu_: drawn at the first mount, kept.
  std::string base_;   // Guarded by mu_: the listener's base URL at the last mount.

  std::mutex live_mu_;  // One live test at a time.
};

}  // namespace zolt::sessionmcp::officebridge
