#pragma once
// Puts the sessions profile's own tools and the computer-use catalogue on the
// session MCP server: the catalogues, and the handlers of the listing,
// search, orchestration, fleet and runtime tools over one engine client, and
// the web source fetch.
//
//   sessiontools::Install(mcp, {.engine = source, .meta = meta, .bridge = bridge});
//   sessiontools::InstallFleet(mcp, fleet);   // later, once the providers exist
//
// Call before the server serves; the handlers keep what they use alive.

#include <memory>

#include "backend/modules/sessionmcp/engineapi/engineapi.h"
#include "backend/modules/sessionmcp/fleet/fleet.h"
#include "backend/modules/sessionmcp/server/server.h"

namespace zolt::sessionmetaapi {
class SessionMetaAPI;
}
namespace zolt::sessionmcp::pagebridge {
class SessionMcpBridge;
}

namespace zolt::sessionmcp::sessiontools {

struct Deps {
  engineapi::TargetSource engine{};
  std::shared_ptr<sessionmetaapi::SessionMetaAPI> meta{};        // Optional.
  std::shared_ptr<pagebridge::SessionMcpBridge> bridge{};        // Optional.
};

void Install(server::SessionMcpServer& mcp, Deps deps);
// (Re)installs the two fleet tools over `fleet`'s providers.
void InstallFleet(server::SessionMcpServer& mcp, std::shared_ptr<const fleet::FleetTools> fleet);

}  // namespace zolt::sessionmcp::sessiontools
