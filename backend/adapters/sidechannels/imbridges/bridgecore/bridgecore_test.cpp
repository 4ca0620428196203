#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_dir.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_run.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/node_probe.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::bridgecore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

// A copy of the Node stand-in at `dir/node`; its probe fails when asked to.
std::string PlaceNode(const fs::path& dir, bool probe_fails) {
  fs::create_directories(dir);
  fs::copy_file(ZOLT_NODE_STANDIN, dir / "node");
  if (probe_fails) Touch(dir / "probe-fails");
  return (dir / "node").string();
}

TEST(RestartDelay, DoublesWhileBelowThirtyUnitsAndStaysAtThirtyTwo) {
  RestartDelay delay(10ms);
  std::vector<long long> seen;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(delay.Current().count());
    delay.Advance();
  }
  EXPECT_EQ(seen, (std::vector<long long>{10, 20, 40, 80, 160, 320, 320, 320}));
}

TEST(ResolveBridgeDir, SearchesTheExecutablesDirectoryAndThreeAncestorsOnly) {
  testsupport::TempHome home;
  const fs::path exe = home.root() / "a" / "b" / "c" / "d" / "zolt";
  struct Case {
    std::string name;
    fs::path script;  // Empty: none.
    std::optional<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"beside the executable", exe.parent_path() / "resources/weixin-bridge/bridge.ts",
       exe.parent_path() / "resources/weixin-bridge"},
      {"capitalised, three levels up", home.root() / "a/Resources/weixin-bridge/bridge.ts",
       home.root() / "a/Resources/weixin-bridge"},
      {"four levels up is too far", home.root() / "resources/weixin-bridge/bridge.ts", std::nullopt},
  };
  for (const Case& c : cases) {
    Touch(c.script);
    EXPECT_EQ(ResolveBridgeDirFrom("weixin-bridge", exe), c.want) << c.name;
    fs::remove(c.script);
  }
  EXPECT_EQ(ResolveBridgeDirFrom("weixin-bridge", {}), std::nullopt);
}

TEST(ResolveWorkingNode, TakesTheFirstRuntimeThatReallyStartsAndNamesTheRejected) {
  testsupport::TempHome home;
  const fs::path resources = home.root() / "resources";
  const fs::path bridge = resources / "whatsapp-baileys-bridge";
  const fs::path path_dir = home.root() / "path-bin";
  // A relative entry is never searched, even when it names a working node.
  testsupport::ScopedEnv path("PATH", "relative-bin:" + path_dir.string());
  path.Set("ZOLT_STANDIN_TEST", "1");  // Lets the stand-in play an older runtime.
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(home.root());
  PlaceNode(home.root() / "relative-bin", /*probe_fails=*/false);
  BridgeNodeProbes probes;
  const NodeProbe probe = [&](const std::string& node) { return probes.Probe(node); };

  auto none = ResolveWorkingNode(bridge, probe);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no Node runtime found for the bridge (no bundled runtime and none on PATH)");

  const std::string own = PlaceNode(bridge / "runtime", /*probe_fails=*/true);
  const std::string weixin = PlaceNode(resources / "weixin-bridge" / "runtime", /*probe_fails=*/true);
  const std::string on_path = PlaceNode(path_dir, /*probe_fails=*/false);
  EXPECT_EQ(ResolveWorkingNode(bridge, probe).value(), on_path);

  Touch(path_dir / "probe-fails");
  auto rejected = ResolveWorkingNode(bridge, probe);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().Text(),
            "no working Node runtime for the bridge (tried and rejected: " + own + ", " + weixin + ", " + on_path + ")");

  probes.Close();
  auto closed = ResolveWorkingNode(bridge, probe);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::Is(closed.error(), ErrBridgeClosed));
  fs::current_path(saved_cwd);
}

}  // namespace
}  // namespace zolt::sidechannels::bridgecore
