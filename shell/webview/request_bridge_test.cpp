#include "shell/webview/request_bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/primitives/base64/base64.h"
#include "shell/webview/webview.h"

namespace zolt::webview {
namespace {

using nlohmann::json;

struct Sent {
  std::string method;
  json params;
};


TEST(ProcessWebViewRequest, AnswersEveryRequestOnceWithWhatTheHandlerWrote) {
  const struct {
    const char* name;
    assetserver::Handler handler;
    json request;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"nothing written", [](assetserver::ResponseWriter&, const assetserver::Request&) {}, {}, 501, "", {}},
      {"bytes without a status",
       [](assetserver::ResponseWriter& w, const assetserver::Request&) {
         (void)w.Write("<html>");
         w.WriteHeader(404);
       },
       {}, 200, "<html>", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"304 becomes 500", [](assetserver::ResponseWriter& w, const assetserver::Request&) { w.WriteHeader(304); }, {},
       500, "", {}},
      {"values joined",
       [](assetserver::ResponseWriter& w, const assetserver::Request&) {
         w.header().Add("X-Twice", "a");
         w.header().Add("X-Twice", "b");
         w.WriteHeader(204);
       },
       {}, 204, "", {{"X-Twice", "a,b"}}},
      {"what the handler saw",
       [](assetserver::ResponseWriter& w, const assetserver::Request& r) {
         (void)w.Write(r.method + "|" + r.uri + "|" + r.host + "|" + r.header.Get("If-None-Match") +
                       r.header.Get("If-Modified-Since") + "|" + r.header.Get("User-Agent") + "|" + r.body + "|" +
                       r.header.Get("Content-Length"));
       },
       {{"method", "POST"},
        {"url", "http://zolt.localhost/api/x?q=1#frag"},
        {"headers", {{"If-None-Match", "\"e\""}, {"if-modified-since", "yesterday"}, {"User-Agent", "UA"}}},
        {"postDataEntries", json::array({{{"bytes", "aGVs"}}, {{"bytes", "bG8="}}})}},
       200, "POST|/api/x?q=1|zolt.localhost||UA zolt.localhost|hello|5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = c.handler;
    auto server = assetserver::AssetServer::New(
                      "", {.assets = assetserver::Files{{"index.html", ""}},
                           .middleware = [handler](assetserver::Handler) { return handler; }},
                      false, applog::For("shell"), {})
                      .value();
    json paused = {{"requestId", "r1"},
                   {"request", c.request.empty() ? json{{"method", "GET"}, {"url", "http://zolt.localhost/x"}}
                                                 : c.request}};
    std::vector<Sent> sent;
    ProcessWebViewRequest(paused, server.get(), applog::For("shell"),
                          [&](std::string_view method, const json& params) { sent.push_back({std::string(method), params}); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "Fetch.fulfillRequest");
    const json& p = sent[0].params;
    EXPECT_EQ(p["requestId"], "r1");
    EXPECT_EQ(p["responseCode"], c.status);
    EXPECT_EQ(p["responsePhrase"], "Internal Server Error");
    EXPECT_EQ(p.contains("body") ? base64::Decode(p["body"].get<std::string>()).value_or("?") : "", c.body);
    for (const auto& [name, value] : c.headers) {
      bool found = false;
      for (const json& h : p["responseHeaders"]) found |= h["name"] == name && h["value"] == value;
      EXPECT_TRUE(found) << name << ": " << p["responseHeaders"].dump();
    }
  }
}

TEST(ProcessWebViewRequest, WithoutAnAssetServerTheRequestFails) {
  std::vector<Sent> sent;
  ProcessWebViewRequest({{"requestId", "r9"}, {"request", {{"url", "http://zolt.localhost/"}}}}, nullptr,
                        applog::For("shell"),
                        [&](std::string_view method, const json& params) { sent.push_back({std::string(method), params}); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "Fetch.failRequest");
  EXPECT_EQ(sent[0].params, (json{{"requestId", "r9"}, {"errorReason", "Failed"}}));
}

TEST(ResizeHitTest, MapsTheEdgeWords) {
  const std::pair<const char*, int> cases[] = {{"n-resize", 12}, {"ne-resize", 14}, {"e-resize", 11},
                                               {"se-resize", 17}, {"s-resize", 15}, {"sw-resize", 16},
                                               {"w-resize", 10},  {"nw-resize", 13}, {"bogus", 0}};
  for (const auto& [edge, code] : cases) EXPECT_EQ(ResizeHitTest(edge), code) << edge;
}

}  // namespace
}  // namespace zolt::webview
