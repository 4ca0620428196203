// The endpoint record's JSON and the WebSocket form of a base URL.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/service/port.h"

namespace zolt::sidecar::service {
namespace {

TEST(SidecarServiceHTTPToWS, SchemeBecomesWebSocketAndUnparsableTextLosesItsFirstHTTP) {
  const struct {
    const char* name;
    const char* base;
    const char* ws;
  } cases[] = {
      {"loopback http", "http://127.0.0.1:9700", "ws://127.0.0.1:9700"},
      {"https becomes wss", "https://engine.example:8443", "wss://engine.example:8443"},
      {"path and query kept", "http://127.0.0.1:1/base?x=1", "ws://127.0.0.1:1/base?x=1"},
      {"upper-case scheme written canonically", "HTTP://127.0.0.1:2", "ws://127.0.0.1:2"},
      {"another scheme becomes ws", "ftp://127.0.0.1:3", "ws://127.0.0.1:3"},
      {"ipv6 host", "http://[::1]:4", "ws://[::1]:4"},
      {"no scheme: first http replaced", "127.0.0.1:9700/http/http", "127.0.0.1:9700/ws/http"},
      {"unparsable port: first http replaced", "http://127.0.0.1:port", "ws://127.0.0.1:port"},
      {"nothing to replace", "%zz", "%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTTPToWS(c.base), c.ws);
  }
}

TEST(SidecarServiceEndpoint, JSONKeepsANullTokenAndLeavesOutAnEmptyCacheScope) {
  const struct {
    const char* name;
    Endpoint endpoint;
    const char* json;
  } cases[] = {
      {"token expected but unreadable",
       {.http_base = "http://127.0.0.1:9700", .ws_url = "ws://127.0.0.1:9700/ws", .token = std::nullopt,
        .cache_scope = "sidecar:http://127.0.0.1:9700#2"},
       R"({"cache_scope":"sidecar:http://127.0.0.1:9700#2","http_base":"http://127.0.0.1:9700","token":null,"ws_url":"ws://127.0.0.1:9700/ws"})"},
      {"authentication off",
       {.http_base = "http://127.0.0.1:1", .ws_url = "ws://127.0.0.1:1/ws", .token = "", .cache_scope = ""},
       R"({"http_base":"http://127.0.0.1:1","token":"","ws_url":"ws://127.0.0.1:1/ws"})"},
      {"token", {.http_base = "b", .ws_url = "w", .token = "abc", .cache_scope = "s"},
       R"({"cache_scope":"s","http_base":"b","token":"abc","ws_url":"w"})"},
      {"zero record", {}, R"({"http_base":"","token":null,"ws_url":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nlohmann::json(c.endpoint).dump(), c.json);
  }
}

TEST(SidecarServiceStatus, ServingOnlyWhileRunningOrAdopted) {
  for (const std::string_view kind : {kKindIdle, kKindStarting, kKindRunning, kKindRunningAdopted, kKindBootShell,
                                      kKindUnresponsive, kKindBackoff, kKindGaveUp, kKindIncompatible,
                                      kKindBinaryMissing, std::string_view()}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Status{.kind = std::string(kind)}.Serving(), kind == kKindRunning || kind == kKindRunningAdopted);
  }
}

}  // namespace
}  // namespace zolt::sidecar::service
