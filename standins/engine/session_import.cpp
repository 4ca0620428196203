#include "standins/engine/session_import.h"

#include <nlohmann/json.hpp>

#include "standins/engine/native_host.h"

namespace zolt::standin::engine {

namespace {

using Json = nlohmann::json;

Reply NativeCall(const Request& request) {
  const Json in = Json::parse(request.body, nullptr, false);
  if (!in.is_object() || in.value("route", "") != "session-import" || !in.contains("op") || !in["op"].is_string()) {
    return Reply::Error(400, "bad_request", "want {route: \"session-import\", op, payload?}", false);
  }
  Json framed = {{"op", in["op"]}};
  if (in.contains("payload")) framed["payload"] = in["payload"];
  const auto answer = CallNativeHostImport(framed.dump());
  if (!answer) return Reply::Error(409, "no_native_host", "the stand-in runs without a native host bootstrap", false);
  return Reply::Json(200, Json{{"status", answer->status}, {"body", answer->body}, {"verified", answer->verified}}.dump());
}

}  // namespace

void RegisterNativeCallRoutes(RouteTable& table) {
  table.Add({.method = "POST", .pattern = "/api/standin/native-call", .handler = NativeCall});
}

}  // namespace zolt::standin::engine
