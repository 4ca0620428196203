#include "standins/engine/memory_embedder.h"

#include <algorithm>

namespace zolt::standin::engine {

void RegisterMemoryEmbedderRoute(RouteTable& table, GatewayState& state) {
  constexpr std::string_view kFeature = "memory_embedder_lock_v1";
  if (std::find(state.features.begin(), state.features.end(), kFeature) == state.features.end()) {
    state.features.emplace_back(kFeature);
  }
  table.Add({.method = "GET",
             .pattern = "/api/memory/embedder",
             .handler = [](const Request&) { return Reply::Json(200, R"({"ok":true,"placement":"local"})"); }});
}

}  // namespace zolt::standin::engine
