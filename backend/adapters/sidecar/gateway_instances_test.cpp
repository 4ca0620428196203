#include "backend/adapters/sidecar/gateway_instances.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/sidecar_testing.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::LoopbackServer;
using testsupport::TempHome;

void WriteEndpoint(const fs::path& agent_home, const nlohmann::json& record) {
  testing::WriteAll(agent_home / "gateway.endpoint.json", record.dump());
}

nlohmann::json Endpoint(std::string_view base, std::int64_t pid) {
  return {{"schema_version", 1},
          {"http_base", base},
          {"pid", pid},
          {"started_at", 1700000000123},
          {"version", " 2.4.0 \n"}};
}

TEST(SidecarInstances, KnownHomesComeOwnFirstThenDefaultDevAndCellsInOrder) {
  TempHome home;
  const std::string h = home.home().string();
  fs::create_directories(h + "/.zolt/cells/b/agent");
  fs::create_directories(h + "/.zolt/cells/a/agent");
  fs::create_directories(h + "/.zolt/cells/c");  // A cell without an agent home.
  testing::WriteAll(h + "/.zolt/cells/file", "not a cell");
  const std::string other = (home.root() / "other-agent").string();
  const std::vector<std::string> tail = {h + "/.zolt_dev/agent", h + "/.zolt/cells/a/agent",
                                         h + "/.zolt/cells/b/agent"};
  auto expect = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const struct {
    std::string name;
    std::string own;
    std::vector<std::string> want;
  } cases[] = {
      {"another own home, written loosely", " " + other + "//./ ", expect({other, h + "/.zolt/agent"})},
      {"the default home in another form is listed once, first", h + "/.zolt/./agent/", expect({h + "/.zolt/agent"})},
      // Paths differ by letter case here: two homes.
      {"the default home in other letter case", h + "/.ZOLT/agent", expect({h + "/.ZOLT/agent", h + "/.zolt/agent"})},
      {"no own home", "  ", expect({h + "/.zolt/agent"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(KnownGatewayAgentDirs(c.own), ElementsAreArray(c.want));
  }
}

TEST(SidecarInstances, DuplicatesAreFoundByTheCleanedPathAndTheFirstFormStays) {
  EXPECT_THAT(DedupePaths({"/a/b/", "/a/B", "/a//b", "/a/./b", "/c", "/a/b/../b"}), ElementsAre("/a/b/", "/a/B", "/c"));
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b/", "/a//b", true},
      {" /a/b", "/a/x/../b", true},
      {"/a/b", "/a/B", false},
      {"/a/b", "a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SameCleanPath(c.a, c.b), c.same);
  }
}

TEST(SidecarInstances, ValidLiveEndpointsAreListedAndOnlyThisAppsChildIsOwned) {
  TempHome home;
  LoopbackServer server;
  ASSERT_TRUE(server.Start().has_value());
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  const std::string h = home.home().string();
  const std::string own = home.agent_home().string();
  const std::int64_t engine_pid = ::getpid();

  WriteEndpoint(own, Endpoint(fmt::format("http://localhost:{}/", server.port()), engine_pid));
  WriteEndpoint(h + "/.zolt/cells/a/agent", Endpoint(base, engine_pid));
  nlohmann::json newer = Endpoint(base, engine_pid);
  newer["schema_version"] = 2;
  WriteEndpoint(h + "/.zolt/cells/b/agent", newer);
  WriteEndpoint(h + "/.zolt_dev/agent", Endpoint(base, (1 << 22) + 1));  // Its process is gone.

  auto listed = GatewayInstances(own);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].agent_home, own);
  EXPECT_EQ(listed[0].endpoint, base);
  EXPECT_EQ(listed[0].pid, engine_pid);
  EXPECT_EQ(listed[0].started_at, 1700000000123);
  EXPECT_EQ(listed[0].version, "2.4.0");
  EXPECT_FALSE(listed[0].owned_by_this_app) << "no pidfile names the engine";
  EXPECT_EQ(listed[1].agent_home, h + "/.zolt/cells/a/agent");
  EXPECT_FALSE(listed[1].owned_by_this_app);

  home.Write("desktop-supervisor.pid",
             fmt::format(R"({{"supervisor_pid": {}, "child_pid": {}, "port": 1, "started_at": 1}})", ::getpid(),
                         engine_pid));
  listed = GatewayInstances(own);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_TRUE(listed[0].owned_by_this_app);
  // Same pid, but another agent home: not the engine this app launched.
  EXPECT_FALSE(listed[1].owned_by_this_app);
}

}  // namespace
}  // namespace zolt::sidecar
