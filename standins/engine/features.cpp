#include "standins/engine/features.h"

#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

using nlohmann::json;

Reply FeaturesReply(const GatewayState& state) { return Reply::Json(200, json{{"features", state.features}}.dump()); }

}  // namespace

void RegisterFeaturesKnob(RouteTable& table, GatewayState& state) {
  table.Add({.method = "GET",
             .pattern = "/api/standin/features",
             .handler = [&state](const Request&) { return FeaturesReply(state); }});
  table.Add({.method = "PUT",
             .pattern = "/api/standin/features",
             .handler = [&state](const Request& request) {
               const json body = json::parse(request.body, nullptr, false);
               const auto list = body.is_object() ? body.find("features") : body.end();
               if (list == body.end() || !list->is_array()) {
                 return Reply::Error(400, "bad_features", "want {\"features\":[<text>,...]}", false);
               }
               std::vector<std::string> features;
               for (const auto& feature : *list) {
                 if (!feature.is_string()) return Reply::Error(400, "bad_features", "a feature is not a text", false);
                 features.push_back(feature.get<std::string>());
               }
               state.features = std::move(features);
               return FeaturesReply(state);
             }});
}

}  // namespace zolt::standin::engine
