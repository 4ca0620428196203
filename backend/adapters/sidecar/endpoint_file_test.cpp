#include "backend/adapters/sidecar/endpoint_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/sidecar_testing.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using testsupport::LoopbackServer;
using testsupport::TempHome;

// Above the largest pid the kernel can hand out, so never a running process.
constexpr std::int64_t kNeverAPid = (1 << 22) + 1;

std::string EndpointJson(std::string_view base, std::int64_t pid, std::string_view token_file = "") {
  return nlohmann::json{{"schema_version", 1},
                        {"http_base", base},
                        {"ws_url", "ws://127.0.0.1:1/ws"},
                        {"pid", pid},
                        {"started_at", 1700000000123},
                        {"version", " 2.4.0\n"},
                        {"token_file", token_file}}
      .dump();
}

std::string PidfileJson(std::int64_t child_pid) {
  return fmt::format(R"({{"supervisor_pid": {}, "child_pid": {}, "port": 9700, "started_at": 1}})", ::getpid(),
                     child_pid);
}

// A valid record padded with spaces to exactly `size` bytes.
std::string PaddedTo(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

TEST(SidecarEndpoint, OnlyAWellFormedRecordIsRead) {
  const std::string valid = EndpointJson("http://127.0.0.1:9700", 42, "gateway.token");
  struct Case {
    std::string name;
    std::string content;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", valid, true},
      {"unknown keys are ignored", R"({"schema_version":1,"http_base":"http://127.0.0.1:1","pid":7,"extra":[1]})",
       true},
      {"exactly 4096 bytes", PaddedTo(valid, 4096), true},
      {"4097 bytes", PaddedTo(valid, 4097), false},
      {"schema 2", R"({"schema_version":2,"http_base":"http://127.0.0.1:1","pid":7})", false},
      {"no schema", R"({"http_base":"http://127.0.0.1:1","pid":7})", false},
      {"pid 0", R"({"schema_version":1,"http_base":"http://127.0.0.1:1","pid":0})", false},
      {"negative pid", R"({"schema_version":1,"http_base":"http://127.0.0.1:1","pid":-4})", false},
      {"pid as text", R"({"schema_version":1,"http_base":"http://127.0.0.1:1","pid":"7"})", false},
      {"empty base", R"({"schema_version":1,"http_base":"","pid":7})", false},
      {"base not text", R"({"schema_version":1,"http_base":9700,"pid":7})", false},
      {"fractional schema", R"({"schema_version":1.5,"http_base":"http://127.0.0.1:1","pid":7})", false},
      {"an array", "[1]", false},
      {"not JSON", "pid=7", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.Write("gateway.endpoint.json", c.content);
    const auto record = ReadGatewayEndpointFile(home.agent_home());
    EXPECT_EQ(record.has_value(), c.valid);
  }

  TempHome home;
  home.Write("gateway.endpoint.json", valid);
  const auto record = ReadGatewayEndpointFile(home.agent_home());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->schema_version, 1);
  EXPECT_EQ(record->http_base, "http://127.0.0.1:9700");
  EXPECT_EQ(record->ws_url, "ws://127.0.0.1:1/ws");
  EXPECT_EQ(record->pid, 42);
  EXPECT_EQ(record->started_at, 1700000000123);
  EXPECT_EQ(record->version, " 2.4.0\n");
  EXPECT_EQ(record->token_file, "gateway.token");
}

TEST(SidecarEndpoint, AnythingButARegularFileIsIgnoredWithoutBlocking) {
  TempHome home;
  const std::filesystem::path path = home.agent_home() / "gateway.endpoint.json";
  EXPECT_FALSE(ReadGatewayEndpointFile(home.agent_home()).has_value()) << "missing";

  // A pipe with no writer: opening it for a plain read would wait forever.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadGatewayEndpointFile(home.agent_home()).has_value()) << "fifo";
  EXPECT_TRUE(GatewayAuthExpectsToken(home.agent_home()));
  std::filesystem::remove(path);

  std::filesystem::create_directory(path);
  EXPECT_FALSE(ReadGatewayEndpointFile(home.agent_home()).has_value()) << "directory";
}

TEST(SidecarEndpoint, OnlyPlainHTTPToALoopbackHostIsABase) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:9700", true},
      {"http://127.9.8.7:9700", true},
      {"http://[::1]:9700", true},
      {"http://LocalHost:9700", true},
      {"http://localhost", true},
      {"https://127.0.0.1:9700", false},
      {"ws://127.0.0.1:9700", false},
      {"http://10.0.0.1:9700", false},
      {"http://0.0.0.0:9700", false},
      {"http://gateway.example:9700", false},
      {"http://localhost.example:9700", false},
      {"127.0.0.1:9700", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LoopbackHTTPBase(c.url), c.loopback);
  }
}

TEST(SidecarEndpoint, AnyHTTPAnswerCountsButSilenceDoesNot) {
  using testsupport::Route;
  using testsupport::RouteAction;
  struct Case {
    std::string name;
    std::vector<Route> routes;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"healthy", {Route{.path = "/api/health", .reply = {.body = "{}"}}}, true},
      {"no such route (404)", {}, true},
      {"boot shell (503)", {Route{.path = "/api/health", .reply = {.status = 503}}}, true},
      {"hangs", {Route{.path = "/api/health", .action = RouteAction::kHang}}, false},
      {"closes without a word", {Route{.path = "/api/health", .action = RouteAction::kClose}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ASSERT_TRUE(server.Start().has_value());
    for (const Route& route : c.routes) server.AddRoute(route);
    EXPECT_EQ(EndpointAnswersHTTPWithin(server.url(), std::chrono::milliseconds(300)), c.answers);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().Path(), "/api/health");
  }

  LoopbackServer server;
  ASSERT_TRUE(server.Start().has_value());
  EXPECT_TRUE(EndpointAnswersHTTP(fmt::format("http://LOCALHOST:{}/", server.port())));
  EXPECT_FALSE(EndpointAnswersHTTP(fmt::format("http://127.0.0.1:{}", testing::ClosedPort())));
}

TEST(SidecarEndpoint, ADiscoveredEndpointIsOnlyALiveAnsweringLoopbackBase) {
  LoopbackServer server;
  ASSERT_TRUE(server.Start().has_value());
  const int port = server.port();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::int64_t alive = ::getpid();
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", EndpointJson(base, alive), base},
      {"trailing slash and LOCALHOST", EndpointJson(fmt::format("http://LOCALHOST:{}/", port), alive), base},
      {"https", EndpointJson(fmt::format("https://127.0.0.1:{}", port), alive), ""},
      // Something answers there, but the host is not a loopback name.
      {"non-loopback host", EndpointJson(fmt::format("http://0.0.0.0:{}", port), alive), ""},
      {"process gone", EndpointJson(base, kNeverAPid), ""},
      {"nothing listens", EndpointJson(fmt::format("http://127.0.0.1:{}", testing::ClosedPort()), alive), ""},
      {"schema 2", R"({"schema_version":2,"http_base":")" + base + R"(","pid":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.Write("gateway.endpoint.json", c.content);
    EXPECT_EQ(DiscoveredEndpointCandidate(home.agent_home()), c.want);
  }
}

TEST(SidecarEndpoint, OnlyTheChildOfThisAppsPidfileRedirectsTheProbe) {
  LoopbackServer server;
  ASSERT_TRUE(server.Start().has_value());
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  const std::int64_t engine_pid = ::getpid();
  const struct {
    const char* name;
    std::optional<std::string> pidfile;
    bool own;
  } cases[] = {
      {"no pidfile", std::nullopt, false},
      {"pidfile of another child", PidfileJson(engine_pid + 1), false},
      {"unreadable pidfile", std::string("{"), false},
      {"pidfile of this child", PidfileJson(engine_pid), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.Write("gateway.endpoint.json", EndpointJson(fmt::format("http://localhost:{}", server.port()), engine_pid));
    if (c.pidfile) home.Write("desktop-supervisor.pid", *c.pidfile);
    EXPECT_EQ(DiscoveredEndpointCandidate(home.agent_home()), base);
    EXPECT_EQ(DiscoveredOwnEndpoint(home.agent_home()), c.own ? base : "");
  }
}

TEST(SidecarEndpoint, ProbeAndDiscoveredEndpointAreComparedNormalised) {
  const struct {
    const char* discovered;
    const char* probe;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:9700", "http://localhost:9700/", true},
      {" http://127.0.0.1:9700/ ", "http://127.0.0.1:9700", true},
      {"http://127.0.0.1:9701", "http://127.0.0.1:9700", false},
      {"http://[::1]:9700", "http://127.0.0.1:9700", false},
      {"", "", false},
      {"", "http://127.0.0.1:9700", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.discovered) + " vs " + c.probe);
    EXPECT_EQ(DiscoveredEndpointMatchesProbe(c.discovered, c.probe), c.match);
  }
}

TEST(SidecarEndpoint, ATokenIsExpectedUnlessALiveEngineSaysOtherwise) {
  const std::int64_t alive = ::getpid();
  const std::string base = "http://127.0.0.1:9700";
  const struct {
    const char* name;
    std::optional<std::string> content;
    bool expects_token;
  } cases[] = {
      {"live engine without token file", EndpointJson(base, alive, ""), false},
      {"live engine with blank token file", EndpointJson(base, alive, " \t"), false},
      {"live engine with token file", EndpointJson(base, alive, "gateway.token"), true},
      {"engine gone", EndpointJson(base, kNeverAPid, ""), true},
      {"invalid file", R"({"schema_version":2,"http_base":"http://127.0.0.1:9700","pid":1})", true},
      {"oversized file", PaddedTo(EndpointJson(base, alive, ""), 4097), true},
      {"no file", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.content) home.Write("gateway.endpoint.json", *c.content);
    EXPECT_EQ(GatewayAuthExpectsToken(home.agent_home()), c.expects_token);
  }
}

}  // namespace
}  // namespace zolt::sidecar
