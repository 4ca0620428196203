#pragma once
// One request the browser paused, answered by the asset server: the request
// turned into the asset server's model and the reply collected, then handed
// back to the browser in one step.
#include <functional>
#include <string>
#include <nlohmann/json_fwd.hpp>
#include "backend/primitives/applog/logger.h"
#include "shell/assetserver/asset_server.h"

namespace zolt::webview {

// How the finished reply leaves: the protocol command and its parameters
// (Fetch.fulfillRequest, or Fetch.failRequest).
using ReplySender = std::function<void(std::string_view method, const nlohmann::json& params)>;

// Answers the paused request `paused` (the parameters of Fetch.requestPaused)
// through `assets`: conditional headers removed, the User-Agent token added,
// 501 when the handler writes nothing, a 304 turned into 500, and exactly one
// reply sent. With no asset server the request is failed. Blocks while the
// asset server works; run it on a task of its own.
void ProcessWebViewRequest(const nlohmann::json& paused, const assetserver::AssetServer* assets,
                           const applog::Logger& logger, const ReplySender& send);

}  // namespace zolt::webview
