#include "backend/adapters/sidecar/spawnenv/gateway_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::spawnenv {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempHome;

TEST(SpawnEnvGateway, TheEngineIsToldItsURLAndABindThatReachesIt) {
  const struct {
    const char* name;
    const char* endpoint;
    EnvList inherited;
    EnvList expected;
  } cases[] = {
      {"localhost binds the loopback address", "http://localhost:9700/", {},
       {"ZOLT_GATEWAY_URL=http://localhost:9700", "ZOLT_GATEWAY_BIND=127.0.0.1:9700"}},
      {"IPv6 loopback keeps its brackets", "http://[::1]:9800", {},
       {"ZOLT_GATEWAY_URL=http://[::1]:9800", "ZOLT_GATEWAY_BIND=[::1]:9800"}},
      {"empty endpoint means the default", "/", {},
       {"ZOLT_GATEWAY_URL=http://127.0.0.1:9700", "ZOLT_GATEWAY_BIND=127.0.0.1:9700"}},
      {"an operator's 0.0.0.0 on the port covers 127.0.0.1", "http://127.0.0.1:9700",
       {"ZOLT_GATEWAY_BIND=0.0.0.0:9700", "A=1"},
       {"A=1", "ZOLT_GATEWAY_URL=http://127.0.0.1:9700", "ZOLT_GATEWAY_BIND=0.0.0.0:9700"}},
      {"0.0.0.0 does not cover ::1", "http://[::1]:9700", {"ZOLT_GATEWAY_BIND=0.0.0.0:9700"},
       {"ZOLT_GATEWAY_URL=http://[::1]:9700", "ZOLT_GATEWAY_BIND=[::1]:9700"}},
      {"[::] covers ::1", "http://[::1]:9700", {"ZOLT_GATEWAY_BIND=[::]:9700"},
       {"ZOLT_GATEWAY_URL=http://[::1]:9700", "ZOLT_GATEWAY_BIND=[::]:9700"}},
      {"[::] covers 127.0.0.1", "http://127.0.0.1:9700", {"ZOLT_GATEWAY_BIND=[::]:9700"},
       {"ZOLT_GATEWAY_URL=http://127.0.0.1:9700", "ZOLT_GATEWAY_BIND=[::]:9700"}},
      {"another port is replaced", "http://127.0.0.1:9700", {"ZOLT_GATEWAY_BIND=0.0.0.0:9999"},
       {"ZOLT_GATEWAY_URL=http://127.0.0.1:9700", "ZOLT_GATEWAY_BIND=127.0.0.1:9700"}},
      {"an unsplittable bind is skipped for the next", "http://127.0.0.1:9700",
       {"ZOLT_GATEWAY_BIND=nonsense", "ZOLT_GATEWAY_BIND=0.0.0.0:9700"},
       {"ZOLT_GATEWAY_URL=http://127.0.0.1:9700", "ZOLT_GATEWAY_BIND=0.0.0.0:9700"}},
      {"lower-case names are neither read nor removed", "http://127.0.0.1:9700",
       {"zolt_gateway_bind=0.0.0.0:9700", "zolt_gateway_url=http://x"},
       {"zolt_gateway_bind=0.0.0.0:9700", "zolt_gateway_url=http://x", "ZOLT_GATEWAY_URL=http://127.0.0.1:9700",
        "ZOLT_GATEWAY_BIND=127.0.0.1:9700"}},
      {"an endpoint that does not parse changes nothing", "http://[::1", {"ZOLT_GATEWAY_URL=kept"},
       {"ZOLT_GATEWAY_URL=kept"}},
      {"the https port is 443", "https://gw.example", {},
       {"ZOLT_GATEWAY_URL=https://gw.example", "ZOLT_GATEWAY_BIND=gw.example:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaemonEnvWithGatewayEndpoint(c.inherited, c.endpoint), c.expected);
  }
}

TEST(SpawnEnvGateway, BindHostsCoverOnlyWhatTheyListenOn) {
  const struct {
    const char* bind;
    const char* host;
    bool covers;
  } cases[] = {
      {"", "anything", true},          {" 127.0.0.1 ", "127.0.0.1", true}, {"0.0.0.0", "localhost", true},
      {"0.0.0.0", "10.1.2.3", true},   {"0.0.0.0", "::1", false},          {"::", "::1", true},
      {"::", "localhost", true},       {"127.0.0.1", "localhost", false},  {"myhost", "127.0.0.1", false},
      {"10.0.0.1", "10.0.0.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BindHostCovers(c.bind, c.host), c.covers) << c.bind << " / " << c.host;
}

TEST(SpawnEnvGateway, PortFromEndpointDefaultsBySchemeAndIsZeroWhenUnreadable) {
  const struct {
    const char* endpoint;
    int port;
  } cases[] = {{"https://127.0.0.1", 443}, {"http://127.0.0.1", 80}, {"http://127.0.0.1:9712/", 9712},
               {"http://[::1", 0},         {"not a url", 0}};
  for (const auto& c : cases) EXPECT_EQ(PortFromEndpoint(c.endpoint), c.port) << c.endpoint;
}

TEST(SpawnEnvGateway, TheCodingAgentDirFollowsAnOverriddenAgentHome) {
  ScopedEnv env("ZOLT_AGENT_DIR", "/srv/agent");
  EXPECT_EQ(DaemonEnvWithKernelAgentDir({"ZOLT_CODING_AGENT_DIR=/old", "A=1"}, "/srv/agent"),
            (EnvList{"A=1", "ZOLT_CODING_AGENT_DIR=/srv/agent"}));
  env.Set("ZOLT_AGENT_DIR", std::nullopt);
  EXPECT_EQ(DaemonEnvWithKernelAgentDir({"A=1"}, "/home/u/.zolt/agent"), (EnvList{"A=1"}));
}

std::string Lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("line {}\n", i);
  return out;
}

TEST(SpawnEnvGateway, TheLogTailKeepsShortLogsWholeAndCutsLongOnes) {
  const struct {
    const char* name;
    std::string text;
    int count;
    std::string tail;
  } cases[] = {
      {"three lines of twenty", Lines(3), 20, Lines(3)},
      {"twenty-five lines", Lines(25), 20, Lines(25).substr(Lines(5).size(), Lines(25).size() - Lines(5).size() - 1)},
      {"extra trailing newlines", "a\nb\nc\n\n\n", 2, "b\nc"},
      {"no count", Lines(3), 0, ""},
      {"empty", "", 20, ""},
  };
  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TailNLines(c.text, c.count), c.tail);
    const auto path = home.Write("logs/sidecar.log", c.text);
    EXPECT_EQ(TailLogFile(path, c.count).value_or("error"), c.tail);
  }
  const auto fifo = home.agent_home() / "logs" / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(TailLogFile(fifo, 20).has_value());
  EXPECT_FALSE(TailLogFile(home.agent_home() / "logs" / "missing.log", 20).has_value());
}

TEST(SpawnEnvGateway, TheTailOfAHugeLogReadsOnlyItsLast128KiB) {
  TempHome home;
  const auto path = home.agent_home() / "huge.log";
  // 1 GiB, sparse but for its end: 128 KiB holding five lines, the first cut.
  std::string end(131072 - Lines(4).size() - 1, 'x');
  end += "\n" + Lines(4);
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = off_t{1} << 30;
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(end.size())), 0);
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), size - static_cast<off_t>(end.size())),
              static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  const auto tail = TailLogFile(path, 20);
  ASSERT_TRUE(tail.has_value()) << tail.error().Text();
  EXPECT_EQ(*tail, end);
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
