#include "backend/adapters/nethost/nethost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backend/primitives/netproxy/clients.h"
#include "backend/primitives/netproxy/testing/chain_for_test.h"
#include "backend/primitives/netproxy/transport.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::nethost {
namespace {

using namespace std::chrono_literals;
using netproxy::IP;
using netproxy::ParseIP;

TEST(IsBlockedIP, Table) {
  const struct {
    const char* ip;
    bool blocked;
  } cases[] = {
      // Loopback, unspecified, this network.
      {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true}, {"0.0.0.0", true}, {"::", true}, {"0.1.2.3", true},
      // Private.
      {"10.0.0.1", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true}, {"fc00::1", true}, {"fd12:3456::1", true},
      // Link-local, multicast.
      {"169.254.169.254", true}, {"fe80::1", true}, {"febf::1", true}, {"224.0.0.251", true},
      {"239.255.255.250", true}, {"ff02::1", true}, {"ff0e::1", true},
      // Shared address space, IETF assignments, site-local.
      {"100.64.0.1", true}, {"100.127.255.255", true}, {"100.128.0.1", false}, {"192.0.0.8", true},
      {"192.0.1.1", false}, {"fec0::1", true},
      // The further ranges: benchmarking, reserved, broadcast, NAT64 and 6to4 carrying a blocked address.
      {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.20.0.1", false}, {"240.0.0.1", true},
      {"255.255.255.255", true}, {"64:ff9b::a00:1", true}, {"64:ff9b::7f00:1", true}, {"64:ff9b::808:808", false},
      {"2002:c0a8:101::1", true}, {"2002:0a00:0001::", true}, {"2002:0808:0808::1", false},
      // IPv4-mapped IPv6 is judged as IPv4.
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      // Public.
      {"8.8.8.8", false}, {"2001:db8::1", false}, {"203.0.113.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(IsBlockedIP(ip), c.blocked);
  }
  EXPECT_TRUE(IsBlockedIP(std::nullopt));
}

// A lookup that answers from a script and counts its calls.
struct ScriptedLookup {
  std::vector<std::vector<std::string>> answers{};  // One per call; the last repeats.
  int calls = 0;
  std::mutex mu{};
  netproxy::LookupFunc Func() {
    return [this](const ctx::Context&, std::string_view host) -> Result<std::vector<IP>> {
      std::lock_guard lock(mu);
      const auto& answer = answers.at(std::min<size_t>(calls, answers.size() - 1));
      ++calls;
      if (answer.empty()) return Fail(fmt::format("lookup {}: no such host", host));
      std::vector<IP> out;
      for (const auto& a : answer) out.push_back(*ParseIP(a));
      return out;
    };
  }
};

TEST(AssertPublicHost, Table) {
  const struct {
    const char* host;
    std::vector<std::string> answer;
    const char* error;  // "" for a pass.
    int lookups;
  } cases[] = {
      {"  ", {}, "url host is empty", 0},
      {"LOCALHOST", {"203.0.113.7"}, "target host is not a public address (SSRF guard)", 0},
      {"app.localhost", {"203.0.113.7"}, "target host is not a public address (SSRF guard)", 0},
      {"127.0.0.1", {"203.0.113.7"}, "target host is not a public address (SSRF guard)", 0},
      {"::ffff:192.168.0.1", {"203.0.113.7"}, "target host is not a public address (SSRF guard)", 0},
      {"203.0.113.9", {}, "", 0},
      {"mixed.example", {"203.0.113.7", "10.0.0.1"}, "target host is not a public address (SSRF guard)", 1},
      {"public.example", {"203.0.113.7", "2001:db8::1"}, "", 1},
      {"missing.example", {}, "could not resolve host", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedLookup lookup{.answers = {c.answer}};
    const Result<void> got = PublicHostGuard(lookup.Func())(c.host);
    EXPECT_EQ(got ? "" : got.error().Text(), c.error);
    EXPECT_EQ(lookup.calls, c.lookups);
  }
  EXPECT_TRUE(errors::Is(AssertPublicHost("localhost").error(), ErrNotPublic));
}

TEST(GuardedDialContext, PinnedDialGoesToTheCheckedAddress) {
  std::vector<std::string> dialled;
  const netproxy::DialFunc recorder = [&](const ctx::Context&, std::string_view, std::string_view address) {
    dialled.emplace_back(address);
    return Result<sys::UniqueFd>(Fail("not dialling in tests"));
  };
  // The check saw a public answer; by dial time the name points at loopback.
  ScriptedLookup rebinding{.answers = {{"203.0.113.7"}, {"127.0.0.1"}}};
  const auto guarded = GuardedDialContext(recorder, PublicHostGuard(rebinding.Func()), true, rebinding.Func());
  auto refused = guarded(ctx::Context::Background(), "tcp", "rebind.example:80");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrNotPublic)) << refused.error().Text();
  EXPECT_TRUE(dialled.empty());

  // A public answer is dialled by address: the first one, with the port asked for.
  ScriptedLookup stable{.answers = {{"203.0.113.7", "198.51.100.1"}}};
  const auto pinned = GuardedDialContext(recorder, PublicHostGuard(stable.Func()), true, stable.Func());
  (void)pinned(ctx::Context::Background(), "tcp", "stable.example:8443");
  EXPECT_EQ(dialled, std::vector<std::string>{"203.0.113.7:8443"});

  // Without pin the guard runs and the address goes to the dialer unchanged.
  dialled.clear();
  const auto unpinned = GuardedDialContext(recorder, PublicHostGuard(stable.Func()), false);
  (void)unpinned(ctx::Context::Background(), "tcp", "stable.example:8443");
  EXPECT_EQ(dialled, std::vector<std::string>{"stable.example:8443"});
  EXPECT_EQ(unpinned(ctx::Context::Background(), "tcp", "no-port").error().Text(),
            "address no-port: missing port in address");
  ScriptedLookup failing{.answers = {{"203.0.113.7"}, {}}};
  EXPECT_EQ(GuardedDialContext(recorder, PublicHostGuard(failing.Func()), true, failing.Func())(
                ctx::Context::Background(), "tcp", "gone.example:80")
                .error()
                .Text(),
            "could not resolve host");

  // The same through a transport: the rebinding name never gets a connection.
  ScriptedLookup again{.answers = {{"203.0.113.7"}, {"127.0.0.1"}}};
  auto transport = std::make_shared<netproxy::Transport>();
  transport->options().dial =
      GuardedDialContext(netproxy::DefaultDialer().AsFunc(), PublicHostGuard(again.Func()), true, again.Func());
  auto response = netproxy::Client(transport).Get(ctx::Context::Background(), "http://rebind.example:8080/");
  ASSERT_FALSE(response);
  EXPECT_TRUE(errors::Is(response.error(), ErrNotPublic)) << response.error().Text();
  EXPECT_EQ(again.calls, 2);
}

netproxy::Request RequestFor(std::string_view url) { return *netproxy::NewRequest(ctx::Context::Background(), "GET", url); }

TEST(GuardedRedirectPolicy, Table) {
  const HostGuard allow_all = [](std::string_view) { return Ok(); };
  const HostGuard no_evil = [](std::string_view host) -> Result<void> {
    if (host == "evil.example") return Fail(ErrNotPublic);
    return Ok();
  };
  const struct {
    const char* name;
    std::vector<std::string> via;
    std::string next;
    int maximum;
    RedirectPolicyOptions options;
    HostGuard guard;
    const char* error;
  } cases[] = {
      {"https to http", {"https://a.example/"}, "http://a.example/", 5, {}, allow_all,
       "redirect would downgrade the request scheme"},
      {"http to https", {"http://a.example/"}, "https://a.example/", 5, {}, allow_all, ""},
      {"other scheme", {"http://a.example/"}, "ftp://a.example/", 5, {}, allow_all,
       "redirect would downgrade the request scheme"},
      {"credentials", {"http://a.example/"}, "http://user@a.example/", 5, {}, allow_all,
       "redirect target must not contain credentials"},
      {"fifth redirect with maximum 5",
       {"http://a.example/1", "http://a.example/2", "http://a.example/3", "http://a.example/4", "http://a.example/5"},
       "http://a.example/6", 5, {}, allow_all, "too many redirects"},
      {"fourth redirect with maximum 5",
       {"http://a.example/1", "http://a.example/2", "http://a.example/3", "http://a.example/4"},
       "http://a.example/5", 5, {}, allow_all, ""},
      {"pinned, other port", {"https://a.example/"}, "https://A.example:8443/x", 5, {.PinOrigin = true}, allow_all,
       ""},
      {"pinned, subdomain", {"https://a.example/"}, "https://cdn.a.example/", 5, {.PinOrigin = true}, allow_all,
       "redirect target must stay on the approved origin"},
      {"guard refuses the hop", {"http://a.example/"}, "http://evil.example/", 5, {}, no_evil,
       "target host is not a public address (SSRF guard)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<netproxy::Request> via;
    for (const auto& url : c.via) via.push_back(RequestFor(url));
    netproxy::Request next = RequestFor(c.next);
    const Result<void> got = GuardedRedirectPolicyWithOptions(c.maximum, c.guard, c.options)(next, via);
    EXPECT_EQ(got ? "" : got.error().Text(), c.error);
  }

  netproxy::Request next = RequestFor("https://a.example/2");
  next.header.Set("Referer", "https://a.example/1");
  std::vector<netproxy::Request> via = {RequestFor("https://a.example/1")};
  ASSERT_TRUE(GuardedRedirectPolicyWithOptions(3, allow_all, {.StripReferer = true})(next, via));
  EXPECT_FALSE(next.header.Has("Referer"));
  ASSERT_TRUE(GuardedRedirectPolicy(3, allow_all)(next = RequestFor("https://a.example/2"), via));
}

// Every hop of a real exchange goes through the redirect check and the dial guard.
TEST(GuardedRedirectPolicy, EveryHopIsCheckedAgain) {
  testsupport::TempHome home;
  netproxy::testing::IsolatedChain chain;
  testsupport::LoopbackServer server;
  ASSERT_TRUE(server.Start());
  const auto base = fmt::format("http://127.0.0.1:{}", server.port());
  server.AddRoute({.path = "/same", .reply = {.status = 302, .headers = {{"Location", base + "/final"}}}});
  server.AddRoute({.path = "/away", .reply = {.status = 302,
                                              .headers = {{"Location", fmt::format("http://localhost:{}/final",
                                                                                   server.port())}}}});
  server.AddRoute({.path = "/final", .reply = {.body = "final"}});
  // Loopback stands in for the outside here: the guard lets 127.0.0.1 through
  // and nothing else.
  std::atomic<int> guarded{0};
  const HostGuard only_literal = [&](std::string_view host) -> Result<void> {
    ++guarded;
    if (host == "127.0.0.1") return Ok();
    return Fail(ErrNotPublic);
  };
  auto transport = std::make_shared<netproxy::Transport>();
  transport->options().dial = GuardedDialContext(netproxy::DefaultDialer().AsFunc(), only_literal, false);
  const netproxy::Client client(transport, 10s, GuardedRedirectPolicy(3, only_literal));

  auto same = client.Get(ctx::Context::Background(), base + "/same");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(netproxy::ReadAll(*same->body, 100).value_or("?"), "final");

  auto away = client.Get(ctx::Context::Background(), base + "/away");
  ASSERT_FALSE(away);
  EXPECT_TRUE(errors::Is(away.error(), ErrNotPublic)) << away.error().Text();
  EXPECT_EQ(server.requests().size(), 3u) << "nothing reached the refused hop";
  EXPECT_GE(guarded.load(), 4);

  // The dial guard alone also stops a hop, even when the redirect check lets it pass.
  const netproxy::Client dial_only(transport, 10s);
  auto stopped = dial_only.Get(ctx::Context::Background(), base + "/away");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errors::Is(stopped.error(), ErrNotPublic)) << stopped.error().Text();
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace zolt::nethost
