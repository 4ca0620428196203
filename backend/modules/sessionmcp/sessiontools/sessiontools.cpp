#include "backend/modules/sessionmcp/sessiontools/sessiontools.h"

#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/catalogue/catalogue.h"
#include "backend/modules/sessionmcp/envelope/verifier.h"
#include "backend/modules/sessionmcp/listing/listing.h"
#include "backend/modules/sessionmcp/orchestration/orchestration.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"
#include "backend/modules/sessionmcp/webfetch/webfetch.h"

namespace zolt::sessionmcp::sessiontools {
namespace {

// What the handlers share; kept alive by them.
struct Tools {
  std::shared_ptr<sessionmetaapi::SessionMetaAPI> meta;
  std::shared_ptr<pagebridge::SessionMcpBridge> bridge;
  engineapi::Engine engine;
  listing::Sessions sessions;
  orchestration::Orchestrator orchestrator;

  explicit Tools(Deps deps)
      : meta(std::move(deps.meta)),
        bridge(std::move(deps.bridge)),
        engine(std::move(deps.engine)),
        sessions({.engine = &engine, .meta = meta.get(), .caller_session_id = CallerFn()}),
        orchestrator(
            {.engine = &engine, .meta = meta.get(), .bridge = bridge.get(), .caller_session_id = CallerFn()}) {}

  // The verified caller of the call, else the conversation the page shows.
  listing::CallerSessionID CallerFn() {
    return [this](const ctx::Context& call) -> std::string {
      if (auto verified = envelope::VerifiedCallerSessionID(call)) return *verified;
      return bridge ? bridge->CurrentSessionID() : "";
    };
  }
};

}  // namespace

void Install(server::SessionMcpServer& mcp, Deps deps) {
  mcp.SetCatalogue("sessions", catalogue::McpToolDescriptors);
  mcp.SetCatalogue("computer-use", catalogue::ComputerUseToolDescriptors);
  auto tools = std::make_shared<Tools>(std::move(deps));
  const auto bind = [&](const char* name, Result<std::string> (*call)(const Tools&, const ctx::Context&,
                                                                      std::string_view)) {
    mcp.SetToolHandler("sessions", name, [tools, call](const ctx::Context& c, std::string_view arguments) {
      return call(*tools, c, arguments);
    });
  };
  bind("list_sessions", [](const Tools& t, const ctx::Context& c, std::string_view a) {
    return t.sessions.ListSessions(c, a);
  });
  bind("search_transcripts", [](const Tools& t, const ctx::Context& c, std::string_view a) {
    return t.sessions.SearchTranscripts(c, a);
  });
  bind("send_message", [](const Tools& t, const ctx::Context& c, std::string_view a) {
    return t.orchestrator.SendMessage(c, a);
  });
  bind("create_session", [](const Tools& t, const ctx::Context& c, std::string_view a) {
    return t.orchestrator.CreateSession(c, a);
  });
  bind("collect_result", [](const Tools& t, const ctx::Context& c, std::string_view a) {
    return t.orchestrator.CollectResult(c, a);
  });
  bind("archive_session", [](const Tools& t, const ctx::Context& c, std::string_view a) {
    return t.orchestrator.ArchiveSession(c, a);
  });
  mcp.SetToolHandler("sessions", "web_source_fetch", [](const ctx::Context& c, std::string_view a) {
    return webfetch::WebSourceFetch(c, a);
  });
  InstallFleet(mcp, std::make_shared<const fleet::FleetTools>());
}

void InstallFleet(server::SessionMcpServer& mcp, std::shared_ptr<const fleet::FleetTools> fleet) {
  mcp.SetToolHandler("sessions", "zolt_list_nodes", [fleet](const ctx::Context& c, std::string_view a) {
    return fleet->ListNodes(c, a);
  });
  mcp.SetToolHandler("sessions", "zolt_runtime_config", [fleet](const ctx::Context& c, std::string_view a) {
    return fleet->RuntimeConfig(c, a);
  });
}

}  // namespace zolt::sessionmcp::sessiontools
