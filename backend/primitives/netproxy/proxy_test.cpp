#include "backend/primitives/netproxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/netproxy/clients.h"
#include "backend/primitives/netproxy/testing/chain_for_test.h"

namespace zolt::netproxy {
namespace {

using testing::IsolatedChain;

Request RequestFor(std::string_view url) {
  auto request = NewRequest(ctx::Context::Background(), "GET", url);
  EXPECT_TRUE(request.has_value()) << url;
  return request.value_or(Request{});
}

std::string ChainText(const Result<std::optional<URL>>& result) {
  if (!result) return "error: " + result.error().Text();
  return *result ? (*result)->String() : "none";
}

// A socket bound to a loopback port that refuses connections until Listen.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len), 0);
    port_ = ntohs(in.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  void Listen() { EXPECT_EQ(::listen(fd_, 16), 0); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ParseExplicitURL, AcceptsTypedFormsAndRefusesOthers) {
  const struct {
    std::string text;
    std::string want;  // The canonical text, or the error.
  } cases[] = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"  SOCKS5H://10.0.0.9:1080 ", "socks5h://10.0.0.9:1080"},
      {"https://user:pw@proxy.example:8443/", "https://user:pw@proxy.example:8443/"},
      {"ftp://10.0.0.9:21", "error: unsupported proxy scheme: ftp"},
      {"http://:8080", "error: invalid proxy url"},
      {"http://ho st:1", "error: invalid proxy url"},
      {"   ", "error: empty proxy url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto url = ParseExplicitURL(c.text);
    EXPECT_EQ(url ? url->String() : "error: " + url.error().Text(), c.want);
  }
  EXPECT_EQ(ParseExplicitURL("SOCKS5H://10.0.0.9:1080")->scheme, "socks5h");
  auto blank = NormalizeExplicitURL(" \t ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  EXPECT_EQ(NormalizeExplicitURL(" 10.0.0.1:3128 ").value_or("?"), "http://10.0.0.1:3128");
  EXPECT_EQ(NormalizeExplicitURL("gopher://x").error().Text(), "unsupported proxy scheme: gopher");
}

TEST(ParseExplicitURL, LengthLimitIsInclusive) {
  const std::string at_limit = "http://h.example/" + std::string(2048 - 17, 'a');
  ASSERT_EQ(at_limit.size(), 2048u);
  EXPECT_TRUE(ParseExplicitURL(at_limit));
  EXPECT_EQ(ParseExplicitURL(at_limit + "a").error().Text(), "proxy url is too long");
}

TEST(ProxyChain, DialAddresses) {
  const struct {
    const char* proxy;
    const char* addr;
  } cases[] = {
      {"socks5://10.0.0.9", "10.0.0.9:1080"}, {"socks5h://10.0.0.9", "10.0.0.9:1080"},
      {"https://10.0.0.9", "10.0.0.9:443"},   {"http://[::1]", "[::1]:80"},
      {"http://p.example:8080", "p.example:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(proxyDialAddr(*ParseURL(c.proxy)), c.addr);
  }
}

TEST(ProxyChain, LoopbackTargets) {
  for (const char* url : {"http://localhost:3000", "http://app.localhost/", "http://[::1]:9700", "http://127.8.0.1/",
                          "http://[::ffff:127.0.0.1]/", "http://LOCALHOST/"}) {
    EXPECT_TRUE(loopbackTarget(*ParseURL(url))) << url;
  }
  for (const char* url : {"http://example.com/", "http://10.0.0.1/", "http://localhost.example/"}) {
    EXPECT_FALSE(loopbackTarget(*ParseURL(url))) << url;
  }
}

// The route label of every leg, in chain order.
TEST(ProxyChain, RouteLabels) {
  const struct {
    const char* name;
    bool managed_locked;
    const char* managed_url;
    const char* https_proxy;
    const char* user;
    std::optional<InternetSettings> system;
    const char* target;
    const char* route;
    const char* proxy;
  } cases[] = {
      {"nothing", false, "", "", "", std::nullopt, "https://example.com/", "direct", "none"},
      {"automatic detection", false, "", "", "", InternetSettings{.AutoDetect = 1}, "https://example.com/",
       "direct+pac", "none"},
      {"system", false, "", "", "", InternetSettings{.ProxyEnable = 1, .ProxyServer = "socks=10.0.0.5:1080"},
       "https://example.com/", "system/socks5", "socks5://10.0.0.5:1080"},
      {"settings over system", false, "", "", "http://10.0.0.6:3128",
       InternetSettings{.ProxyEnable = 1, .ProxyServer = "10.0.0.5:1"}, "https://example.com/", "settings/http",
       "http://10.0.0.6:3128"},
      {"env over settings", false, "", "http://10.0.0.7:3128", "http://10.0.0.6:3128", std::nullopt,
       "https://example.com/", "env/http", "http://10.0.0.7:3128"},
      {"managed over all", true, "http://10.0.0.8:3128", "http://10.0.0.7:3128", "http://10.0.0.6:3128",
       std::nullopt, "https://example.com/", "managed/http", "http://10.0.0.8:3128"},
      {"managed https scheme", true, "HTTPS://10.0.0.8:443", "", "", std::nullopt, "http://example.com/",
       "managed/https", "https://10.0.0.8:443"},
      {"managed not locked is skipped", false, "http://10.0.0.8:3128", "", "http://10.0.0.6:3128", std::nullopt,
       "https://example.com/", "settings/http", "http://10.0.0.6:3128"},
      {"managed unparsable is skipped", true, "ftp://10.0.0.8:21", "", "", std::nullopt, "https://example.com/",
       "direct", "none"},
      {"user unparsable is skipped", false, "", "", "ftp://x:1", std::nullopt, "https://example.com/", "direct",
       "none"},
      {"settings socks5h", false, "", "", "socks5h://10.0.0.6:1080", std::nullopt, "https://example.com/",
       "settings/socks5h", "socks5h://10.0.0.6:1080"},
      {"invalid env", false, "", "%zz", "", std::nullopt, "https://example.com/", "invalid_env", "error"},
      {"loopback target gets no managed or user proxy", true, "http://10.0.0.8:3128", "", "http://10.0.0.6:3128",
       std::nullopt, "http://localhost:3000/", "direct", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedChain chain;
    chain.SetSystem(c.system);
    if (*c.https_proxy) chain.SetEnv("HTTPS_PROXY", c.https_proxy);
    if (*c.https_proxy) chain.SetEnv("HTTP_PROXY", c.https_proxy);
    if (*c.managed_url) {
      SetManagedProxyResolver([&c] { return ManagedProxy{c.managed_url, c.managed_locked}; });
    }
    if (*c.user) SetUserProxyResolver([&c] { return std::string(c.user); });
    const Request request = RequestFor(c.target);
    EXPECT_EQ(ProxyRoute(request), c.route);
    const std::string got = ChainText(ProxyEnvOrSystem(request));
    EXPECT_EQ(got.starts_with("error") ? "error" : got, c.proxy);
  }
}

TEST(ProxyChain, ManagedLockAndSlots) {
  IsolatedChain chain;
  EXPECT_FALSE(ProxyLocked());
  EXPECT_FALSE(InstalledManagedProxyResolver());
  SetManagedProxyResolver([] { return ManagedProxy{"not a url at all ://", true}; });
  EXPECT_TRUE(InstalledManagedProxyResolver());
  EXPECT_FALSE(ProxyLocked()) << "a locked text that does not parse locks nothing";
  SetManagedProxyResolver([] { return ManagedProxy{"http://10.0.0.8:3128", false}; });
  EXPECT_FALSE(ProxyLocked());
  SetManagedProxyResolver([] { return ManagedProxy{"http://10.0.0.8:3128", true}; });
  EXPECT_TRUE(ProxyLocked());

  // An explicit proxy yields to the lock.
  const ProxyFunc fn = ExplicitUnlessLocked(*ParseURL("http://10.0.0.1:1"));
  EXPECT_EQ(ChainText(fn(RequestFor("https://example.com/"))), "http://10.0.0.8:3128");
  SetManagedProxyResolver({});
  EXPECT_FALSE(InstalledManagedProxyResolver());
  EXPECT_EQ(ChainText(fn(RequestFor("https://example.com/"))), "http://10.0.0.1:1");
  EXPECT_EQ(ChainText(ExplicitUnlessLocked(std::nullopt)(RequestFor("https://example.com/"))), "none");
}

TEST(ProxyChain, UserProxyExclusions) {
  IsolatedChain chain;
  SetUserProxyResolver([] { return std::string("http://10.0.0.6:3128"); });
  EXPECT_TRUE(InstalledUserProxyResolver());
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("http://10.1.2.3/"))), "http://10.0.0.6:3128");
  EXPECT_EQ(ChainText(MachineProxyFor(RequestFor("http://10.1.2.3/"))), "none") << "never the user's proxy";

  // NO_PROXY is read on every request.
  ::setenv("NO_PROXY", "10.0.0.0/8,.corp.example", 1);
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("http://10.1.2.3/"))), "none");
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("http://a.corp.example/"))), "none");
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("http://corp.example/"))), "http://10.0.0.6:3128");
  ::unsetenv("NO_PROXY");

  // The system exception list counts even while the system proxy is off.
  chain.SetSystem(InternetSettings{.ProxyEnable = 0, .ProxyOverride = "*.intra.example"});
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://wiki.intra.example/"))), "none");
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://example.com/"))), "http://10.0.0.6:3128");
  // Only http and https targets.
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("ftp://example.com/"))), "none");
}

TEST(ProxyChain, EnvironmentLeg) {
  IsolatedChain chain;
  chain.SetEnv("https_proxy", "10.0.0.7:3128");
  chain.SetEnv("NO_PROXY", "skip.example");
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://example.com/"))), "http://10.0.0.7:3128");
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("http://example.com/"))), "none") << "no HTTP_PROXY";
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://a.skip.example/"))), "none");
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://127.0.0.1/"))), "none");
  // Read once: a later change is not seen until the reading is reset.
  ::setenv("https_proxy", "10.0.0.9:1", 1);
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://example.com/"))), "http://10.0.0.7:3128");
  // An unparsable value fails the chain for the targets it applies to.
  chain.SetEnv("https_proxy", "%zz");
  auto failed = ProxyEnvOrSystem(RequestFor("https://example.com/"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("invalid proxy address \"%zz\"", 0), 0u) << failed.error().Text();
  EXPECT_EQ(ChainText(MachineProxyFor(RequestFor("http://example.com/"))), "none");
  // A password in a value that does not parse stays out of the error.
  chain.SetEnv("https_proxy", "http://user:secret@%zz");
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://example.com/"))),
            "error: invalid proxy address \"http://***@%zz\": invalid URL escape \"%zz\"");
}

// Every text the chain and a client over it produce for a malformed value, and
// every log line written meanwhile, leaves out the password and every part of it.
class EnvironmentValueTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    applog::SetPlainOutput(sink_);
  }
};

TEST_F(EnvironmentValueTest, ValueWithSchemeIsTakenAsWrittenOrRefusedWithoutItsPassword) {
  const struct {
    const char* name;
    const char* value;
    const char* password;  // Must appear in no error text and no log line; "" for a usable value.
    const char* route;
    const char* want;  // The proxy, or the error text.
  } cases[] = {
      {"bad port", "http://user:pw9Secret@proxy.example:notaport", "pw9Secret", "invalid_env",
       "error: invalid proxy address \"http://***@proxy.example:notaport\": invalid port \":notaport\" after host"},
      {"space in password", "http://user:pw9 Secret@proxy.example:3128", "pw9 Secret", "invalid_env",
       "error: invalid proxy address \"http://***@proxy.example:3128\": invalid userinfo"},
      {"space in host", "http://user:pw9Secret@proxy .example:3128", "pw9Secret", "invalid_env",
       "error: invalid proxy address \"http://***@proxy .example:3128\": invalid character \" \" in host name"},
      {"http:// twice", "http://http://user:pw9Secret@proxy.example:3128", "pw9Secret", "invalid_env",
       "error: invalid proxy address \"http://***@proxy.example:3128\": invalid port \":\" after host"},
      {"http:// twice and a bad port", "http://http://user:pw9Secret@proxy.example:notaport", "pw9Secret",
       "invalid_env",
       "error: invalid proxy address \"http://***@proxy.example:notaport\": invalid port \":\" after host"},
      {"slash in password", "http://user:pw9/Secret@proxy.example:3128", "pw9/Secret", "invalid_env",
       "error: invalid proxy address \"http://***@proxy.example:3128\": invalid userinfo"},
      {"hash in password", "http://user:pw9#Secret@proxy.example:3128", "pw9#Secret", "invalid_env",
       "error: invalid proxy address \"http://***@proxy.example:3128\": invalid userinfo"},
      {"no host", "http://user:pw9Secret@:3128", "pw9Secret", "invalid_env",
       "error: invalid proxy address \"http://***@:3128\": missing host"},
      {"scheme no proxy speaks", "ftp://user:pw9Secret@proxy.example:21", "pw9Secret", "invalid_env",
       "error: invalid proxy address \"ftp://***@proxy.example:21\": unsupported proxy scheme: ftp"},
      {"no scheme, bad port", "user:pw9Secret@proxy.example:notaport", "pw9Secret", "invalid_env",
       "error: invalid proxy address \"***@proxy.example:notaport\": invalid port \":notaport\" after host"},
      {"with password", "http://user:pw9Secret@10.0.0.7:3128", "", "env/http",
       "http://user:pw9Secret@10.0.0.7:3128"},
      {"upper-case scheme", "HTTPS://10.0.0.7:3128", "", "env/https", "https://10.0.0.7:3128"},
      {"socks5h", "socks5h://10.0.0.9:1080", "", "env/socks5h", "socks5h://10.0.0.9:1080"},
      {"no scheme", "user:pw9Secret@10.0.0.7:3128", "", "env/http", "http://user:pw9Secret@10.0.0.7:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedChain chain;
    chain.SetEnv("HTTP_PROXY", c.value);
    chain.SetEnv("HTTPS_PROXY", c.value);
    const Request request = RequestFor("https://example.com/");
    EXPECT_EQ(ProxyRoute(request), c.route);
    const std::string got = ChainText(ProxyEnvOrSystem(request));
    EXPECT_EQ(got, c.want);
    if (*c.password == '\0') continue;

    // A request through a client over the chain fails before it dials.
    auto client = HTTPClient("", std::chrono::seconds(5));
    ASSERT_TRUE(client) << client.error().Text();
    auto response = client->Get(ctx::Context::Background(), "http://example.com/");
    ASSERT_FALSE(response);
    const std::string request_error = response.error().Text();
    EXPECT_NE(request_error.find(got.substr(std::string_view("error: ").size())), std::string::npos)
        << request_error;

    const std::string password = c.password;
    const std::string log = sink_.All();
    for (size_t from = 0; from + 3 <= password.size(); ++from) {
      const std::string piece = password.substr(from, 3);
      EXPECT_EQ(got.find(piece), std::string::npos) << piece;
      EXPECT_EQ(request_error.find(piece), std::string::npos) << piece;
      EXPECT_EQ(log.find(piece), std::string::npos) << piece;
    }
  }
}

// A bracketed IPv6 entry in NO_PROXY names the same address as the bare one;
// with a port, only that port.
TEST(ProxyChain, NoProxyBracketedIPv6Entries) {
  const struct {
    const char* no_proxy;
    const char* target;
    bool proxied;
  } cases[] = {
      {"[fd00::1]", "http://[fd00::1]/", false},
      {"[fd00::1]", "http://[fd00::1]:8080/", false},
      {"[fd00::1]", "https://[fd00:0:0::1]/", false},
      {"[fd00::1]", "http://[fd00::2]/", true},
      {"[FD00::1]", "http://[fd00::1]/", false},
      {"example.com, [fd00::1] ,10.0.0.0/8", "http://[fd00::1]/", false},
      {"fd00::1", "http://[fd00::1]/", false},
      {"fd00::1", "http://[fd00::2]/", true},
      {"[fd00::1]:8080", "http://[fd00::1]:8080/", false},
      {"[fd00::1]:8080", "http://[fd00::1]/", true},
      {"[fd00::1]:8080", "http://[fd00::2]:8080/", true},
      {"[fd00::1", "http://[fd00::1]/", true},
      {"[]", "http://[fd00::1]/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " " + c.target);
    IsolatedChain chain;
    chain.SetEnv("HTTP_PROXY", "http://10.0.0.7:3128");
    chain.SetEnv("HTTPS_PROXY", "http://10.0.0.7:3128");
    chain.SetEnv("NO_PROXY", c.no_proxy);
    EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor(c.target))), c.proxied ? "http://10.0.0.7:3128" : "none");

    // The user's proxy honours the same list, read on every request.
    chain.SetEnv("HTTP_PROXY", std::nullopt);
    chain.SetEnv("HTTPS_PROXY", std::nullopt);
    SetUserProxyResolver([] { return std::string("http://10.0.0.6:3128"); });
    EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor(c.target))), c.proxied ? "http://10.0.0.6:3128" : "none");
  }
}

class LoopbackProbeTest : public applog::CapturedLogTest {};

TEST_F(LoopbackProbeTest, RefusingUserProxyFallsThroughAndWarnsOnce) {
  IsolatedChain chain;
  ClosedPort port;
  ResetLoopbackProbeForTest(&clock_);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port.port());
  SetUserProxyResolver([&] { return proxy; });
  chain.SetSystem(InternetSettings{.ProxyEnable = 1, .ProxyServer = "10.0.0.5:8080"});

  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://example.com/"))), "http://10.0.0.5:8080");
  const std::string log = sink_.All();
  EXPECT_NE(log.find("[be][warn] netproxy: global proxy is not accepting connections; falling back to the system "
                     "proxy or a direct connection proxy=127.0.0.1:" +
                     std::to_string(port.port()) + " err="),
            std::string::npos)
      << log;

  // Within 5 s the refusal is remembered: the proxy is not probed again even
  // though it now accepts.
  port.Listen();
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://example.com/"))), "http://10.0.0.5:8080");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ChainText(ProxyEnvOrSystem(RequestFor("https://example.com/"))), proxy);
  EXPECT_EQ(ProxyRoute(RequestFor("https://example.com/")), "settings/http");
  EXPECT_EQ(sink_.Writes().size(), 1u) << "one warning";
}

TEST_F(LoopbackProbeTest, WarningsAreSpacedTenMinutesApart) {
  IsolatedChain chain;
  ClosedPort port;
  ResetLoopbackProbeForTest(&clock_);
  const URL proxy = *ParseURL("http://127.0.0.1:" + std::to_string(port.port()));
  const ctx::Context background = ctx::Context::Background();
  EXPECT_FALSE(loopbackProxyAccepting(background, proxy));
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_FALSE(loopbackProxyAccepting(background, proxy));
  EXPECT_EQ(sink_.Writes().size(), 1u);
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(loopbackProxyAccepting(background, proxy));
  EXPECT_EQ(sink_.Writes().size(), 2u);

  // An accepting answer is kept 2 s.
  port.Listen();
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_TRUE(loopbackProxyAccepting(background, proxy));
  EXPECT_TRUE(loopbackProxyAccepting(background, proxy));
}

TEST_F(LoopbackProbeTest, CancelledCallerCountsAsAccepting) {
  IsolatedChain chain;
  ClosedPort port;
  ResetLoopbackProbeForTest(&clock_);
  const URL proxy = *ParseURL("http://127.0.0.1:" + std::to_string(port.port()));
  const ctx::Cancelable cancelled = ctx::WithCancel(ctx::Context::Background());
  cancelled.cancel();
  EXPECT_TRUE(loopbackProxyAccepting(cancelled.context, proxy));
  EXPECT_TRUE(sink_.Writes().empty());
  EXPECT_FALSE(loopbackProxyAccepting(ctx::Context::Background(), proxy)) << "nothing was recorded";
}

}  // namespace
}  // namespace zolt::netproxy
