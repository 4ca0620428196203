#include "backend/primitives/delivery/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "backend/primitives/netproxy/testing/chain_for_test.h"
#include "backend/primitives/netproxy/transport.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::delivery {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

// The environment a provider sees.
struct FakeEnv {
  std::mutex mu;
  std::map<std::string, std::string> values;
  Getenv Func() {
    return [this](const std::string& name) {
      std::lock_guard lock(mu);
      auto it = values.find(name);
      return it == values.end() ? std::string() : it->second;
    };
  }
  void Set(const std::string& name, std::string value) {
    std::lock_guard lock(mu);
    values[name] = std::move(value);
  }
};

// A probe that answers from a script and counts its calls.
struct ScriptedProbe {
  std::atomic<int> calls{0};
  std::mutex mu;
  Result<std::string> answer = std::string("cn");
  Probe Func() {
    return [this](const ctx::Context&) -> Result<std::string> {
      ++calls;
      std::lock_guard lock(mu);
      return answer;
    };
  }
  void Answer(Result<std::string> next) {
    std::lock_guard lock(mu);
    answer = std::move(next);
  }
};

class DeliveryTest : public ::testing::Test {
 protected:
  testsupport::TempHome home_;
  netproxy::testing::IsolatedChain chain_;
  clock::FakeClock clock_{clock::WallTime{} + std::chrono::hours(24 * 365 * 54)};
  FakeEnv env_;
  ScriptedProbe probe_;
  std::shared_ptr<Provider> provider_ = NewProvider(probe_.Func(), &clock_, env_.Func());
  const ctx::Context background_ = ctx::Context::Background();
};

TEST_F(DeliveryTest, SuccessIsCachedAndForcedCallsProbeAgain) {
  probe_.Answer(std::string("  cn "));
  const SnapshotResult first = provider_->Snapshot(background_, false);
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.snapshot.Region, "CN");
  EXPECT_EQ(first.snapshot.RegionEpoch, 1u);
  EXPECT_TRUE(first.snapshot.Fresh);
  EXPECT_FALSE(first.snapshot.Explicit);
  EXPECT_EQ(first.snapshot.ResolvedAt, clock_.Now());

  clock_.Advance(9min);
  EXPECT_EQ(provider_->Snapshot(background_, false).snapshot, first.snapshot);
  EXPECT_EQ(probe_.calls.load(), 1);

  const SnapshotResult forced = provider_->Snapshot(background_, true);
  EXPECT_EQ(probe_.calls.load(), 2);
  EXPECT_EQ(forced.snapshot.RegionEpoch, 1u) << "the same region keeps its epoch";
  EXPECT_EQ(forced.snapshot.ResolvedAt, clock_.Now());

  clock_.Advance(10min);
  probe_.Answer(std::string("us"));
  const SnapshotResult moved = provider_->Snapshot(background_, false);
  EXPECT_EQ(moved.snapshot.Region, "US");
  EXPECT_EQ(moved.snapshot.RegionEpoch, 2u);
}

TEST_F(DeliveryTest, FailuresKeepTheRegionButNotItsFreshness) {
  ASSERT_FALSE(provider_->Snapshot(background_, false).err);
  clock_.Advance(11min);
  probe_.Answer(Fail("region status HTTP 503"));
  const SnapshotResult failed = provider_->Snapshot(background_, false);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->Text(), "region status HTTP 503");
  EXPECT_EQ(failed.snapshot.Region, "CN");
  EXPECT_FALSE(failed.snapshot.Fresh);
  clock_.Advance(29s);
  const SnapshotResult again = provider_->Snapshot(background_, false);
  EXPECT_EQ(again.snapshot, failed.snapshot);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err->Text(), "region status HTTP 503");
  EXPECT_EQ(probe_.calls.load(), 2);
  clock_.Advance(1s);
  probe_.Answer(std::string(" "));
  const SnapshotResult empty = provider_->Snapshot(background_, false);
  EXPECT_EQ(probe_.calls.load(), 3);
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->Text(), "region probe returned an empty region");
  EXPECT_EQ(empty.snapshot.Region, "CN");
}

TEST_F(DeliveryTest, OverrideWinsWithoutProbingAndItsRemovalProbesAtOnce) {
  env_.Set("ZOLT_UPDATE_REGION", " us ");
  const SnapshotResult forced = provider_->Snapshot(background_, false);
  ASSERT_FALSE(forced.err);
  EXPECT_EQ(forced.snapshot.Region, "US");
  EXPECT_TRUE(forced.snapshot.Explicit);
  EXPECT_TRUE(forced.snapshot.Fresh);
  EXPECT_EQ(forced.snapshot.RegionEpoch, 1u);
  EXPECT_EQ(provider_->Snapshot(background_, true).snapshot.Region, "US");
  EXPECT_EQ(probe_.calls.load(), 0);

  env_.Set("ZOLT_UPDATE_REGION", "");
  const SnapshotResult probed = provider_->Snapshot(background_, false);
  EXPECT_EQ(probe_.calls.load(), 1);
  EXPECT_EQ(probed.snapshot.Region, "CN");
  EXPECT_FALSE(probed.snapshot.Explicit);
  EXPECT_EQ(probed.snapshot.RegionEpoch, 2u);
}

TEST_F(DeliveryTest, ProbeOfAnOlderGenerationIsDropped) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  auto provider = NewProvider(
      [&](const ctx::Context&) -> Result<std::string> {
        if (calls++ == 0) {
          entered.set_value();
          released.wait();
          return std::string("cn");
        }
        return std::string("de");
      },
      &clock_, env_.Func());
  auto first = std::async(std::launch::async, [&] { return provider->Snapshot(background_, false); });
  entered.get_future().wait();
  env_.Set("ZOLT_UPDATE_REGION", "jp");
  EXPECT_EQ(provider->Snapshot(background_, false).snapshot.Region, "JP");
  env_.Set("ZOLT_UPDATE_REGION", "");
  release.set_value();
  const SnapshotResult result = first.get();
  EXPECT_EQ(result.snapshot.Region, "DE") << "the answer of the old generation is not published";
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(DeliveryTest, WaiterWhoseContextEndsGivesUpAlone) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto provider = NewProvider(
      [&](const ctx::Context&) -> Result<std::string> {
        entered.set_value();
        released.wait();
        return std::string("cn");
      },
      &clock_, env_.Func());
  auto prober = std::async(std::launch::async, [&] { return provider->Snapshot(background_, false); });
  entered.get_future().wait();
  const ctx::Cancelable impatient = ctx::WithTimeout(background_, 50ms);
  const SnapshotResult gave_up = provider->Snapshot(impatient.context, false);
  ASSERT_TRUE(gave_up.err);
  EXPECT_TRUE(errors::Is(*gave_up.err, ctx::ErrDeadlineExceeded));
  EXPECT_EQ(gave_up.snapshot, RegionSnapshot{});
  release.set_value();
  EXPECT_EQ(prober.get().snapshot.Region, "CN");
}

TEST_F(DeliveryTest, SnapshotJSON) {
  EXPECT_EQ(RegionSnapshot{}.ToJSON(),
            R"({"region":"","region_epoch":0,"resolved_at":"0001-01-01T00:00:00Z","fresh":false,"explicit":false})");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const RegionSnapshot snapshot{.Region = "CN",
                                .RegionEpoch = 3,
                                .ResolvedAt = clock::WallTime{} + std::chrono::seconds(1700000000),
                                .Fresh = true,
                                .Explicit = false};
  EXPECT_EQ(snapshot.ToJSON(),
            R"({"region":"CN","region_epoch":3,"resolved_at":"2023-11-14T22:13:20Z","fresh":true,"explicit":false})");
}

// The default probe against a stand-in of the hub's status endpoint.
class StatusEndpointTest : public DeliveryTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  std::shared_ptr<Provider> HTTPProvider(const std::string& path) {
    return NewProvider(defaultProbe(netproxy::Client(std::make_shared<netproxy::Transport>(), 4s), server_.url(path)),
                       &clock_, env_.Func());
  }
  testsupport::LoopbackServer server_;
};

TEST_F(StatusEndpointTest, TenConcurrentSnapshotsMakeOneRequest) {
  server_.AddRoute({.method = "GET", .path = "/api/status", .delay = 200ms,
                    .reply = {.headers = {{"Content-Type", "application/json"}}, .body = R"({"loc":" cn ","ip":"x"})"}});
  auto provider = HTTPProvider("/api/status");
  std::vector<SnapshotResult> results(10);
  std::vector<std::thread> callers;
  for (auto& result : results) {
    callers.emplace_back([&provider, &result, this] { result = provider->Snapshot(background_, false); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(server_.requests().size(), 1u);
  for (const auto& result : results) {
    EXPECT_FALSE(result.err);
    EXPECT_EQ(result.snapshot, results.front().snapshot);
  }
  EXPECT_EQ(results.front().snapshot.Region, "CN");
  EXPECT_EQ(server_.requests().front().Header("Accept"), "application/json");
}

TEST_F(StatusEndpointTest, AnswersThatGiveNoRegion) {
  server_.AddRoute({.path = "/down", .reply = {.status = 503}});
  server_.AddRoute({.path = "/no-loc", .reply = {.body = R"({"ip":"1.2.3.4"})"}});
  server_.AddRoute({.path = "/empty-loc", .reply = {.body = R"({"loc":""}  trailing)"}});
  server_.AddRoute({.path = "/not-json", .reply = {.body = "<html>"}});
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/down", "region status HTTP 503"},
      {"/no-loc", "region probe returned an empty region"},
      {"/empty-loc", "region probe returned an empty region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const SnapshotResult result = HTTPProvider(c.path)->Snapshot(background_, false);
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.err->Text(), c.error);
    EXPECT_FALSE(result.snapshot.Fresh);
  }
  const SnapshotResult garbage = HTTPProvider("/not-json")->Snapshot(background_, false);
  ASSERT_TRUE(garbage.err);
  EXPECT_TRUE(garbage.err->Text().starts_with("region status: ")) << garbage.err->Text();
}

TEST(StatusURL, IsTheHubOriginsStatusPath) {
  EXPECT_TRUE(StatusURL().starts_with("https://"));
  EXPECT_TRUE(StatusURL().ends_with("/api/status"));
  EXPECT_EQ(NormalizeRegion("\t eu-west \n"), "EU-WEST");
}

}  // namespace
}  // namespace zolt::delivery
