#include "backend/adapters/sidecar/egress/router/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/providerproxy/proxy_test_util.h"
#include "backend/primitives/base64/base64.h"
#include "testsupport/loopback_server.h"

namespace zolt::sidecar::egress {
namespace {

using providerproxy::testutil::ConnectLoopback;
using providerproxy::testutil::ReadToEnd;
using providerproxy::testutil::ReadUntil;
using providerproxy::testutil::SendAll;
using providerproxy::testutil::SplitRouterURL;

// Allows the hosts it was given, refuses the rest with `reason`, and keeps
// what it was asked.
class ListPolicy final : public egressPolicy {
 public:
  ListPolicy(std::vector<std::string> allowed, std::string reason)
      : allowed_(std::move(allowed)), reason_(std::move(reason)) {}
  egressVerdict decideHost(std::string_view host, egressRequesterLookup& lookup) override {
    const std::lock_guard lock(mu_);
    asked_.push_back(std::string(host));
    generations_.push_back(lookup.askedGeneration().value_or(0));
    requesters_.push_back(lookup.Get());
    for (const auto& a : allowed_) {
      if (a == host) return {true, ""};
    }
    return {false, reason_};
  }
  std::vector<std::string> asked() {
    const std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::uint64_t> generations() {
    const std::lock_guard lock(mu_);
    return generations_;
  }
  std::vector<EgressRequester> requesters() {
    const std::lock_guard lock(mu_);
    return requesters_;
  }

 private:
  const std::vector<std::string> allowed_;
  const std::string reason_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::uint64_t> generations_;
  std::vector<EgressRequester> requesters_;
};

// The raw answer to `request` sent on a fresh connection to the router.
std::string Exchange(std::uint16_t port, const std::string& request) {
  auto fd = ConnectLoopback(port);
  if (!fd) return "";
  SendAll(fd.get(), request);
  return ReadToEnd(fd.get());
}

struct Fixture {
  testsupport::LoopbackServer target;
  std::shared_ptr<ListPolicy> policy;
  std::shared_ptr<egressPolicyRouter> router;
  std::string url;
  providerproxy::testutil::RouterAddress at;
  explicit Fixture(std::string reason = "prompt_denied") {
    target.AddRoute({.path = "/echo", .handler = [](const testsupport::HttpRequest& r) {
                       return testsupport::Reply{
                           .body = fmt::format("auth=[{}] pc=[{}]", r.Header("Proxy-Authorization"),
                                               r.Header("Proxy-Connection"))};
                     }});
    EXPECT_TRUE(target.Start().has_value());
    policy = std::make_shared<ListPolicy>(std::vector<std::string>{"127.0.0.1", "::1"}, std::move(reason));
    router = egressPolicyRouter::Create(policy, "kernel_sidecar", requesterFromPorts, "");
    url = router->ensureStarted().value();
    at = SplitRouterURL(url);
  }
  ~Fixture() { router->close(); }
  std::string Get(const std::string& target_url, const std::string& extra = "") {
    return Exchange(at.port, fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: {}\r\n{}Connection: "
                                         "close\r\n\r\n",
                                         target_url, at.authorization, extra));
  }
};

TEST(EgressRouter, RefusesWhatThePolicyRefusesAndForwardsTheRest) {
  Fixture f;
  ASSERT_TRUE(f.url.starts_with("http://zolt:"));
  EXPECT_EQ(f.at.password.size(), 43u);
  EXPECT_EQ(f.router->ensureStarted().value(), f.url);  // Same listener.

  struct Case {
    std::string name;
    std::string request;
    std::string want;  // In the answer.
  };
  const std::string auth = f.at.authorization;
  const std::vector<Case> cases = {
      {"no credentials", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"zolt-egress-policy\""},
      {"wrong password",
       fmt::format("GET http://127.0.0.1/ HTTP/1.1\r\nProxy-Authorization: Basic {}\r\nConnection: close\r\n\r\n",
                   base64::Encode("zolt:nope")),
       "407"},
      {"origin form", fmt::format("GET /echo HTTP/1.1\r\nHost: x\r\nProxy-Authorization: {}\r\nConnection: close\r\n\r\n", auth),
       "400 Bad Request\r\n"},
      {"refused host",
       fmt::format("GET http://blocked.test/ HTTP/1.1\r\nProxy-Authorization: {}\r\nConnection: close\r\n\r\n", auth),
       "X-Zolt-Egress-Deny: prompt_denied\r\n"},
      {"refused tunnel",
       fmt::format("CONNECT blocked.test:443 HTTP/1.1\r\nProxy-Authorization: {}\r\nConnection: close\r\n\r\n", auth),
       "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    const std::string answer = Exchange(f.at.port, c.request);
    EXPECT_NE(answer.find(c.want), std::string::npos) << c.name << ":\n" << answer;
  }
  EXPECT_NE(Exchange(f.at.port, cases[2].request).find("absolute proxy URL required\n"), std::string::npos);
  EXPECT_NE(Exchange(f.at.port, cases[3].request).find("egress denied by policy\n"), std::string::npos);

  const std::string forwarded = f.Get(f.target.url("/echo"), "Proxy-Connection: keep-alive\r\n");
  EXPECT_NE(forwarded.find("200 OK"), std::string::npos) << forwarded;
  EXPECT_NE(forwarded.find("auth=[] pc=[]"), std::string::npos) << forwarded;

  // A tunnel to the bracketed IPv6 loopback is decided for ::1.
  auto fd = ConnectLoopback(f.at.port);
  SendAll(fd.get(), fmt::format("CONNECT [::1]:443 HTTP/1.1\r\nProxy-Authorization: {}\r\n\r\n", auth));
  std::string tunnel;
  ReadUntil(fd.get(), tunnel, "\r\n\r\n");
  const auto asked = f.policy->asked();
  EXPECT_EQ(asked.back(), "::1");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "blocked.test"), 3);
  // Every decision knew the listener and the process that asked: this one.
  for (const auto generation : f.policy->generations()) EXPECT_EQ(generation, f.router->currentServeGeneration());
  EXPECT_EQ(f.policy->requesters().front().pid, ::getpid());
}

TEST(EgressRouter, AnEmptyReasonIsPolicyDeniedAndABadUpstreamIsABadGateway) {
  Fixture f("");
  EXPECT_NE(f.Get("http://blocked.test/").find("X-Zolt-Egress-Deny: policy_denied\r\n"), std::string::npos);
  f.router->setUpstream("  ftp://127.0.0.1:21  ");
  EXPECT_EQ(f.router->currentUpstream(), "ftp://127.0.0.1:21");
  const std::string plain = f.Get(f.target.url("/echo"));
  EXPECT_NE(plain.find("502 Bad Gateway"), std::string::npos) << plain;
  EXPECT_NE(plain.find("proxy transport failed"), std::string::npos) << plain;
  const std::string tunnel = Exchange(
      f.at.port, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nProxy-Authorization: {}\r\nConnection: close\r\n\r\n", f.target.port(),
                             f.at.authorization));
  EXPECT_NE(tunnel.find("proxy dial failed"), std::string::npos) << tunnel;
}

TEST(EgressRouter, ClosingEndsTheGenerationAndTheNextListenerHasNewCredentials) {
  Fixture f;
  std::atomic<std::uint64_t> ended{0};
  f.router->onGenerationEnded([&](std::uint64_t g) { ended = g; });
  // The hook is captured when a listener starts: restart to take it. The
  // generation ends when its serve task has returned, just after close.
  f.router->close();
  for (int i = 0; i < 500 && f.router->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(f.router->alive());
  const std::string second = f.router->ensureStarted().value();
  const std::uint64_t g = f.router->currentServeGeneration();
  EXPECT_EQ(g, 2u);
  EXPECT_NE(SplitRouterURL(second).password, f.at.password);
  EXPECT_TRUE(f.router->alive());
  EXPECT_FALSE(f.router->generationOver(g));
  EXPECT_TRUE(f.router->generationOver(1));
  f.router->close();
  for (int i = 0; i < 500 && ended.load() != g; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended.load(), g);
  EXPECT_TRUE(f.router->generationOver(g));
  // Without a listener nothing is authorized, even with the old secret.
  EXPECT_EQ(Exchange(SplitRouterURL(second).port, "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n").find("200 OK"),
            std::string::npos);
}

TEST(EgressRouter, WithoutAPolicyEveryHostIsAllowedAndAFailedListenChangesNothing) {
  testsupport::LoopbackServer target;
  target.AddRoute({.path = "/echo", .reply = {.body = "ok"}});
  ASSERT_TRUE(target.Start().has_value());
  auto router = egressPolicyRouter::Create(nullptr, "kernel_sidecar", nullptr, "");
  router->SetListenAddressForTest("192.0.2.1");
  EXPECT_FALSE(router->ensureStarted().has_value());
  EXPECT_FALSE(router->alive());
  router->SetListenAddressForTest("127.0.0.1");
  const auto at = SplitRouterURL(router->ensureStarted().value());
  const std::string answer = Exchange(
      at.port, fmt::format("GET {} HTTP/1.1\r\nProxy-Authorization: {}\r\nConnection: close\r\n\r\n",
                           target.url("/echo"), at.authorization));
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  router->close();
}

TEST(EgressRouter, HostOfAnAuthority) {
  struct Case {
    std::string authority;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{{"example.com:443", "example.com"},
                                         {"[::1]:443", "::1"},
                                         {"[::1]", "::1"},
                                         {"example.com", "example.com"},
                                         {"[[weird]]", "weird"},
                                         {"", ""}}) {
    EXPECT_EQ(egressHostOnly(c.authority), c.host) << c.authority;
  }
}

}  // namespace
}  // namespace zolt::sidecar::egress
