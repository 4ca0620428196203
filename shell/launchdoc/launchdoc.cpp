#include "shell/launchdoc/launchdoc.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/sys/random.h"
#include "shell/launchdoc/skeleton.h"

namespace zolt::launchdoc {
namespace {

using assetserver::Handler;
using assetserver::Header;
using assetserver::Request;
using assetserver::ResponseWriter;

constexpr std::size_t kMaxHeld = 65536;
constexpr std::string_view kHeadEnd = "</head>";

std::string NewNonce() {
  unsigned char bytes[16];
  if (auto filled = sys::RandomBytes(bytes); !filled) {
    // A guessable nonce would be worse than none: without one the policy
    // keeps its own inline rule and the scripts run as plain inline scripts.
    return {};
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string ScriptOpen(std::string_view nonce) {
  return nonce.empty() ? std::string("<script>") : fmt::format("<script nonce=\"{}\">", nonce);
}

// Holds an HTML document's bytes until its first "</head>" and writes the
// scripts right before it.
class LaunchBrandWriter final : public ResponseWriter {
 public:
  LaunchBrandWriter(ResponseWriter& next, const Options& options, std::string nonce)
      : next_(next), options_(options), nonce_(std::move(nonce)) {}

  Header& header() override { return next_.header(); }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    if (IsHTMLContentType(header().Get("Content-Type"))) {
      const brandcache::Snapshot brand = options_.brand ? options_.brand() : brandcache::Snapshot{};
      const bool structure = options_.structure_enabled && options_.structure_enabled();
      script_ = RenderLaunchBrandScript(brand, nonce_) + RenderLaunchStructureScript(structure, nonce_);
      if (!script_.empty()) {
        scanning_ = true;
        header().Del("Content-Length");
      }
    }
    next_.WriteHeader(status);
  }

  Result<void> Write(std::string_view bytes) override {
    if (!wrote_header_) WriteHeader(200);
    if (!scanning_) return next_.Write(bytes);
    // Only the new bytes and the few held before them can complete "</head>".
    const std::size_t from = pending_.size() >= kHeadEnd.size() ? pending_.size() - kHeadEnd.size() + 1 : 0;
    pending_.append(bytes);
    if (const std::size_t at = pending_.find(kHeadEnd, from); at != std::string::npos) {
      scanning_ = false;
      std::string out;
      out.reserve(pending_.size() + script_.size());
      out.append(pending_, 0, at).append(script_).append(pending_, at);
      pending_.clear();
      return next_.Write(out);
    }
    if (pending_.size() > kMaxHeld) return Drain();
    return Ok();
  }

  // Passes on whatever is still held, unchanged.
  Result<void> Drain() {
    scanning_ = false;
    if (pending_.empty()) return Ok();
    std::string held;
    held.swap(pending_);
    return next_.Write(held);
  }

 private:
  ResponseWriter& next_;
  const Options& options_;
  const std::string nonce_;
  std::string script_;
  bool wrote_header_ = false;
  bool scanning_ = false;
  std::string pending_;
};

class CspDocumentWriter final : public ResponseWriter {
 public:
  CspDocumentWriter(ResponseWriter& next, std::string policy) : next_(next), policy_(std::move(policy)) {}

  Header& header() override { return next_.header(); }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    if (IsHTMLContentType(header().Get("Content-Type"))) header().Set("Content-Security-Policy", policy_);
    next_.WriteHeader(status);
  }

  Result<void> Write(std::string_view bytes) override {
    if (!wrote_header_) WriteHeader(200);
    return next_.Write(bytes);
  }

 private:
  ResponseWriter& next_;
  const std::string policy_;
  bool wrote_header_ = false;
};

std::string ScriptFor(std::string_view global, const nlohmann::ordered_json& value, std::string_view nonce) {
  auto json = canonjson::Encode(value);
  if (!json) return {};
  return fmt::format("{}window.{}={};</script>", ScriptOpen(nonce), global, *json);
}

}  // namespace

bool IsHTMLContentType(std::string_view content_type) {
  std::string lowered(content_type);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("text/html") != std::string::npos;
}

std::string ContentSecurityPolicy(std::string_view start_origin, std::string_view nonce) {
  const std::string own = fmt::format("'self' pavix: {}", start_origin);
  const std::string nonce_source = nonce.empty() ? std::string() : fmt::format(" 'nonce-{}'", nonce);
  return fmt::format(
      "script-src {0}{1} 'unsafe-inline' 'unsafe-eval'; "
      "connect-src {0} https: wss: http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*; "
      "default-src {0}; "
      "img-src {0} data: blob: http://127.0.0.1:*; "
      "style-src {0} 'unsafe-inline'; "
      "font-src {0} data:; "
      "media-src {0} data: blob: http://127.0.0.1:*; "
      "frame-src {0} data: blob: http://127.0.0.1:* http://localhost:* {2}; "
      "worker-src {0} blob:; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      own, nonce_source, kWorkstationViewerOrigin);
}

std::string RenderLaunchBrandScript(const brandcache::Snapshot& brand, std::string_view nonce) {
  if (brand.Empty()) return {};
  nlohmann::ordered_json value = {{"productName", brand.product_name},
                                  {"productNameZh", brand.product_name_zh},
                                  {"productNameEn", brand.product_name_en},
                                  {"lockupDataUrl", brand.lockup_data_url}};
  return ScriptFor("__ZOLT_LAUNCH_BRAND__", value, nonce);
}

std::string RenderLaunchStructureScript(bool enabled, std::string_view nonce) {
  if (!enabled) return {};
  nlohmann::ordered_json value = {{"enabled", true}, {"markup", LaunchStructureMarkup()}};
  return ScriptFor("__ZOLT_LAUNCH_STRUCTURE__", value, nonce);
}

brandcache::Snapshot LaunchBrand(const std::filesystem::path& agent_home) {
  brandcache::Snapshot brand = brandcache::Read(agent_home);
  if (brand.Empty() || brand.hub.empty() || brand.hub != brandcache::CurrentHub()) return {};
  return brand;
}

Handler NoStore(Handler next, const Options& options) {
  return [next = std::move(next), options](ResponseWriter& w, const Request& r) {
    w.header().Set("Cache-Control", "no-store, max-age=0");
    w.header().Set("Pragma", "no-cache");
    w.header().Set("Expires", "0");
    const std::string nonce = NewNonce();
    LaunchBrandWriter brand(w, options, nonce);
    CspDocumentWriter csp(brand, ContentSecurityPolicy(options.start_origin, nonce));
    next(csp, r);
    (void)brand.Drain();  // The handler has returned: there is nobody to report to.
  };
}

assetserver::Middleware FirstRequestMiddleware(Options options) {
  return [options = std::move(options)](Handler next) {
    auto once = std::make_shared<std::once_flag>();
    Handler inner = NoStore(std::move(next), options);
    return Handler([once, inner = std::move(inner), mark = options.mark_first_request](ResponseWriter& w,
                                                                                       const Request& r) {
      if (mark) std::call_once(*once, mark);
      inner(w, r);
    });
  };
}

}  // namespace zolt::launchdoc
