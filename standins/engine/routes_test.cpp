#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/engine/behaviour.h"
#include "standins/engine/bind_address.h"
#include "standins/engine/conversations.h"
#include "standins/engine/routes.h"
#include "standins/engine/scripted.h"
#include "standins/engine/sessions.h"
#include "standins/engine/socket_owner.h"

namespace zolt::standin::engine {
namespace {

TEST(GatewayBind, ServesLoopbackOnlyAndRefusesOtherHosts) {
  const struct {
    const char* text;
    bool ok;
    std::vector<std::string> hosts;
    std::uint16_t port;
  } cases[] = {
      {"", true, {"127.0.0.1"}, 9123},
      {"  ", true, {"127.0.0.1"}, 9123},
      {"127.0.0.1:9800", true, {"127.0.0.1"}, 9800},
      {"127.0.0.2:0", true, {"127.0.0.2"}, 0},
      {"localhost:9700", true, {"127.0.0.1"}, 9700},
      {":9701", true, {"127.0.0.1"}, 9701},
      {"0.0.0.0:9702", true, {"127.0.0.1"}, 9702},
      {"[::1]:9800", true, {"::1"}, 9800},
      {"[::]:9800", true, {"127.0.0.1", "::1"}, 9800},
      {"192.0.2.7:9700", false, {}, 0},
      {"[2001:db8::1]:9700", false, {}, 0},
      {"example.com:9700", false, {}, 0},
      {"127.0.0.1", false, {}, 0},
      {"127.0.0.1:", false, {}, 0},
      {"127.0.0.1:65536", false, {}, 0},
      {"127.0.0.1:97a0", false, {}, 0},
      {"::1:9700", false, {}, 0},
      {"[::1]9700", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = ResolveBind(c.text, 9123);
    ASSERT_EQ(plan.has_value(), c.ok) << (plan ? "" : plan.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(plan->hosts, c.hosts);
    EXPECT_EQ(plan->port, c.port);
  }
  EXPECT_EQ(HttpBase("::1", 9700), "http://[::1]:9700");
  EXPECT_EQ(HttpBase("127.0.0.1", 9700), "http://127.0.0.1:9700");
}

Request Get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Request{.method = "GET", .target = path, .path = path, .headers = std::move(headers)};
}

struct Fixture {
  Fixture() {
    state.token = "s3cret-token";
    RegisterRoutes(table, state);
    table.Add({.method = "GET",
               .pattern = "/api/things/{id}/parts",
               .handler = [](const Request& r) { return Reply::Json(200, r.params.at("id")); }});
  }
  GatewayState state;
  RouteTable table;
};

TEST(GatewayDispatch, ApiNeedsTheBearerTokenExceptTheHealthRoute) {
  Fixture f;
  const auto now = Clock::now();
  const struct {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"health is open", "/api/health", {}, 200},
      {"healthz is open", "/healthz", {}, 200},
      {"no header", "/api/things/7/parts", {}, 401},
      {"wrong token", "/api/things/7/parts", {{"Authorization", "Bearer s3cret-tokem"}}, 401},
      {"token prefix", "/api/things/7/parts", {{"Authorization", "Bearer s3cret"}}, 401},
      {"other scheme", "/api/things/7/parts", {{"Authorization", "Basic s3cret-token"}}, 401},
      {"scheme only", "/api/things/7/parts", {{"Authorization", "Bearer"}}, 401},
      {"token", "/api/things/7/parts", {{"Authorization", "Bearer s3cret-token"}}, 200},
      {"scheme in any case, spaces", "/api/things/7/parts", {{"authorization", " bearer   s3cret-token "}}, 200},
      {"unknown api path still needs it", "/api/nothing", {}, 401},
      {"unknown api path with it", "/api/nothing", {{"Authorization", "Bearer s3cret-token"}}, 404},
      {"bare /api", "/api", {}, 401},
      {"outside /api", "/nothing", {}, 404},
      {"test routes absent without the switch", "/api/standin/behaviour",
       {{"Authorization", "Bearer s3cret-token"}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Dispatch(f.table, f.state, Get(c.path, c.headers), now);
    ASSERT_FALSE(outcome.stall);
    EXPECT_EQ(outcome.reply.status, c.status) << outcome.reply.body;
    if (c.status == 401) {
      EXPECT_NE(outcome.reply.body.find(R"("code":"unauthorized")"), std::string::npos);
      EXPECT_NE(outcome.reply.body.find(R"("retryable":false)"), std::string::npos);
    }
  }
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/api/things/abc/parts", {{"Authorization", "Bearer s3cret-token"}}), now)
                .reply.body,
            "abc");
  Request post = Get("/api/health", {{"Authorization", "Bearer s3cret-token"}});
  post.method = "POST";
  EXPECT_EQ(Dispatch(f.table, f.state, post, now).reply.status, 405);
  post.headers.clear();
  EXPECT_EQ(Dispatch(f.table, f.state, post, now).reply.status, 401);
}

TEST(GatewayDispatch, WithoutATokenTheApiIsOpen) {
  Fixture f;
  f.state.token.reset();
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/api/things/1/parts"), Clock::now()).reply.status, 200);
}

TEST(GatewayDispatch, BootShellHoldsTheRestApiButAnswersHealth) {
  Fixture f;
  const auto now = Clock::now();
  f.state.boot_shell_until = now + std::chrono::seconds(5);
  const auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer s3cret-token"}};
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/healthz"), now).reply.status, 503);
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/api/health"), now).reply.status, 200);
  const Outcome held = Dispatch(f.table, f.state, Get("/api/things/1/parts", auth), now);
  EXPECT_EQ(held.reply.status, 503);
  EXPECT_NE(held.reply.body.find(R"("retryable":true)"), std::string::npos);
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/api/things/1/parts"), now).reply.status, 401);
  // Once the shell's time is over the REST API answers.
  const auto later = now + std::chrono::seconds(6);
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/healthz"), later).reply.status, 200);
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/api/things/1/parts", auth), later).reply.status, 200);
}

TEST(GatewayDispatch, StallLeavesEveryRequestUnansweredFromItsMoment) {
  Fixture f;
  const auto now = Clock::now();
  f.state.stall_at = now + std::chrono::seconds(1);
  EXPECT_FALSE(Dispatch(f.table, f.state, Get("/api/health"), now).stall);
  EXPECT_TRUE(Dispatch(f.table, f.state, Get("/api/health"), now + std::chrono::seconds(1)).stall);
  EXPECT_TRUE(Dispatch(f.table, f.state, Get("/healthz"), now + std::chrono::seconds(2)).stall);
  EXPECT_EQ(DeadlineAfter(now, -1), Clock::time_point::max());
}

TEST(StandinBehaviour, FileIsReadStrictly) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"boot_shell_ms": -1, "crate_name": "x", "token": null, "endpoint_fields": {"pid": 0}})", true},
      {R"({"self_heal": {"kind": "settings_reset", "file": "settings.json", "original": "/x"}})", true},
      {R"({"boot_shell": 5})", false},
      {R"({"never_listen": 1})", false},
      {R"({"listen_delay_ms": "5"})", false},
      {R"({"listen_delay_ms": 1.5})", false},
      {R"({"endpoint_fields": "pid"})", false},
      {R"({"self_heal": {"kind": "x", "extra": "y"}})", false},
      {R"({"import_candidates": [{"candidate_id": "c1", "source": "codex", "title": "t"}]})", true},
      {R"({"import_candidates": {}})", false},
      {R"({"import_candidates": [{"candidate_id": "c1"}]})", false},
      {R"({"import_candidates": [{"candidate_id": 1, "source": "codex"}]})", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ParseBehaviour(c.json).has_value(), c.ok);
  }
  auto parsed = ParseBehaviour(R"({"boot_shell_ms": -1, "endpoint_fields": {"pid": 0}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->boot_shell_ms, -1);
  EXPECT_EQ(parsed->endpoint_fields, R"({"pid":0})");
}

TEST(StandinBehaviour, RouteChangesOnlyServingKeysAndAllOrNothing) {
  Behaviour b;
  auto changed = ApplyLivePatch(b, R"({"crate_name": "other", "stall_after_ms": 0, "exit_code": 3})");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->size(), 3u);
  EXPECT_EQ(b.crate_name, "other");
  EXPECT_EQ(b.stall_after_ms, 0);
  EXPECT_EQ(b.exit_code, 3);

  const auto refused = ApplyLivePatch(b, R"({"crate_name": "third", "never_listen": true})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("start-up only"), std::string::npos);
  EXPECT_EQ(b.crate_name, "other");
  EXPECT_FALSE(b.never_listen);

  // The import candidates are a live list, checked as strictly as the file's.
  ASSERT_TRUE(ApplyLivePatch(b, R"({"import_candidates": [{"candidate_id": "c", "source": "s"}]})"));
  EXPECT_EQ(b.import_candidates, R"([{"candidate_id":"c","source":"s"}])");
  EXPECT_FALSE(ApplyLivePatch(b, R"({"crate_name": "x", "import_candidates": [1]})"));
  EXPECT_EQ(b.crate_name, "other");
  EXPECT_EQ(b.import_candidates, R"([{"candidate_id":"c","source":"s"}])");
}

// The tables as this (little-endian) machine's kernel prints them.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1032 1\n"
    "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2001 1\n"
    "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2002 1\n"
    "   3: 0200007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2003 1\n"
    "   4: 0100007F:D439 0100007F:1F90 01 garbage\n"
    "   5: 0100007F:D43A 0100007F:1F90 01 00000000:00000000 00:00000000 00000000   x12        0 2005 1\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D433 01 00000000:00000000 "
    "00:00000000 00000000     0        0 3001 1\n"
    "   1: 00000000000000000000000001000000:D433 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 3002 1\n"
    "   2: 0000000000000000FFFF00000100007F:D434 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  4242        0 3003 1\n"
    "   3: 0000000000000000000000000100000G:D435 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  7777        0 3004 1\n";

TEST(SocketOwner, FindsTheUidOfTheSocketWithBothAddressesInThatDirection) {
  const auto v4 = [](std::uint8_t last, std::uint16_t port) { return SocketAddress::V4({127, 0, 0, last}, port); };
  SocketAddress v6_loopback_client{.port = 0xD433};
  v6_loopback_client.ip[15] = 1;
  SocketAddress v6_loopback_server{.port = 0x1F90};
  v6_loopback_server.ip[15] = 1;
  SocketAddress v6_bad{.port = 0xD435};
  v6_bad.ip[15] = 1;
  const struct {
    const char* name;
    std::string_view table;
    SocketAddress local;
    SocketAddress remote;
    std::optional<uid_t> uid;
  } cases[] = {
      {"client end", kTcp, v4(1, 0xD431), v4(1, 0x1F90), 1000},
      {"server end is another row", kTcp, v4(1, 0x1F90), v4(1, 0xD431), 0},
      {"other loopback address", kTcp, v4(2, 0xD432), v4(1, 0x1F90), 65534},
      {"same port, other address", kTcp, v4(3, 0xD432), v4(1, 0x1F90), std::nullopt},
      {"remote port differs", kTcp, v4(1, 0xD431), v4(1, 0x1F91), std::nullopt},
      {"no such connection", kTcp, v4(1, 0xD438), v4(1, 0x1F90), std::nullopt},
      {"short row skipped", kTcp, v4(1, 0xD439), v4(1, 0x1F90), std::nullopt},
      {"uid not a number", kTcp, v4(1, 0xD43A), v4(1, 0x1F90), std::nullopt},
      {"v6 client end", kTcp6, v6_loopback_client, v6_loopback_server, 1000},
      {"v6 server end", kTcp6, v6_loopback_server, v6_loopback_client, 0},
      {"v4 peer of a v6 socket", kTcp6, v4(1, 0xD434), v4(1, 0x1F90), 4242},
      {"v4 table has no v6 rows", kTcp, v6_loopback_client, v6_loopback_server, std::nullopt},
      {"bad hex skipped", kTcp6, v6_bad, v6_loopback_server, std::nullopt},
      {"empty table", "", v4(1, 0xD431), v4(1, 0x1F90), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindSocketOwner(c.table, c.local, c.remote), c.uid);
  }
}

TEST(GatewayDispatch, LocalTokenNeedsNoBearerButAPeerOfTheSameUser) {
  Fixture f;
  // Without the connection's addresses the peer cannot be vouched for.
  const Outcome refused = Dispatch(f.table, f.state, Get("/api/local-token"), Clock::now());
  EXPECT_EQ(refused.reply.status, 403);
  EXPECT_NE(refused.reply.body.find(R"("code":"forbidden")"), std::string::npos) << refused.reply.body;
  EXPECT_EQ(refused.reply.body.find("s3cret-token"), std::string::npos);
}

TEST(ScriptedRoutes, PutIsStrictAndAllOrNothing) {
  const struct {
    const char* name;
    std::string body;
    const char* error;  // Empty: accepted.
  } cases[] = {
      {"plain", R"({"routes":[{"method":"GET","path":"/api/x","replies":[{"status":204}]}]})", ""},
      {"every key",
       R"({"routes":[{"method":"GET","path":"/api/*","replies":[{"status":200,"headers":[["Set-Cookie","a"],)"
       R"(["Set-Cookie","b"]],"body_bytes":5,"undeclared_length":"chunked","delay_ms":1,"stall":true}]}]})",
       ""},
      {"not json", "routes", "not a JSON object"},
      {"extra top key", R"({"routes":[],"more":1})", "exactly one key"},
      {"route without replies", R"({"routes":[{"method":"GET","path":"/x"}]})", "exactly \"method\""},
      {"empty replies", R"({"routes":[{"method":"GET","path":"/x","replies":[]}]})", "non-empty list"},
      {"method with a space", R"({"routes":[{"method":"G T","path":"/x","replies":[{}]}]})", "not a token"},
      {"relative path", R"({"routes":[{"method":"GET","path":"x","replies":[{}]}]})", "prefix ending in"},
      {"star inside", R"({"routes":[{"method":"GET","path":"/a*b","replies":[{}]}]})", "prefix ending in"},
      {"the control route", R"({"routes":[{"method":"PUT","path":"/api/standin/routes","replies":[{}]}]})",
       "itself"},
      {"unknown reply key", R"({"routes":[{"method":"GET","path":"/x","replies":[{"stauts":200}]}]})",
       "unknown reply key \"stauts\""},
      {"status 1xx", R"({"routes":[{"method":"GET","path":"/x","replies":[{"status":101}]}]})", "200 to 599"},
      {"body and body_bytes", R"({"routes":[{"method":"GET","path":"/x","replies":[{"body":"","body_bytes":1}]}]})",
       "not both"},
      {"declared and undeclared",
       R"({"routes":[{"method":"GET","path":"/x","replies":[{"declared_length":1,"undeclared_length":"close"}]}]})",
       "not both"},
      {"unknown framing", R"({"routes":[{"method":"GET","path":"/x","replies":[{"undeclared_length":"eof"}]}]})",
       "neither"},
      {"negative delay", R"({"routes":[{"method":"GET","path":"/x","replies":[{"delay_ms":-1}]}]})", "0 or more"},
      {"drop and stall", R"({"routes":[{"method":"GET","path":"/x","replies":[{"drop":true,"stall":true}]}]})",
       "not both"},
      {"framing header", R"({"routes":[{"method":"GET","path":"/x","replies":[{"headers":{"content-length":"1"}}]}]})",
       "declared_length"},
      {"header injection", R"({"routes":[{"method":"GET","path":"/x","replies":[{"headers":{"X-A":"1\r\nX-B: 2"}}]}]})",
       "line break"},
      {"header pair of three", R"({"routes":[{"method":"GET","path":"/x","replies":[{"headers":[["a","b","c"]]}]}]})",
       "pairs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    ASSERT_TRUE(script.Put(R"({"routes":[{"method":"GET","path":"/kept","replies":[{"status":418}]}]})"));
    // A valid route ahead of the faulty one must not be taken in either.
    std::string body = c.body;
    const auto list = body.find(R"("routes":[)");
    if (*c.error != '\0' && list != std::string::npos && body.find(R"("routes":[])") == std::string::npos) {
      body.insert(list + 10, R"({"method":"GET","path":"/first","replies":[{}]},)");
    }
    const auto put = script.Put(body);
    if (*c.error == '\0') {
      ASSERT_TRUE(put) << put.error().Text();
      EXPECT_EQ(*put, 2u);
      continue;
    }
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().Text().find(c.error), std::string::npos) << put.error().Text();
    EXPECT_FALSE(script.Take("GET", "/first"));
    ASSERT_TRUE(script.Take("GET", "/kept"));
  }
}

TEST(ScriptedRoutes, RepliesComeInOrderTheLastRepeatsAndTheBestPatternWins) {
  Script script;
  ASSERT_TRUE(script.Put(R"({"routes":[
      {"method":"GET","path":"/api/things/*","replies":[{"status":201}]},
      {"method":"GET","path":"/api/things/deep/*","replies":[{"status":202}]},
      {"method":"GET","path":"/api/things/special","replies":[{"status":500},{"status":503},{"status":200}]},
      {"method":"HEAD","path":"/api/things/special","replies":[{"status":204}]}]})"));
  const struct {
    const char* method;
    const char* path;
    std::optional<int> status;
  } steps[] = {
      {"GET", "/api/things/special", 500},
      {"GET", "/api/things/special", 503},
      {"GET", "/api/things/other", 201},
      {"GET", "/api/things/", 201},
      {"GET", "/api/things/deep/x", 202},
      {"GET", "/api/things/special", 200},
      {"GET", "/api/things/special", 200},
      {"HEAD", "/api/things/special", 204},
      {"HEAD", "/api/things/other", std::nullopt},
      {"POST", "/api/things/special", std::nullopt},
      {"GET", "/api/things", std::nullopt},
      {"get", "/api/things/special", std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.path);
    const auto reply = script.Take(step.method, step.path);
    ASSERT_EQ(reply.has_value(), step.status.has_value());
    if (reply) {
      EXPECT_EQ(reply->status, *step.status);
    }
  }
  // A second PUT of the same route starts it over and keeps the others.
  ASSERT_EQ(script.Put(R"({"routes":[{"method":"GET","path":"/api/things/special","replies":[{"status":409}]}]})"),
            4u);
  EXPECT_EQ(script.Take("GET", "/api/things/special")->status, 409);
  EXPECT_EQ(script.Take("GET", "/api/things/x")->status, 201);
  script.Clear();
  EXPECT_FALSE(script.Take("GET", "/api/things/x"));
}

TEST(ScriptedRoutes, RenderFramesEachAnswerAsScripted) {
  const auto reply = [](std::string_view json) {
    Script script;
    const auto put = script.Put(fmt::format(R"({{"routes":[{{"method":"GET","path":"/x","replies":[{}]}}]}})", json));
    EXPECT_TRUE(put) << put.error().Text();
    return script.Take("GET", "/x").value_or(ScriptedReply{});
  };
  const struct {
    const char* name;
    std::string reply;
    bool head_request;
    bool keep_alive;
    std::string head;
    std::string body;
    bool close_after;
  } cases[] = {
      {"default", "{}", false, true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false},
      {"headers repeat in order", R"({"status":201,"headers":[["Set-Cookie","a=1"],["Set-Cookie","b=2"]],"body":"hi"})",
       false, true, "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\n", "hi",
       false},
      {"headers as object", R"({"headers":{"X-One":"1"},"body":"b"})", false, true,
       "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 1\r\n\r\n", "b", false},
      {"client closes", R"({"body":"b"})", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", "b", true},
      {"filler bytes", R"({"body_bytes":3})", false, true, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "xxx",
       false},
      {"close delimited", R"({"body":"abc","undeclared_length":"close"})", false, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "abc", true},
      {"chunked", R"({"body":"abc","undeclared_length":"chunked"})", false, true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", false},
      {"chunked empty", R"({"undeclared_length":"chunked"})", false, true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n", false},
      {"declared longer than sent", R"({"body":"abc","declared_length":10})", false, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n", "abc", true},
      {"declared shorter than sent", R"({"body":"abcdef","declared_length":2})", false, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", "abcdef", true},
      {"head declares the body's length, sends none", R"({"body":"hello"})", true, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", false},
      {"head with a declared length", R"({"body":"hello","declared_length":99})", true, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "", false},
      {"head chunked sends no chunks", R"({"body":"hello","undeclared_length":"chunked"})", true, true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", false},
      {"304 lying about its length", R"({"status":304,"declared_length":10})", false, true,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "", false},
      {"204 drops a scripted body", R"({"status":204,"body":"never"})", false, true,
       "HTTP/1.1 204 No Content\r\n\r\n", "", false},
      {"stall keeps the body back", R"({"body":"abc","stall":true})", false, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WireReply wire = Render(reply(c.reply), c.head_request, c.keep_alive);
    EXPECT_EQ(wire.head, c.head);
    EXPECT_EQ(wire.body, c.body);
    EXPECT_EQ(wire.close_after, c.close_after);
  }
  // Large bodies go out in several chunks that add up to the body.
  const WireReply big = Render(reply(R"({"body_bytes":100000,"undeclared_length":"chunked"})"), false, true);
  EXPECT_EQ(big.body, "10000\r\n" + std::string(65536, 'x') + "\r\n" + "86a0\r\n" + std::string(34464, 'x') +
                          "\r\n0\r\n\r\n");
}

TEST(GatewayDispatch, ScriptedRepliesWinOverBuiltInRoutesOnlyWithTheTestSwitch) {
  for (const bool test_switch : {false, true}) {
    SCOPED_TRACE(test_switch);
    Fixture f;
    f.state.test_switch = test_switch;
    ASSERT_TRUE(f.state.script.Put(R"({"routes":[{"method":"GET","path":"/healthz","replies":[{"status":502}]},
        {"method":"GET","path":"/api/things/*","replies":[{"drop":true}]}]})"));
    const Outcome healthz = Dispatch(f.table, f.state, Get("/healthz"), Clock::now());
    EXPECT_EQ(healthz.scripted.has_value(), test_switch);
    if (healthz.scripted) {
      EXPECT_EQ(healthz.scripted->status, 502);
    }
    // Without the bearer token too: the scripted answer is the test's own.
    const Outcome api = Dispatch(f.table, f.state, Get("/api/things/1/parts"), Clock::now());
    EXPECT_EQ(api.scripted.has_value(), test_switch);
    if (!test_switch) {
      EXPECT_EQ(api.reply.status, 401);
    }
    // A catch-all prefix leaves the control route alone, so the script can
    // always be cleared.
    ASSERT_TRUE(f.state.script.Put(R"({"routes":[{"method":"DELETE","path":"/*","replies":[{"status":500}]}]})"));
    Request clear = Get(std::string(kScriptedRoutesPath), {{"Authorization", "Bearer s3cret-token"}});
    clear.method = "DELETE";
    EXPECT_FALSE(Dispatch(f.table, f.state, clear, Clock::now()).scripted);
    clear.path = clear.target = "/api/other";
    EXPECT_EQ(Dispatch(f.table, f.state, clear, Clock::now()).scripted.has_value(), test_switch);
  }
}

TEST(CannedSessionRoutes, AnswerMinimalRecordsMarkedCanned) {
  Fixture f;
  const auto now = Clock::now();
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer s3cret-token"};
  const struct {
    const char* method;
    std::string target;
    std::string body;
    std::string want;  // The answer without its "standin" member.
  } cases[] = {
      {"GET", "/api/sessions?limit=5", "", R"({"sessions":[],"limit":5})"},
      {"GET", "/api/sessions", "", R"({"sessions":[],"limit":0})"},
      {"GET", "/api/sessions/rows?surface=chat", "", R"({"sections":[],"available_groups":[],"next_cursor":null})"},
      {"POST", "/api/sessions/search", R"({"query":"x"})",
       R"({"results":[],"has_more":false,"complete":true,"skipped_sessions":0})"},
      {"PUT", "/api/sessions/pinned-order", R"({"ids":["a","b"]})", R"({"ids":["a","b"]})"},
      {"PUT", "/api/sessions/pinned-order", "not json", R"({"ids":[]})"},
      {"PUT", "/api/workspaces/pinned-order", R"({"refs":["w"]})", R"({"refs":["w"]})"},
      {"GET", "/api/session-storage", "",
       R"({"active":{"count":0,"bytes":0,"buckets":[]},"trash":{"count":0,"bytes":0,"buckets":[]}})"},
      {"GET", "/api/session-trash?limit=2", "", R"({"entries":[],"total":0})"},
      {"DELETE", "/api/session-trash", "", R"({"deleted":0})"},
      {"DELETE", "/api/session-trash/t1", "", R"({})"},
      {"POST", "/api/session-trash/t1/restore", "", R"({"sessionId":"t1"})"},
      {"GET", "/api/stale-sessions", "", R"({"sessions":[],"total":0})"},
      {"DELETE", "/api/stale-sessions/s1?untouchedForDays=3", "", R"({})"},
      {"GET", "/api/sessions/a%2Fb%20c", "",
       R"({"session_id":"a%2Fb%20c","messages":[],"turns":[],"unassociated":[],"phases":[]})"},
      {"PATCH", "/api/sessions/s1", R"({"pinned":true})", R"({"id":"s1"})"},
      {"DELETE", "/api/sessions/s1", "", R"({})"},
      {"POST", "/api/sessions/s1/duplicate", "", R"({"id":"s1-copy","prs":[]})"},
      {"DELETE", "/api/sessions/s1/messages/e1", "", R"({})"},
      {"POST", "/api/sessions/s1/messages/e1/solidify", "", R"({"gene_id":""})"},
      {"POST", "/api/sessions/s1/read", "", R"({})"},
      {"POST", "/api/sessions/s1/surface", R"({"surface":"work"})", R"({"id":"s1","prs":[],"surface":"work"})"},
      {"GET", "/api/agent/sessions/s1/snapshot?tail=3", "", R"({"sessionId":"s1","events":[],"hasMore":false})"},
      {"GET", "/api/agent/sessions/s1/events", "", R"({"sessionId":"s1","events":[],"hasMore":false})"},
      {"GET", "/api/agent/sessions/s1/history", "", R"({"sessionId":"s1","events":[],"hasMore":false})"},
      {"POST", "/api/agent/sessions/s1/open?mode=resume", "{}",
       R"({"openId":"standin-open-s1","mode":"resume","runtimeReady":true,"historyAvailable":true})"},
      {"GET", "/api/session-import/candidates?limit=1", "",
       R"({"sources":[],"candidates":[],"truncated":false,"supported_sources":[]})"},
      {"POST", "/api/session-import", R"({"candidate_ids":["c"]})",
       R"({"results":[{"candidate_id":"c","status":"failed","error_code":"candidate_not_found"}]})"},
      {"POST", "/api/session-import/reconcile", "{}", R"({"results":[]})"},
      {"GET", "/api/plans?cwd=/w", "", R"({"cwd":"/w","plans":[]})"},
      {"GET", "/api/plans/p1", "", R"({"id":"p1"})"},
      {"PUT", "/api/plans/p1", R"({"content":"# T\nx"})",
       R"({"version":1,"id":"p1","title":"T","status":"active","content":"# T\nx","tasks":[],"revision":1,"created_at":0,"updated_at":0})"},
      {"DELETE", "/api/plans/p1", "", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request request = Get(c.target.substr(0, c.target.find('?')), {bearer});
    request.method = c.method;
    request.target = c.target;
    if (const auto q = c.target.find('?'); q != std::string::npos) request.query = c.target.substr(q + 1);
    request.body = c.body;
    const Outcome outcome = Dispatch(f.table, f.state, request, now);
    ASSERT_EQ(outcome.reply.status, 200) << outcome.reply.body;
    auto answer = nlohmann::ordered_json::parse(outcome.reply.body);
    EXPECT_EQ(answer["standin"], "canned");
    answer.erase("standin");
    EXPECT_EQ(answer.dump(), c.want);
  }
  // Without the bearer token the canned routes are closed like any other.
  EXPECT_EQ(Dispatch(f.table, f.state, Get("/api/sessions"), now).reply.status, 401);
}

TEST(CannedSessionRoutes, BodiesARealEngineWouldRefuseAreRefused) {
  Fixture f;
  const struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"POST", "/api/agent/sessions/s1/open", "null", 200},
      {"POST", "/api/agent/sessions/s1/open", "", 200},
      {"POST", "/api/agent/sessions/s1/open", R"({"surface":"chat"})", 200},
      {"POST", "/api/agent/sessions/s1/open", "[1]", 400},
      {"POST", "/api/agent/sessions/s1/open", "\"x\"", 400},
      {"PATCH", "/api/sessions/s1", "{}", 200},
      {"PATCH", "/api/sessions/s1", "null", 400},
      {"PUT", "/api/plans/p1", R"({"content":1})", 400},
      {"PUT", "/api/plans/p1", R"({"content":"x","expected_revision":3})", 409},
      {"PUT", "/api/plans/p1", R"({"content":"x","expected_revision":0})", 200},
      {"PUT", "/api/plans/p1", R"({"content":"y","expected_revision":0})", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    Request request = Get(c.path, {{"Authorization", "Bearer s3cret-token"}});
    request.method = c.method;
    request.body = c.body;
    EXPECT_EQ(Dispatch(f.table, f.state, request, Clock::now()).reply.status, c.status);
  }
}

TEST(CannedSessionRoutes, ListSessionsAnswersItsETagAnd304ForAMatchingIfNoneMatch) {
  Fixture f;
  const std::string etag = SessionsETag(0);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no validator", {}, 200},
      {"other etag", {{"If-None-Match", "\"e1\""}}, 200},
      {"matching etag", {{"if-none-match", etag}}, 304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.emplace_back("Authorization", "Bearer s3cret-token");
    const Outcome outcome = Dispatch(f.table, f.state, Get("/api/sessions", headers), Clock::now());
    EXPECT_EQ(outcome.reply.status, c.status);
    EXPECT_EQ(outcome.reply.body.empty(), c.status == 304);
    ASSERT_EQ(outcome.reply.headers.size(), 1U);
    EXPECT_EQ(outcome.reply.headers[0], std::make_pair(std::string("ETag"), etag));
  }
}

TEST(ConversationStore, CannedReplyQuotesAtMost200BytesAndNeverHalfACharacter) {
  const std::string prefix(kCannedReplyPrefix);
  const std::string two_hundred(200, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"short", "hello", "hello"},
      {"empty", "", ""},
      {"exactly the limit", two_hundred, two_hundred},
      {"one byte over", two_hundred + "b", two_hundred},
      // "é" is two bytes; at 199 it would straddle the limit.
      {"a character across the limit", std::string(199, 'a') + "\xC3\xA9z", std::string(199, 'a')},
      {"a character ending at the limit", std::string(198, 'a') + "\xC3\xA9z", std::string(198, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CannedReply(c.text), prefix + c.quoted);
  }
  // The name a conversation takes from its first text is cut the same way.
  ConversationStore store;
  Conversation& c = *store.Create("", "chat").conversation;
  store.AppendTurn(c, std::string(59, 'n') + "\xC3\xA9" + "second half");
  store.AppendTurn(c, "later text");
  EXPECT_EQ(c.name, std::string(59, 'n'));
  EXPECT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events.back().seq, 4);
  // Creations without an idempotency id never collapse into one.
  EXPECT_NE(store.Create("", "chat").conversation->id, c.id);
}

}  // namespace
}  // namespace zolt::standin::engine
