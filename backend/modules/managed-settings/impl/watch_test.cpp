#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/primitives/safego/recorders_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kGoverned = R"({"computerUseAllowed":false})";

// A policy over a managed file in a temporary home, its watch driven by a
// fake ticker and a fake clock that move together.
struct Rig {
  testsupport::TempHome home;
  fs::path file = home.Write("managed-settings.json", kGoverned);
  clock::FakeClock clock{std::chrono::system_clock::now()};
  FakeTickerForTest ticker;
  CountingOpener opener;
  std::atomic<int> notified{0};
  int waits = 0;
  std::unique_ptr<ManagedSettings> policy;

  Rig() {
    policy = std::make_unique<ManagedSettings>(ManagedSettings::Options{
        .default_path = file, .clock = &clock, .opener = opener.Opener(), .ticker = ticker.Factory()});
    policy->AddPolicyChangeObserver([this] { ++notified; });
  }
  ~Rig() { policy.reset(); }  // Ends the task before the rest goes.

  // Starts the watch and waits for its first step.
  void Start() {
    policy->StartManagedSettingsWatch();
    ASSERT_TRUE(ticker.AwaitWaits(++waits));
  }
  // One period later: the next step, finished.
  void Step() {
    clock.Advance(seconds(5));
    ticker.Tick();
    ASSERT_TRUE(ticker.AwaitWaits(++waits));
  }
  // Writes the file with a modification time one second after the last, so
  // that even an identical rewrite changes its stamp.
  void Rewrite(const std::string& content) {
    const auto before = fs::last_write_time(file);
    WriteFileForTest(file, content);
    fs::last_write_time(file, before + seconds(1));
  }
};

TEST(ManagedSettingsWatch, ObservesAChangeOnceItHasSettled) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.policy->WatchRunningForTest());
  EXPECT_EQ(rig.ticker.Period(), seconds(5));
  EXPECT_EQ(rig.notified, 0) << "the first shape of a path is no change";

  rig.Rewrite(R"({"computerUseAllowed":true,"note":"changed"})");
  rig.Step();
  EXPECT_EQ(rig.notified, 0) << "a stamp that just changed is not read yet";
  rig.Step();
  EXPECT_EQ(rig.notified, 1);
  EXPECT_EQ(rig.policy->PolicyBool("computerUseAllowed", false).first, true);

  // The same content again: read, but nobody is told.
  const int opens = *rig.opener.opens;
  rig.Rewrite(R"({"computerUseAllowed":true,"note":"changed"})");
  rig.Step();
  rig.Step();
  EXPECT_GT(*rig.opener.opens, opens);
  EXPECT_EQ(rig.notified, 1);

  // Unchanged: nothing is read until the settled re-read is due.
  const int quiet_opens = *rig.opener.opens;
  rig.Step();
  EXPECT_EQ(*rig.opener.opens, quiet_opens);
  for (int i = 0; i < 6; ++i) rig.Step();
  EXPECT_GT(*rig.opener.opens, quiet_opens);
  EXPECT_TRUE(rig.policy->WatchRunningForTest());
}

TEST(ManagedSettingsWatch, ADeletedFileEndsTheWatchAfterTheAbsenceLimit) {
  Rig rig;
  rig.Start();
  fs::remove(rig.file);
  rig.Step();
  EXPECT_EQ(rig.notified, 0);
  EXPECT_TRUE(rig.policy->WatchRunningForTest());
  rig.Step();  // The deletion is observed: the layer is now absent.
  EXPECT_EQ(rig.notified, 1);
  EXPECT_TRUE(rig.policy->WatchRunningForTest()) << "absent for less than the limit";
  rig.clock.Advance(seconds(5));
  rig.ticker.Tick();
  ASSERT_TRUE(rig.ticker.AwaitEnded(1));
  EXPECT_FALSE(rig.policy->WatchRunningForTest());

  // Governance returning through a policy change starts it again.
  WriteFileForTest(rig.file, kGoverned);
  rig.policy->NotifyEnterprisePolicyChanged();
  EXPECT_TRUE(rig.policy->WatchRunningForTest());
}

TEST(ManagedSettingsWatch, StartsOnlyWhileGovernanceIsPresent) {
  Rig rig;
  WriteFileForTest(rig.file, R"({"notACatalogueKey":1})");
  rig.policy->InvalidateCaches();
  rig.policy->StartManagedSettingsWatch();
  EXPECT_FALSE(rig.policy->WatchRunningForTest());
  EXPECT_EQ(rig.ticker.Waits(), 0);

  // An enterprise policy arriving later starts it through the observer the
  // first start registered.
  rig.policy->PublishEnterprisePolicy(Json{{"computerUseAllowed", false}}, std::nullopt, 1);
  rig.policy->NotifyEnterprisePolicyChanged();
  EXPECT_TRUE(rig.policy->WatchRunningForTest());
  ASSERT_TRUE(rig.ticker.AwaitWaits(1));

  // A second start while it runs for the same path keeps the task.
  rig.policy->StartManagedSettingsWatch();
  rig.clock.Advance(seconds(5));
  rig.ticker.Tick();
  ASSERT_TRUE(rig.ticker.AwaitWaits(2));
  EXPECT_EQ(rig.ticker.Waits(), 2);
}

TEST(ManagedSettingsWatch, ANewPathReplacesTheTaskAndStopIsFinal) {
  Rig rig;
  rig.Start();
  const fs::path other = rig.home.Write("other/managed-settings.json", kGoverned);
  testsupport::ScopedEnv env("ZOLT_MANAGED_SETTINGS", other.string());
  rig.policy->NotifyEnterprisePolicyChanged();
  rig.notified = 0;
  ASSERT_TRUE(rig.ticker.AwaitEnded(1));
  ASSERT_TRUE(rig.ticker.AwaitWaits(++rig.waits));
  EXPECT_TRUE(rig.policy->WatchRunningForTest());

  // The new task watches the new file.
  WriteFileForTest(other, R"({"computerUseAllowed":true})");
  rig.Step();
  rig.Step();
  EXPECT_EQ(rig.notified, 1);

  rig.policy->StopManagedSettingsWatch();
  ASSERT_TRUE(rig.ticker.AwaitEnded(2));
  EXPECT_FALSE(rig.policy->WatchRunningForTest());
  rig.policy->NotifyEnterprisePolicyChanged();
  rig.policy->StartManagedSettingsWatch();
  EXPECT_FALSE(rig.policy->WatchRunningForTest());
}

TEST(ManagedSettingsWatch, TheRealTickerPollsAtItsPeriod) {
  testsupport::TempHome home;
  const fs::path file = home.Write("managed-settings.json", kGoverned);
  ManagedSettings policy(ManagedSettings::Options{.default_path = file, .watch_period = std::chrono::milliseconds(10)});
  std::mutex mu;
  std::condition_variable changed;
  int notified = 0;
  policy.AddPolicyChangeObserver([&] {
    const std::lock_guard lock(mu);
    ++notified;
    changed.notify_all();
  });
  // The first shape of the path, recorded before the task may read it, so
  // that the rewrite below is a change whenever the task reads it.
  policy.ObserveGovernance();
  policy.StartManagedSettingsWatch();
  ASSERT_TRUE(policy.WatchRunningForTest());
  const auto before = fs::last_write_time(file);
  WriteFileForTest(file, R"({"computerUseAllowed":true})");
  fs::last_write_time(file, before + seconds(1));
  std::unique_lock lock(mu);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return notified > 0; }));
  lock.unlock();
  policy.StopManagedSettingsWatch();
  EXPECT_FALSE(policy.WatchRunningForTest());
}

TEST(PolicyObservers, AThrowingObserverDoesNotStopTheOthersNorTheWatch) {
  safego::testing::PanicRecorder panics;
  Rig rig;
  std::atomic<int> first{0};
  std::atomic<int> third{0};
  rig.policy->AddPolicyChangeObserver([&] { ++first; });
  rig.policy->AddPolicyChangeObserver([] { throw std::runtime_error("observer broke"); });
  rig.policy->AddPolicyChangeObserver([&] { ++third; });
  rig.policy->AddPolicyChangeObserver(nullptr);
  rig.Start();

  rig.Rewrite(R"({"computerUseAllowed":true})");
  rig.Step();
  rig.Step();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(third, 1);
  const auto reports = panics.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value.Text(), "observer broke");

  // The task goes on polling and observing.
  rig.Rewrite(R"({"computerUseAllowed":false})");
  rig.Step();
  rig.Step();
  EXPECT_TRUE(rig.policy->WatchRunningForTest());
  EXPECT_EQ(first, 2);
  EXPECT_EQ(third, 2);
  EXPECT_EQ(panics.Reports().size(), 2u);
}

TEST(PolicyObservers, ShapeChangesAndObservationInvalidateTheCaches) {
  Rig rig;
  ScopeLayer layer = rig.policy->ReadManagedScope();
  EXPECT_FALSE(rig.policy->ManagedScopeShapeChanged(rig.file, layer)) << "first shape";
  EXPECT_FALSE(rig.policy->ManagedScopeShapeChanged(rig.file, layer)) << "same shape";
  layer.values["computerUseAllowed"] = true;
  EXPECT_TRUE(rig.policy->ManagedScopeShapeChanged(rig.file, layer));

  // A change that the cache still hides is seen after ObserveGovernance.
  const fs::path other = rig.home.Write("elsewhere.json", kGoverned);
  EXPECT_EQ(rig.policy->ObserveManagedScope(other), other);
  EXPECT_EQ(rig.notified, 0);
  ASSERT_TRUE(rig.policy->ModuleEnabledCached("im"));
  WriteFileForTest(rig.file, R"({"featureProfile":{"disabled":{"im":true}}})");
  rig.policy->ObserveGovernance();
  EXPECT_EQ(rig.notified, 1);
  EXPECT_FALSE(rig.policy->ModuleEnabledCached("im"));
}

TEST(PolicyObservers, StampsOfTheManagedFile) {
  Rig rig;
  const struct {
    const char* name;
    fs::path path;
    ManagedFileStamp want;
  } cases[] = {
      {"missing", rig.home.root() / "missing.json", {}},
      {"unreadable status", rig.file / "below-a-file", {.exists = true, .size = -1, .mod_nanos = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.policy->StampManagedFile(c.path), c.want);
  }
  const ManagedFileStamp stamp = rig.policy->StampManagedFile(rig.file);
  EXPECT_TRUE(stamp.exists);
  EXPECT_EQ(stamp.size, static_cast<std::int64_t>(std::string(kGoverned).size()));
  EXPECT_GT(stamp.mod_nanos, 0);
}

}  // namespace
}  // namespace zolt::managedsettings
