#pragma once
// The desktop's registrations in the engine's MCP registry, put together for
// the app host: the registry client with the administrator's server block,
// the session MCP server's loopback profiles, the seeded stdio servers (from
// verified payloads only; this build has no bundle store, so none is seeded),
// the policy sweep, the orphan reaper's /proc port and the managed OfficeCLI's
// route and registrar. One object per process: its counters decide when the
// engine must reload its MCP runtime, for the rounds and for OfficeCLI alike.
//
//   auto registration = std::make_shared<mcpregistration::Registration>(server, supervisor, policy);
//   auto office = mcpregistration::Registration::OfficeRegistrar(registration);  // for the readiness service
//   bool deferred = registration->RunRound(quit_context);
//
// Thread-safety: any thread; RunRound blocks for the round.

#include <memory>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {
class Supervisor;
}
namespace zolt::officecli {
class ManagedRegistrar;
}
namespace zolt::managedsettings {
class ManagedSettings;
}
namespace zolt::sessionmcp::server {
class SessionMcpServer;
}

namespace zolt::appwiring::mcpregistration {

class Registration {
 public:
  Registration(std::shared_ptr<sessionmcp::server::SessionMcpServer> server,
               std::weak_ptr<sidecar::Supervisor> supervisor, managedsettings::ManagedSettings& policy);
  ~Registration();

  // One registration round (300 s budget, 1 s interval, 5 hard failures);
  // true when it was deferred for a capability the user has not granted.
  bool RunRound(const ctx::Context& quit);
  // Takes the built-in profiles back from the engine's built-in registry.
  Result<void> UnregisterBuiltinsBestEffort(const ctx::Context& call);
  // The managed OfficeCLI registrar; it keeps `registration` alive.
  static std::shared_ptr<officecli::ManagedRegistrar> OfficeRegistrar(
      const std::shared_ptr<Registration>& registration);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zolt::appwiring::mcpregistration
