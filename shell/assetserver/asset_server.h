#pragma once
// The asset server of the main window: the embedded frontend from memory, the
// shell's two page scripts at "/pavix/ipc.js" and "/pavix/runtime.js", and the
// start page rewritten so those scripts load before anything of the page's.
//
//   auto server = TRY(AssetServer::New(bindings_json, {.assets = files, .middleware = launch},
//                                      /*serving_from_disk=*/false, logger, runtime_assets));
//   server->ServeHTTP(writer, request);   // any thread, concurrently
//
// Routing, first match wins: an "Upgrade: websocket" request is 501; a method
// other than "GET" goes to the file handler; the two script paths are served
// from memory; an empty path, one ending in "/" or in "/index.html" is a start
// page; anything else goes to the file handler. A start page that the handler
// answers 200 as HTML is rewritten (scripts first in head) and served with the
// new "Content-Length"; one it answers 404 becomes the built-in "index.html not
// found" page with status 200; anything else streams through unchanged.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "backend/contract/errors/result.h"
#include "backend/primitives/applog/logger.h"
#include "shell/assetserver/asset_handler.h"
#include "shell/assetserver/http.h"

namespace zolt::assetserver {

// The shell's page scripts.
struct RuntimeAssets {
  std::string desktop_ipc;         // Served at "/pavix/ipc.js".
  std::string runtime_desktop_js;  // Served at "/pavix/runtime.js" after the bindings line.
};

struct Options {
  std::optional<Files> assets{};
  Handler handler{};        // Serves what the assets cannot; none in this program.
  Middleware middleware{};  // Wraps the file handler.
};

// "AssetServer options invalid: either Assets, Handler or Middleware must be set"
extern const Error ErrInvalidOptions;

class AssetServer {
 public:
  // Builds the file handler (see NewAssetHandler for its errors; ErrInvalidOptions
  // when `options` is empty) and the runtime script: when `bindings_json` is not
  // empty, a first line "window.pavixbindings='<escaped json>';" and then the
  // page runtime. `serving_from_disk` adds "Cache-Control: no-cache" to every reply.
  [[nodiscard]] static Result<std::unique_ptr<AssetServer>> New(std::string_view bindings_json, Options options,
                                                                bool serving_from_disk, applog::Logger logger,
                                                                RuntimeAssets runtime);

  // Answers one request. Any thread; concurrent calls share nothing mutable.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

  // The content of "/pavix/runtime.js".
  const std::string& runtime_js() const { return runtime_js_; }

 private:
  AssetServer(Handler handler, std::string runtime_js, std::string ipc_js, bool serving_from_disk,
              applog::Logger logger);
  void ServeStartPage(ResponseWriter& w, const Request& r) const;
  void WriteBlob(ResponseWriter& w, std::string_view name, std::string_view data) const;
  void ServeError(ResponseWriter& w, const Error& err, std::string_view message) const;

  const Handler handler_;
  const std::string runtime_js_;
  const std::string ipc_js_;
  const bool serving_from_disk_;
  const applog::Logger logger_;
};

// `text` escaped for a single-quoted script string: \\ \' \" as such, < > & =
// as \u003C \u003E \u0026 \u003D, bytes below 0x20 as \u00XX, other
// non-printable characters as \uXXXX; everything else unchanged.
std::string EscapeForScriptString(std::string_view text);

// The page served when the frontend has no start page.
std::string_view MissingIndexPage();

}  // namespace zolt::assetserver
