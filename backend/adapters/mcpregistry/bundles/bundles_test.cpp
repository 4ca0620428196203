#include "backend/adapters/mcpregistry/bundles/bundles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

namespace zolt::mcpregistry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A store answering each file from a table; the "hold" answer blocks until released.
class TableStore final : public BundleStore {
 public:
  std::map<std::string, Result<BundleStoreResult>> answers;
  std::map<std::string, std::string> installed;
  std::vector<std::string> asked;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;

  Result<BundleStoreResult> Ensure(const ctx::Context&, const BundleStoreRequest& request) override {
    std::unique_lock lock(mu);
    asked.push_back(request.file);
    cv.wait(lock, [this] { return !hold; });
    const auto answer = answers.find(request.file);
    if (answer == answers.end()) return Fail(errors::Make<BundleStoreError>("MCPB_ACQUIRE_NETWORK", "unreachable"));
    return answer->second;
  }
  std::optional<std::string> ResolveInstalled(std::string_view capability) override {
    const std::lock_guard lock(mu);
    const auto it = installed.find(std::string(capability));
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  void Release() {
    const std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

struct Harness {
  std::shared_ptr<TableStore> store = std::make_shared<TableStore>();
  std::atomic<bool> runtime = true;
  std::string goos = "darwin";
  std::string goarch = "arm64";
  std::mutex mu;
  std::vector<json> events;

  McpBundleAPI::Deps Deps() {
    return {.agent_dir = "/home/u/.zolt/agent",
            .goos = goos,
            .goarch = goarch,
            .flag_enabled = [](const std::string&) { return true; },
            .runtime_ready = [this](const std::string&) { return runtime.load(); },
            .extensions_enabled = [] { return true; },
            .new_store = [this]() -> Result<std::shared_ptr<BundleStore>> { return std::shared_ptr<BundleStore>(store); }};
  }
  void Listen(McpBundleAPI& api) {
    api.SetContext([this](std::string_view event, const std::string& payload) {
      EXPECT_EQ(event, "mcp:bundle:status");
      const std::lock_guard lock(mu);
      events.push_back(json::parse(payload));
    });
  }
};

// Waits until the lane of `capability` has left "preparing".
BundleLaneStatus Settled(McpBundleAPI& api, const std::string& capability) {
  for (int i = 0; i < 500; ++i) {
    auto lanes = api.Status();
    for (const BundleLaneStatus& lane : lanes.value_or(std::vector<BundleLaneStatus>{})) {
      if (lane.capability == capability && lane.state != "preparing") return lane;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << capability << " never settled";
  return {};
}

TEST(BundleLanes, TheGateIsClosedOnLinux) {
  Harness harness;
  harness.goos = "linux";
  harness.goarch = "amd64";
  McpBundleAPI api(harness.Deps());
  harness.Listen(api);
  auto lanes = api.Status();
  ASSERT_TRUE(lanes);
  EXPECT_TRUE(lanes->empty());
  const BundleLaneStatus recheck = api.Recheck("pdf-mcp");
  EXPECT_EQ(recheck.state, "");
  EXPECT_EQ(json::parse(recheck.ToJSON())["updatedAt"], "0001-01-01T00:00:00Z");
  api.StartupReconcile();
  EXPECT_TRUE(harness.store->asked.empty());
  EXPECT_TRUE(harness.events.empty());
}

TEST(BundleLanes, LanesFollowTheStoresAnswers) {
  const auto ok = [](std::string v) { return Result<BundleStoreResult>(BundleStoreResult{.committed = true, .version = v}); };
  const auto coded = [](const char* code) {
    return Result<BundleStoreResult>(Fail(errors::Make<BundleStoreError>(code, "x")));
  };
  const std::string arm = "playwright-mcp-0.0.75-aarch64-apple-darwin.mcpb";
  const std::string universal = "playwright-mcp-0.0.75-universal.mcpb";
  struct Case {
    const char* what;
    std::string goarch;
    std::map<std::string, Result<BundleStoreResult>> answers;
    std::optional<std::string> installed;
    std::vector<std::string> asked;
    std::string state, triage, version;
    bool last_good;
  } cases[] = {
      {"arm file first", "arm64", {{arm, ok("0.0.75")}}, {}, {arm}, "ready", "", "0.0.75", false},
      {"universal after an integrity failure", "arm64",
       {{arm, coded("MCPB_VERIFY_INTEGRITY")}, {universal, ok("0.0.75")}}, {}, {arm, universal}, "ready", "integrity",
       "0.0.75", false},
      {"other pair: universal only", "ppc64", {{universal, ok("0.0.75")}}, {}, {universal}, "ready", "", "0.0.75", false},
      {"all failed, older install", "arm64", {{universal, coded("MCPB_VERIFY_INTEGRITY")}}, "0.0.70", {arm, universal},
       "ready", "integrity", "0.0.70", true},
      {"all failed, nothing installed", "arm64", {{universal, coded("MCPB_STORE_IO")}}, {}, {arm, universal}, "failed",
       "store", "", false},
      {"network only", "arm64", {}, {}, {arm, universal}, "failed", "network", "", false},
      {"uncoded error", "arm64", {{arm, Result<BundleStoreResult>(Fail("boom"))}}, {}, {arm, universal}, "failed",
       "internal", "", false},
  };
  for (const Case& c : cases) {
    Harness harness;
    harness.goarch = c.goarch;
    harness.store->answers = c.answers;
    McpBundleAPI api(harness.Deps());
    harness.Listen(api);
    const BundleLaneStatus preparing = api.Recheck("playwright-mcp");
    EXPECT_EQ(preparing.state, "preparing") << c.what;
    if (c.installed) {
      const std::lock_guard lock(harness.store->mu);
      harness.store->installed["playwright-mcp"] = *c.installed;
    }
    const BundleLaneStatus lane = Settled(api, "playwright-mcp");
    EXPECT_EQ(lane.state, c.state) << c.what;
    EXPECT_EQ(lane.triage, c.triage) << c.what;
    EXPECT_EQ(lane.installed_version, c.version) << c.what;
    EXPECT_EQ(lane.last_good, c.last_good) << c.what;
    EXPECT_EQ(lane.pinned_version, "0.0.75") << c.what;
    EXPECT_EQ(harness.store->asked, c.asked) << c.what;
    EXPECT_GT(lane.sequence, preparing.sequence) << c.what;
  }
}

TEST(BundleLanes, OneAcquisitionAtATimeAndABlockDropsItsResult) {
  Harness harness;
  harness.store->hold = true;
  harness.store->answers["pdf-mcp-1.1.0-tollan.14.security.1-universal.mcpb"] =
      BundleStoreResult{.committed = true, .version = "1.1.0-tollan.14.security.1"};
  harness.goarch = "amd64";
  McpBundleAPI api(harness.Deps());
  harness.Listen(api);
  const BundleLaneStatus first = api.Recheck("pdf-mcp");
  const BundleLaneStatus second = api.Recheck("pdf-mcp");
  EXPECT_EQ(second.state, "preparing");
  EXPECT_EQ(second.sequence, first.sequence);  // Unchanged: nothing new started.
  // The runtime goes missing while the acquisition runs.
  harness.runtime = false;
  auto lanes = api.Status();
  ASSERT_TRUE(lanes);
  ASSERT_EQ(lanes->size(), 1u);
  EXPECT_EQ((*lanes)[0].state, "blocked");
  harness.store->Release();
  std::this_thread::sleep_for(200ms);
  lanes = api.Status();
  ASSERT_TRUE(lanes);
  EXPECT_EQ((*lanes)[0].state, "blocked");  // The late result counted for nothing.
  {
    const std::lock_guard lock(harness.mu);
    ASSERT_FALSE(harness.events.empty());
    EXPECT_EQ(harness.events.front()[0]["state"], "preparing");
  }
  // Startup with the pinned version installed and the runtime back: ready at once.
  harness.runtime = true;
  {
    const std::lock_guard lock(harness.store->mu);
    harness.store->installed["pdf-mcp"] = "1.1.0-tollan.14.security.1";
    harness.store->installed["playwright-mcp"] = "0.0.75";
  }
  api.StartupReconcile();
  lanes = api.Status();
  ASSERT_TRUE(lanes);
  ASSERT_EQ(lanes->size(), 2u);
  EXPECT_EQ((*lanes)[0].capability, "playwright-mcp");
  EXPECT_EQ((*lanes)[0].state, "ready");
  EXPECT_EQ((*lanes)[1].state, "ready");
  EXPECT_EQ((*lanes)[1].ToJSON().substr(0, 76),
            R"({"capability":"pdf-mcp","state":"ready","lastGood":false,"pinnedVersion":"1.)");
}

}  // namespace
}  // namespace zolt::mcpregistry
