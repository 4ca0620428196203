#pragma once
// What the app host puts in front of the frontend's file handler: no reply is
// ever cached, HTML documents get a content security policy, and two small
// scripts (the cached launch brand and, behind its switch, the layout
// skeleton) are written into every HTML document right before its first
// "</head>", so the launch splash can use them before the page's code runs.
//
// Each HTML reply carries a fresh nonce: the policy's script-src lists it and
// the two inserted scripts carry it, so they run whatever else the policy
// refuses.
//
//   assetserver::Options options{.assets = files,
//                                .middleware = launchdoc::FirstRequestMiddleware(launch_options)};
#include <functional>
#include <string>
#include <string_view>
#include "backend/primitives/brandcache/brandcache.h"
#include "shell/assetserver/http.h"

namespace zolt::launchdoc {

// The HTTPS origin of the cloud workstation viewer page the frontend frames.
inline constexpr std::string_view kWorkstationViewerOrigin = "https://workstation.zolt.dev";

struct Options {
  std::string start_origin;  // "http://zolt.localhost"
  // The launch brand to render (see LaunchBrand); read anew per HTML document.
  std::function<brandcache::Snapshot()> brand{};
  // The switch "startup-structure-preparation"; unset or false: no skeleton.
  std::function<bool()> structure_enabled{};
  // Marks the boot phase "webview_first_request"; run once, at the first request.
  std::function<void()> mark_first_request{};
};

// The middleware: marks the first request once per middleware, then serves
// every request through NoStore.
assetserver::Middleware FirstRequestMiddleware(Options options);

// Sets "Cache-Control" "no-store, max-age=0", "Pragma" "no-cache", "Expires"
// "0" on every reply; for an HTML reply sets "Content-Security-Policy" and
// inserts the scripts (dropping "Content-Length" when it does). A document
// whose first 65536 bytes hold no "</head>" passes unchanged.
assetserver::Handler NoStore(assetserver::Handler next, const Options& options);

// The cached brand of `agent_home` when it has something to show and was
// stored for the hub that is current now; else an empty snapshot.
brandcache::Snapshot LaunchBrand(const std::filesystem::path& agent_home);

// True when `content_type`, lowered, contains "text/html".
bool IsHTMLContentType(std::string_view content_type);

// The policy of HTML documents, with `nonce` in script-src.
std::string ContentSecurityPolicy(std::string_view start_origin, std::string_view nonce);

// "<script nonce=...>window.__ZOLT_LAUNCH_BRAND__=<json>;</script>", or ""
// for a brand with nothing to show.
std::string RenderLaunchBrandScript(const brandcache::Snapshot& brand, std::string_view nonce);

// "<script nonce=...>window.__ZOLT_LAUNCH_STRUCTURE__=<json>;</script>" when
// `enabled`, else "".
std::string RenderLaunchStructureScript(bool enabled, std::string_view nonce);

}  // namespace zolt::launchdoc
