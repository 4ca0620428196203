// What listens on the engine port: URL forms, the verdict over both loopback
// stacks, the REST surface of an adopted engine, and free ports.

#include "backend/adapters/sidecar/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/health_probe.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/loopback_server.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::Reply;
using testsupport::Route;

constexpr ProbeBudget kBudget{.tcp = 500ms, .http = 500ms};

TEST(SidecarListener, GatewayURLForms) {
  struct Case {
    std::string_view in;
    std::string_view normalized;
  };
  const Case cases[] = {
      {"http://LOCALHOST:9700/", "http://127.0.0.1:9700/"},
      {"  http://localhost  ", "http://127.0.0.1"},
      {"http://127.0.0.1:9700", "http://127.0.0.1:9700"},
      {"http://example.test:9700/x", "http://example.test:9700/x"},
      {" ::not a url ", "::not a url"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeDesktopGatewayURL(c.in), c.normalized);
  }

  struct Split {
    std::string_view url;
    std::string_view host;
    std::string_view port;
  };
  const Split splits[] = {
      {"http://127.0.0.1:9700", "127.0.0.1", "9700"},
      {"http://127.0.0.1", "127.0.0.1", "80"},
      {"https://127.0.0.1/", "127.0.0.1", "443"},
      {"http://[::1]:81", "::1", "81"},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.url);
    auto split = SplitGatewayHostPort(c.url);
    ASSERT_TRUE(split.has_value()) << split.error().Text();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  EXPECT_FALSE(SplitGatewayHostPort("http://[::1").has_value());

  EXPECT_EQ(StackPinnedURL("http://127.0.0.1:9700/", "::1"), "http://[::1]:9700/");
  EXPECT_EQ(StackPinnedURL("http://localhost:9700", "127.0.0.1"), "http://127.0.0.1:9700");
  EXPECT_EQ(StackPinnedURL("http://[::1", "127.0.0.1"), "http://[::1");
}

// A health route answering like an engine of this product, or like a stranger.
void ServeHealth(LoopbackServer& server, Reply reply) {
  server.AddRoute({.method = "GET", .path = "/api/health", .reply = std::move(reply)});
}
Reply OurHealth() {
  return Reply{.body = R"({"crate_name":"zolt-webui","git_sha":"abc123","git_dirty":true,"features":["web"]})"};
}

// A listener on ::1 at `port` that accepts connections and never answers.
sys::UniqueFd SilentV6Listener(int port) {
  sys::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

TEST(SidecarListener, VerdictOverBothStacks) {
  struct Case {
    std::string name;
    bool v4 = false;
    Reply v4_reply{};
    bool v6 = false;
    Reply v6_reply{};
    ListenerVerdict want = ListenerVerdict::kEmpty;
  };
  const std::vector<Case> cases = {
      {.name = "ours on 127.0.0.1", .v4 = true, .v4_reply = OurHealth(), .want = ListenerVerdict::kOurs},
      {.name = "another product", .v4 = true, .v4_reply = Reply{.body = R"({"crate_name":"other"})"},
       .want = ListenerVerdict::kStranger},
      {.name = "health not found", .v4 = true, .v4_reply = Reply{.status = 404}, .want = ListenerVerdict::kStranger},
      {.name = "health not JSON", .v4 = true, .v4_reply = Reply{.body = "<html>"}, .want = ListenerVerdict::kStranger},
      {.name = "ours on ::1 only", .v6 = true, .v6_reply = OurHealth(), .want = ListenerVerdict::kStranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer v4;
    LoopbackServer v6({.ipv6 = true});
    int port = 0;
    if (c.v4) {
      ServeHealth(v4, c.v4_reply);
      ASSERT_TRUE(v4.Start().has_value());
      port = v4.port();
    }
    if (c.v6) {
      ServeHealth(v6, c.v6_reply);
      auto started = v6.Start();
      if (!started) GTEST_SKIP() << "no IPv6 loopback: " << started.error().Text();
      port = v6.port();
    }
    const ListenerClassification got =
        ClassifyListenerBuild(fmt::format("http://127.0.0.1:{}", port), kBudget);
    EXPECT_EQ(got.verdict, c.want) << ListenerVerdictName(got.verdict);
    if (c.want == ListenerVerdict::kOurs) {
      EXPECT_EQ(got.git_sha, "abc123");
      EXPECT_TRUE(got.git_dirty);
    }
  }
}

TEST(SidecarListener, AStrangerOnEitherStackOutweighsOurEngine) {
  LoopbackServer ours;
  ServeHealth(ours, OurHealth());
  ASSERT_TRUE(ours.Start().has_value());
  const sys::UniqueFd silent = SilentV6Listener(ours.port());
  if (!silent.valid()) GTEST_SKIP() << "cannot listen on ::1 at the same port";
  EXPECT_EQ(ClassifyListenerBuild(ours.url(), kBudget).verdict, ListenerVerdict::kStranger);
}

TEST(SidecarListener, NothingListeningIsEmpty) {
  const std::optional<int> port = PickUnusedLoopbackPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(LoopbackPortBindable(*port));
  EXPECT_EQ(ClassifyListenerBuild(fmt::format("http://localhost:{}", *port), kBudget).verdict, ListenerVerdict::kEmpty);
  EXPECT_EQ(ListenerVerdictName(static_cast<ListenerVerdict>(7)), "unknown(7)");
}

TEST(SidecarListener, ABoundPortIsNotBindable) {
  LoopbackServer server;
  ASSERT_TRUE(server.Start().has_value());
  EXPECT_FALSE(LoopbackPortBindable(server.port()));
  EXPECT_FALSE(LoopbackPortBindable(-1));
}

// A TCP socket on 127.0.0.1:`port` (0: any), with SO_REUSEADDR when asked,
// listening when asked.
sys::UniqueFd LoopbackSocket(int port, bool reuse_address, bool listen) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (reuse_address) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (listen && ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

int LocalPort(const sys::UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Whether the kernel lists a connection in TIME_WAIT whose local port is `port`.
bool TimeWaitOnLocalPort(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // The heading.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "06" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) return true;
  }
  return false;
}

// The port of a listener that served one connection and closed its side
// first, as an engine does after answering a probe with "Connection: close";
// the listener is gone and the served connection sits in TIME_WAIT.
int PortLeftInTimeWait() {
  sys::UniqueFd listener = LoopbackSocket(0, true, true);
  const int port = LocalPort(listener);
  sys::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  sys::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  served = sys::UniqueFd();
  listener = sys::UniqueFd();
  char byte = 0;
  (void)::read(client.get(), &byte, 1);  // The server's FIN.
  client = sys::UniqueFd();
  return port;
}

// A port and the socket that holds it (none once only its connections linger).
struct HeldPort {
  int port = 0;
  sys::UniqueFd holder{};
};

HeldPort Holding(sys::UniqueFd fd) {
  const int port = LocalPort(fd);
  return {.port = port, .holder = std::move(fd)};
}

TEST(SidecarListener, APortIsJudgedAsTheEngineBindsIt) {
  struct Case {
    std::string name;
    std::function<HeldPort()> hold;
    bool bindable;
  };
  const std::vector<Case> cases = {
      {"a listener that allows address reuse", [] { return Holding(LoopbackSocket(0, true, true)); }, false},
      {"a socket bound without listening", [] { return Holding(LoopbackSocket(0, false, false)); }, false},
      // What an engine leaves behind once it answered a probe and was killed:
      // it would take the port again, as it binds with address reuse.
      {"only a served connection in TIME_WAIT",
       [] {
         const int port = PortLeftInTimeWait();
         EXPECT_TRUE(TimeWaitOnLocalPort(port));
         return HeldPort{.port = port};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldPort held = c.hold();
    ASSERT_GT(held.port, 0);
    EXPECT_EQ(LoopbackPortBindable(held.port), c.bindable);
  }
}

TEST(SidecarListener, RestSurfaceOfAnAdoptedEngine) {
  struct Case {
    std::string name;
    Reply reply;
    RestSurface want;
  };
  const std::vector<Case> cases = {
      {"boot shell", Reply{.status = 503}, RestSurface::kBootShell},
      {"serving", Reply{.status = 200, .body = "ok"}, RestSurface::kServing},
      {"any other status serves", Reply{.status = 404}, RestSurface::kServing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.AddRoute({.method = "GET", .path = "/healthz", .reply = c.reply});
    ASSERT_TRUE(server.Start().has_value());
    EXPECT_EQ(ProbeRESTSurfaceWithin(server.url("/"), kBudget), c.want);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/healthz");
  }
  const std::optional<int> closed = PickUnusedLoopbackPort();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(ProbeRESTSurfaceWithin(fmt::format("http://127.0.0.1:{}", *closed), kBudget), RestSurface::kUnreachable);
}

}  // namespace
}  // namespace zolt::sidecar
