#include "shell/recoveryhooks/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zolt::shell::recoveryhooks {
namespace {

// Records what the frontend hands over; commits only while `wanted`.
class RecordingHost final : public NativeRendererHost {
 public:
  std::uint64_t NativeRendererAttach(Navigate navigate) override {
    navigate_ = std::move(navigate);
    return stopped ? 0 : ++incarnation;
  }
  Result<void> NativeRendererCommit(std::uint64_t inc, std::uint64_t generation, Commit commit) override {
    commits.push_back({inc, generation});
    if (!wanted) return Fail("recovery host: commit no longer wanted");
    return commit();
  }
  bool NativeRendererFailed(std::uint64_t inc, int kind, Details details) override {
    failures.push_back({inc, kind, details()});
    return take;
  }
  void NativeRendererReady(std::uint64_t generation) override { ready.push_back(generation); }
  void NativeRendererStop() override { stopped = true; }

  // Calls the frontend's navigate function; *outcome gets what it completed with.
  void Navigate(std::uint64_t generation, bool authorized, std::optional<std::string>* outcome) {
    navigate_(generation, [authorized] { return authorized; },
              [outcome](Result<void> r) { *outcome = r ? std::string("ok") : r.error().Text(); });
  }

  struct Failure {
    std::uint64_t incarnation;
    int kind;
    std::pair<int, std::int32_t> details;
  };
  std::uint64_t incarnation = 40;
  bool wanted = true;
  bool take = true;
  bool stopped = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> commits;
  std::vector<Failure> failures;
  std::vector<std::uint64_t> ready;

 private:
  NativeRendererHost::Navigate navigate_;
};

class HooksTest : public ::testing::Test {
 protected:
  HooksTest() : hooks_(&host_, *netproxy::ParseURL("http://127.0.0.1:4100/index.html?a=1"), Queue()) {}

  Hooks::Invoke Queue() {
    return [this](std::function<void()> fn) { queued_.push_back(std::move(fn)); };
  }
  void RunQueued() {
    auto fns = std::move(queued_);
    queued_.clear();
    for (auto& fn : fns) fn();
  }
  Hooks::NavigateView View() {
    return [this](std::string_view url) -> Result<void> {
      navigated_.emplace_back(url);
      return {};
    };
  }

  RecordingHost host_;
  std::vector<std::function<void()>> queued_;
  std::vector<std::string> navigated_;
  Hooks hooks_;
};

TEST_F(HooksTest, ReloadsTheMarkedStartPageAndPassesTheConfirmationOn) {
  hooks_.Attach();
  EXPECT_EQ(hooks_.IncarnationForTest(), 41u);
  EXPECT_TRUE(hooks_.OfferFailure(1, View(), [] { return std::pair<int, std::int32_t>{3, 137}; }));
  ASSERT_EQ(host_.failures.size(), 1u);
  EXPECT_EQ(host_.failures[0].incarnation, 41u);
  EXPECT_EQ(host_.failures[0].kind, 1);
  EXPECT_EQ(host_.failures[0].details, (std::pair<int, std::int32_t>{3, 137}));

  const std::uint64_t generation = (std::uint64_t{41} << 32) | 1;
  std::optional<std::string> outcome;
  host_.Navigate(generation, true, &outcome);
  EXPECT_FALSE(outcome.has_value()) << "the navigation runs on the UI thread, not the caller's";
  EXPECT_TRUE(navigated_.empty());
  RunQueued();
  const std::string marked = "http://127.0.0.1:4100/index.html?a=1&zoltRecoveryGeneration=" + std::to_string(generation);
  EXPECT_EQ(navigated_, std::vector<std::string>{marked});
  EXPECT_EQ(host_.commits, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{41u, generation}}));
  EXPECT_EQ(hooks_.GenerationForTest(), generation);
  EXPECT_EQ(outcome, std::optional<std::string>("ok"));

  EXPECT_TRUE(hooks_.OnMessage("zolt:renderer-ready:" + std::to_string(generation + 1), marked, marked));
  EXPECT_TRUE(hooks_.OnMessage("zolt:renderer-ready:" + std::to_string(generation), marked, marked));
  EXPECT_FALSE(hooks_.OnMessage("zolt:ready", marked, marked));
  EXPECT_EQ(host_.ready, std::vector<std::uint64_t>{generation});
}

TEST_F(HooksTest, ReportsWhyARecoveryNavigationDidNotRun) {
  struct Case {
    const char* name;
    bool offered;
    bool authorized;
    bool wanted;
    const char* outcome;
  };
  const Case cases[] = {
      {"withdrawn", true, false, true, "native recovery authorization expired"},
      {"no view yet", false, true, true, "native renderer is not attached"},
      {"host declines the commit", true, true, false, "recovery host: commit no longer wanted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    host.wanted = c.wanted;
    std::vector<std::function<void()>> queued;
    Hooks hooks(&host, *netproxy::ParseURL("http://127.0.0.1:4100/"),
                [&queued](std::function<void()> fn) { queued.push_back(std::move(fn)); });
    hooks.Attach();
    if (c.offered) hooks.OfferFailure(1, View(), [] { return std::pair<int, std::int32_t>{-1, 0}; });
    std::optional<std::string> outcome;
    host.Navigate(9, c.authorized, &outcome);
    for (auto& fn : queued) fn();
    EXPECT_EQ(outcome, std::optional<std::string>(c.outcome));
    EXPECT_TRUE(navigated_.empty());
    EXPECT_EQ(hooks.GenerationForTest(), 0u);
  }
}

TEST(HooksWithoutHost, KeepTheDefaultHandlingAndSwallowReadyMessages) {
  std::vector<std::function<void()>> queued;
  Hooks hooks(nullptr, *netproxy::ParseURL("http://127.0.0.1:4100/"),
              [&queued](std::function<void()> fn) { queued.push_back(std::move(fn)); });
  hooks.Attach();
  EXPECT_EQ(hooks.IncarnationForTest(), 0u);
  EXPECT_FALSE(hooks.OfferFailure(0, [](std::string_view) -> Result<void> { return {}; },
                                  [] { return std::pair<int, std::int32_t>{-1, 0}; }));
  EXPECT_TRUE(hooks.OnMessage("zolt:renderer-ready:1", "http://127.0.0.1:4100/", "http://127.0.0.1:4100/"));
  hooks.Stop();
  EXPECT_TRUE(queued.empty());
}

TEST_F(HooksTest, StopReachesTheHostAndLaterAttachesGetNoIncarnation) {
  hooks_.Attach();
  hooks_.Stop();
  EXPECT_TRUE(host_.stopped);
  hooks_.Attach();
  EXPECT_EQ(hooks_.IncarnationForTest(), 0u);
}

TEST_F(HooksTest, ADeclinedFailureFallsBackToTheDefaultHandling) {
  host_.take = false;
  hooks_.Attach();
  EXPECT_FALSE(hooks_.OfferFailure(3, View(), [] { return std::pair<int, std::int32_t>{-1, 0}; }));
  EXPECT_EQ(host_.failures.size(), 1u);
}

}  // namespace
}  // namespace zolt::shell::recoveryhooks
