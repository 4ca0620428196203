#include <gtest/gtest.h>

#include "standins/engine/behaviour.h"
#include "standins/engine/bind_address.h"
#include "standins/engine/routes.h"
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

}  // namespace
}  // namespace zolt::standin::engine
