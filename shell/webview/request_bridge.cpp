#include "shell/webview/request_bridge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/base64/base64.h"
#include "shell/assetserver/mimetype.h"
#include "shell/webview/webview.h"

namespace zolt::webview {
namespace {

using nlohmann::json;


// Collects the reply; a first Write without a status sniffs the type and
// writes 200.
class FetchWriter final : public assetserver::ResponseWriter {
 public:
  assetserver::Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || finished_) return;
    status_ = status;
  }

  Result<void> Write(std::string_view bytes) override {
    if (finished_) return Fail("response has been finished");
    if (status_ == 0) {
      if (!header_.Has("Content-Type")) header_.Set("Content-Type", assetserver::DetectContentType(bytes));
      status_ = 200;
    }
    body_.append(bytes);
    return Ok();
  }

  // The one reply: 501 when nothing set a status, 500 in place of a 304 (an
  // error says so).
  json Finish(std::string_view request_id, std::optional<Error>& replaced) {
    finished_ = true;
    if (status_ == 0) status_ = 501;
    if (status_ == 304) {
      status_ = 500;
      replaced = Error("a 304 reply was answered with 500: the browser has no copy to reuse");
    }
    json headers = json::array();
    for (const auto& [name, values] : header_.All()) {
      std::string joined;
      for (const std::string& value : values) {
        if (!joined.empty()) joined += ',';
        joined += value;
      }
      headers.push_back({{"name", name}, {"value", joined}});
    }
    json params = {{"requestId", request_id},
                   {"responseCode", status_},
                   {"responseHeaders", std::move(headers)},
                   // The window has always shown this phrase, whatever the status.
                   {"responsePhrase", "Internal Server Error"}};
    if (!body_.empty()) params["body"] = base64::Encode(body_);
    return params;
  }

 private:
  assetserver::Header header_;
  int status_ = 0;
  bool finished_ = false;
  std::string body_;
};

// "http://host:port/path?q" -> host "host:port", URI "/path?q"; the fragment is
// dropped.
void SplitURL(std::string_view url, std::string& host, std::string& uri) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t slash = std::min(rest.find_first_of("/?#"), rest.size());
  host = std::string(rest.substr(0, slash));
  rest.remove_prefix(slash);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  uri = std::string(rest);
}

}  // namespace

void ProcessWebViewRequest(const json& paused, const assetserver::AssetServer* assets, const applog::Logger& logger,
                           const ReplySender& send) {
  const std::string request_id = paused.value("requestId", "");
  const json& request = paused.contains("request") ? paused["request"] : json::object();
  const std::string url = request.value("url", "unknown");
  if (assets == nullptr) {
    logger.Error(fmt::format("[AssetServer] No asset server for request '{}' (HttpResponse=failed)", url));
    send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  assetserver::Request r;
  r.method = request.value("method", "");
  SplitURL(url, r.host, r.uri);
  if (auto headers = request.find("headers"); headers != request.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) r.header.Set(name, value.get<std::string>());
    }
  }
  // The asset server never answers a conditional request: it has no validators.
  r.header.Del("If-Modified-Since");
  r.header.Del("If-None-Match");
  r.header.Set("User-Agent", r.header.Get("User-Agent") + " " + std::string(kUserAgentToken));
  if (auto entries = request.find("postDataEntries"); entries != request.end() && entries->is_array()) {
    for (const json& entry : *entries) {
      const std::optional<std::string> bytes = base64::Decode(entry.value("bytes", ""));
      if (!bytes) {
        constexpr std::string_view kMalformed = "malformed base64 body";
        logger.Error(fmt::format("[AssetServer] Error processing request '{}': HTTP-Body: {} (HttpResponse=500)", r.uri,
                                 kMalformed));
        FetchWriter w;
        assetserver::WriteError(w, "HTTP-Body: " + std::string(kMalformed), 500);
        std::optional<Error> replaced;
        send("Fetch.fulfillRequest", w.Finish(request_id, replaced));
        return;
      }
      r.body += *bytes;
    }
  } else if (auto data = request.find("postData"); data != request.end() && data->is_string()) {
    r.body = data->get<std::string>();
  }
  if (!r.body.empty()) r.header.Set("Content-Length", std::to_string(r.body.size()));
  if (const std::string host = r.header.Get("Host"); !host.empty()) r.host = host;

  FetchWriter w;
  assets->ServeHTTP(w, r);
  std::optional<Error> replaced;
  json reply = w.Finish(request_id, replaced);
  if (replaced) logger.Error(fmt::format("Error finishing request '{}': {}", url, replaced->Text()));
  send("Fetch.fulfillRequest", reply);
}

}  // namespace zolt::webview
