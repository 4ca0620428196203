#pragma once
// The bound object `McpBundleAPI`: the ".mcpb" bundle lanes for the page
// (Status, Recheck, StartupReconcile), each lane a JSON record. The lanes
// themselves, and their platform gate, are mcpregistry::McpBundleAPI's.
//
// Thread-safety: any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "backend/adapters/mcpregistry/bundles/bundles.h"
#include "backend/contract/errors/result.h"
#include "shell/bindings/describe.h"

namespace zolt::mcp::bundle {

class McpBundleAPI {
 public:
  explicit McpBundleAPI(mcpregistry::McpBundleAPI::Deps deps) : lanes_(std::move(deps)) {}
  static shell::bindings::TypeDescription<McpBundleAPI> Describe();

  // The page's event sink ("mcp:bundle:status"); set by the app host.
  void SetContext(mcpregistry::McpBundleAPI::Emitter emit) { lanes_.SetContext(std::move(emit)); }
  // The lanes in pin order; [] while the gate is closed.
  Result<nlohmann::json> Status();
  nlohmann::json Recheck(std::string capability);
  void StartupReconcile() { lanes_.StartupReconcile(); }

 private:
  mcpregistry::McpBundleAPI lanes_;
};

}  // namespace zolt::mcp::bundle
