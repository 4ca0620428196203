#include "backend/adapters/sidecar/engine_facts.h"

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/supervisor.h"

namespace zolt::sidecar {
namespace {

TEST(SidecarEngineFacts, HubStalenessComparesOnlyTheHosts) {
  struct Case {
    std::string name;
    bool running;
    std::string injected;
    std::string resolved;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"same hub", true, "https://hub.one.test", "https://hub.one.test/", false},
      {"scheme, port and case differ", true, "http://HUB.one.test:8080", "https://hub.one.test", false},
      {"another hub", true, "https://hub.one.test", "https://hub.two.test", true},
      {"engine not running", false, "https://hub.one.test", "https://hub.two.test", false},
      {"nothing injected", true, "", "https://hub.two.test", false},
      {"unusable URL", true, "not a url", "https://hub.two.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = DaemonHubStaleCheck(c.running, c.injected, c.resolved);
    ASSERT_EQ(check.has_value(), c.stale);
    if (!check) continue;
    EXPECT_EQ(check->id, "runtime.daemon.hub_stale");
    EXPECT_EQ(check->severity, "warn");
    EXPECT_EQ(check->detail,
              "The running background service was started against hub.one.test, while the app now resolves "
              "hub.two.test. The service takes its hub once at launch, so the change has not reached it.");
    EXPECT_EQ(check->copy_key, "daemon.hub_stale");
    EXPECT_EQ(check->values, (std::map<std::string, std::string>{{"injectedHost", "hub.one.test"},
                                                                  {"resolvedHost", "hub.two.test"}}));
  }
}

TEST(SidecarEngineFacts, WordsAndHubDisplay) {
  EXPECT_EQ(YesNoWord(true), "yes");
  EXPECT_EQ(YesNoWord(false), "no");
  EXPECT_EQ(HubDisplay("https://Hub.One.test:443/api", "unknown"), "hub.one.test");
  EXPECT_EQ(HubDisplay("", "unknown"), "unknown");
  EXPECT_TRUE(DaemonIsRunning(StatusRunningAdopted{}));
  EXPECT_TRUE(DaemonIsRunning(StatusRunning{.pid = 3}));
  EXPECT_FALSE(DaemonIsRunning(StatusUnresponsive{}));
}

}  // namespace
}  // namespace zolt::sidecar
