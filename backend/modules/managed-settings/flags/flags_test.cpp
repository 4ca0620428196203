#include "backend/modules/managed-settings/flags/flags.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::featureflags {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFile = "desktop/feature_flags.json";

// A policy whose lists and module hold the test sets.
class ListPolicy final : public Policy {
 public:
  Lock FlagLock() override {
    const std::lock_guard lock(mu_);
    return LockFromLists(off_, scope_, on_, eligible_);
  }
  std::string ModuleHoldingFlagOff(std::string_view name) override {
    const std::lock_guard lock(mu_);
    return held_.contains(std::string(name)) ? "browser-pane" : "";
  }
  void ForceOff(std::vector<std::string> names, std::string scope) {
    const std::lock_guard lock(mu_);
    off_ = std::move(names);
    scope_ = std::move(scope);
  }
  void ForceOn(std::vector<std::string> names, std::function<bool(std::string_view)> eligible) {
    const std::lock_guard lock(mu_);
    on_ = std::move(names);
    eligible_ = std::move(eligible);
  }
  void Hold(std::string name) {
    const std::lock_guard lock(mu_);
    held_.insert(std::move(name));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> off_, on_;
  std::string scope_;
  std::function<bool(std::string_view)> eligible_ = flaglock::ForcedOnEligible;
  std::set<std::string> held_;
};

struct Rig {
  testsupport::TempHome home;
  fs::path path = home.agent_home() / kFile;
  std::shared_ptr<ListPolicy> policy = std::make_shared<ListPolicy>();
  managedsettings::RecordingAudit audit;
  std::unique_ptr<Flags> flags;

  Rig& Open() {
    flags = std::make_unique<Flags>(std::make_shared<FileStore>(path), policy, std::make_shared<Sink>(), nullptr);
    return *this;
  }
  std::optional<std::string> File() const { return testsupport::TempHome::Read(path); }
};

TEST(FeatureFlags, TableHoldsFiftyThreeUniqueFlagsInOrder) {
  std::set<std::string_view> names;
  for (const FlagRow& row : FlagTable()) names.insert(row.name);
  EXPECT_EQ(FlagTable().size(), 53u);
  EXPECT_EQ(names.size(), 53u);
  EXPECT_EQ(FlagTable().front().name, "larkKnowledgeSources");
  EXPECT_EQ(FlagTable().back().name, "zoltInviteSignInHandOff");
  EXPECT_TRUE(IsFlag("browserPane"));
  EXPECT_FALSE(IsFlag("swarmEnabled"));
}

TEST(FeatureFlags, FreshHomeReadsDefaultsAndWritesNothingUntilSet) {
  Rig rig;
  rig.Open();
  for (const FlagRow& row : FlagTable()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rig.flags->Get(row.name), row.default_on);
  }
  EXPECT_FALSE(fs::exists(rig.path));
  ASSERT_TRUE(rig.flags->Set("marketRecall", true));
  ASSERT_TRUE(rig.flags->Set("browserPane", false));
  EXPECT_EQ(rig.File(), "{\n  \"version\": 5,\n  \"flags\": {\n    \"browserPane\": false,\n    \"marketRecall\": true\n  }\n}");
  struct stat file{}, dir{};
  ASSERT_EQ(::stat(rig.path.c_str(), &file), 0);
  ASSERT_EQ(::stat(rig.path.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // A new service over the same file reads the overrides back.
  rig.Open();
  EXPECT_TRUE(rig.flags->Get("marketRecall"));
  EXPECT_FALSE(rig.flags->Get("browserPane"));
}

TEST(FeatureFlags, MigrationsRewriteOlderFilesToVersionFive) {
  const struct {
    const char* name;
    const char* stored;
    std::optional<std::string> written;  // nullopt: the file stays as stored.
  } cases[] = {
      {"v1 drops false of default-on flags", R"({"version":1,"flags":{"browserPane":false,"marketRecall":true}})",
       "{\n  \"version\": 5,\n  \"flags\": {\n    \"marketRecall\": true\n  }\n}"},
      {"v3 keeps im targets, drops feishu false",
       R"({"version":3,"flags":{"experimentalImTargets":false,"feishuOneClickConnection":false}})",
       "{\n  \"version\": 5,\n  \"flags\": {\n    \"experimentalImTargets\": false\n  }\n}"},
      {"v4 folds swarmEnabled false", R"({"version":4,"flags":{"swarmEnabled":false,"zzUnknown":true}})",
       "{\n  \"version\": 5,\n  \"flags\": {\n    \"experimentalSwarmView\": false,\n    \"zzUnknown\": true\n  }\n}"},
      {"v4 drops swarmEnabled true", R"({"version":4,"flags":{"swarmEnabled":true}})",
       "{\n  \"version\": 5,\n  \"flags\": {}\n}"},
      {"v4 keeps an existing swarm view entry",
       R"({"version":4,"flags":{"swarmEnabled":false,"experimentalSwarmView":true}})",
       "{\n  \"version\": 5,\n  \"flags\": {\n    \"experimentalSwarmView\": true\n  }\n}"},
      {"v5 untouched", R"({"version":5,"flags":{"browserPane":false}})", std::nullopt},
      {"v6 untouched", R"({"version":6,"flags":{"browserPane":false,"swarmEnabled":false}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.home.Write(kFile, c.stored);
    rig.Open();
    EXPECT_EQ(rig.File(), c.written.value_or(c.stored));
  }
}

TEST(FeatureFlags, NewerVersionIsReadButNeverWrittenBack) {
  Rig rig;
  const std::string stored = R"({"version":6,"flags":{"browserPane":false,"futureFlag":true}})";
  rig.home.Write(kFile, stored);
  rig.Open();
  EXPECT_FALSE(rig.flags->Get("browserPane"));  // Taken in.
  Result<void> set = rig.flags->Set("marketRecall", true);
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Text().find("version 6"), std::string::npos) << set.error().Text();
  EXPECT_TRUE(errors::Is(set.error(), fsio::ErrStateFileNewer));
  EXPECT_FALSE(rig.flags->Get("marketRecall"));  // Put back.
  Result<void> reset = rig.flags->ResetToDefaults();
  ASSERT_FALSE(reset);
  EXPECT_FALSE(rig.flags->Get("browserPane"));
  EXPECT_EQ(rig.File(), stored);
  EXPECT_FALSE(fs::exists(rig.path.string() + ".corrupt"));
}

TEST(FeatureFlags, BrokenFilesStartFromDefaults) {
  const struct {
    const char* name;
    std::string content;
    bool quarantined;
  } cases[] = {
      {"not json", "{oops", true},
      {"non-boolean flag", R"({"version":5,"flags":{"browserPane":"no"}})", true},
      {"over the limit", std::string(kFlagFileLimit + 1, ' '), true},
      {"blank", "  \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.home.Write(kFile, c.content);
    rig.Open();
    EXPECT_TRUE(rig.flags->Get("browserPane"));
    EXPECT_EQ(fs::exists(rig.path.string() + ".corrupt"), c.quarantined);
    ASSERT_TRUE(rig.flags->Set("browserPane", false));
    EXPECT_EQ(rig.File(), "{\n  \"version\": 5,\n  \"flags\": {\n    \"browserPane\": false\n  }\n}");
  }
}

TEST(FeatureFlags, AnUnreadableFileStaysInPlaceAndRefusesSavesUntilAReset) {
  Rig rig;
  rig.home.Write(kFile, R"({"version":5,"flags":{"marketRecall":true}})");
  ASSERT_EQ(::chmod(rig.path.c_str(), 0), 0);
  // The unprivileged child must reach the desktop directory and own it.
  for (fs::path dir = rig.path.parent_path().parent_path(); dir != rig.home.root().parent_path();
       dir = dir.parent_path()) {
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0) << dir;
  }
  if (testsupport::RunningAsRoot()) {
    ASSERT_EQ(::chown(rig.path.parent_path().c_str(), testsupport::kUnprivilegedUid, testsupport::kUnprivilegedGid), 0);
  }
  // Codes: 0 as expected; otherwise the first check that failed.
  Result<int> code = testsupport::RunAsUnprivileged([&] {
    Flags flags(std::make_shared<FileStore>(rig.path), nullptr, nullptr, nullptr);
    if (flags.Get("marketRecall")) return 1;  // Starts from the defaults.
    Result<void> refused = flags.Set("bugReport", true);
    if (refused || refused.error().Text().rfind("[feature_flags] atomic write: ", 0) != 0) return 2;
    if (!errors::Is(refused.error(), fsio::ErrStateFileKept)) return 3;
    if (!flags.ResetToDefaults()) return 4;
    if (!flags.Set("bugReport", true)) return 5;
    return 0;
  });
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(rig.File(), "{\n  \"version\": 5,\n  \"flags\": {\n    \"bugReport\": true\n  }\n}");
}

TEST(FeatureFlags, LenientMemberNames) {
  Rig rig;
  rig.home.Write(kFile, R"({"Version":5,"FLAGS":{"marketRecall":true}})");
  rig.Open();
  EXPECT_TRUE(rig.flags->Get("marketRecall"));
}

TEST(FeatureFlags, ForcedOffGivesScopeReasonsAndRefusesSetWithOneAudit) {
  const struct {
    const char* scope;
    const char* reason;
  } cases[] = {{"managed", "managed-disabled"}, {"enterprise", "org-disabled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    Rig rig;
    rig.policy->ForceOff({"computerUse"}, c.scope);
    rig.Open();
    EXPECT_FALSE(rig.flags->Get("computerUse"));
    const Lock lock = rig.policy->FlagLock();
    EXPECT_EQ(rig.flags->DecisionWith("computerUse", lock.OffScope(), lock).reason, c.reason);
    EXPECT_FALSE(rig.flags->All().at("computerUse"));
    Result<void> set = rig.flags->Set("computerUse", true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(),
              "[feature_flags] \"computerUse\" is pinned to false: feature flag is locked by managed policy");
    EXPECT_TRUE(errors::Is(set.error(), ErrFlagLocked));
    const auto events = rig.audit.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "flag_change_refused");
    EXPECT_EQ(events[0].module, "core");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(std::get<std::string>(events[0].fields[1].value), "forcedOffFeatureFlags");
    EXPECT_FALSE(fs::exists(rig.path));
  }
}

TEST(FeatureFlags, AliasForcedOnAndModuleHold) {
  Rig rig;
  rig.policy->ForceOff({"swarmEnabled"}, "managed");
  rig.policy->ForceOn({"marketRecall"}, flaglock::ForcedOnEligible);
  rig.policy->Hold("browserPane");
  rig.Open();
  EXPECT_FALSE(rig.flags->Get("experimentalSwarmView"));
  EXPECT_FALSE(rig.flags->Get("marketRecall"));  // No flag is eligible to be forced on.
  ASSERT_TRUE(rig.flags->Set("marketRecall", true));
  EXPECT_FALSE(rig.flags->Get("browserPane"));
  EXPECT_TRUE(rig.flags->All().at("browserPane"));
  const Lock lock = rig.policy->FlagLock();
  EXPECT_EQ(rig.flags->DecisionWith("browserPane", lock.OffScope(), lock).reason, "module-off");
  ASSERT_TRUE(rig.flags->Set("browserPane", false));  // A hold does not stop Set.

  // With an eligibility that accepts it, a forced-on flag is on and pinned.
  rig.policy->ForceOn({"bugReport"}, [](std::string_view) { return true; });
  EXPECT_TRUE(rig.flags->Get("bugReport"));
  Result<void> set = rig.flags->Set("bugReport", false);
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Text().find("is pinned to true"), std::string::npos);
}

TEST(FeatureFlags, ChangesReachTheHookExactlyOnceAndAreAudited) {
  Rig rig;
  rig.Open();
  std::vector<std::pair<std::string, bool>> seen;
  rig.flags->SetChangeHook([&](std::string_view name, bool value) {
    EXPECT_EQ(rig.flags->Get(name), value);  // The hook may read flags.
    seen.emplace_back(name, value);
  });
  ASSERT_TRUE(rig.flags->Set("marketRecall", true));
  ASSERT_TRUE(rig.flags->Set("marketRecall", true));   // Same value: stored, no notice.
  ASSERT_TRUE(rig.flags->Set("browserPane", true));    // Equal to the default: stored, no notice.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"marketRecall", true}}));
  EXPECT_EQ(rig.File(), "{\n  \"version\": 5,\n  \"flags\": {\n    \"browserPane\": true,\n    \"marketRecall\": true\n  }\n}");
  EXPECT_EQ(rig.audit.Names(), std::vector<std::string>{"flag_changed"});

  Result<void> unknown = rig.flags->Set("noSuchFlag", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "[feature_flags] unknown flag \"noSuchFlag\"");

  seen.clear();
  ASSERT_TRUE(rig.flags->ResetToDefaults());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"marketRecall", false}}));
  EXPECT_EQ(rig.File(), "{\n  \"version\": 5,\n  \"flags\": {}\n}");
  EXPECT_EQ(rig.audit.Names(), std::vector<std::string>{"flag_changed"});  // A reset is not audited.
}

TEST(FeatureFlags, ConcurrentChangesReachTheHookOnceEachInQueueOrder) {
  Rig rig;
  rig.Open();
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  rig.flags->SetChangeHook([&](std::string_view name, bool) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      const std::lock_guard lock(mu);
      seen.emplace_back(name);
    }
    inside.fetch_sub(1);
  });
  const std::vector<std::string> names = {"marketRecall", "bugReport", "autoresearchDaily", "imAgentPresence"};
  std::vector<std::thread> threads;
  for (const std::string& name : names) {
    threads.emplace_back([&, name] { ASSERT_TRUE(rig.flags->Set(name, true)); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  std::multiset<std::string> got(seen.begin(), seen.end());
  EXPECT_EQ(got, std::multiset<std::string>(names.begin(), names.end()));
}

TEST(FeatureFlags, SaveFailureRestoresThePreviousOverride) {
  Rig rig;
  rig.Open();
  ASSERT_TRUE(rig.flags->Set("marketRecall", true));
  // The file's place becomes a directory: the replacement fails.
  fs::remove(rig.path);
  fs::create_directories(rig.path / "x");
  Result<void> set = rig.flags->Set("marketRecall", false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text().rfind("[feature_flags] atomic write: ", 0), 0u) << set.error().Text();
  EXPECT_TRUE(rig.flags->Get("marketRecall"));
}

TEST(FeatureFlags, OverrideDefaultIsNeitherSavedNorNotifiedAndSurvivesReset) {
  Rig rig;
  rig.Open();
  int notices = 0;
  rig.flags->SetChangeHook([&](std::string_view, bool) { ++notices; });
  rig.flags->OverrideDefault("sessionDiagLogs", false);
  rig.flags->OverrideDefault("noSuchFlag", true);
  EXPECT_FALSE(rig.flags->Get("sessionDiagLogs"));
  EXPECT_FALSE(rig.flags->All().contains("noSuchFlag"));
  EXPECT_FALSE(fs::exists(rig.path));
  ASSERT_TRUE(rig.flags->Set("marketRecall", true));
  ASSERT_TRUE(rig.flags->ResetToDefaults());
  EXPECT_FALSE(rig.flags->Get("sessionDiagLogs"));
  EXPECT_EQ(notices, 2);  // marketRecall on, then off.
}

TEST(FeatureFlags, OwnValuesHookSeesEveryChange) {
  Rig rig;
  std::vector<FlagValues> published;
  rig.policy->ForceOff({"marketRecall"}, "managed");
  rig.flags = std::make_unique<Flags>(std::make_shared<FileStore>(rig.path), rig.policy, nullptr,
                                      [&](const FlagValues& values) { published.push_back(values); });
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].size(), 53u);
  ASSERT_TRUE(rig.flags->Set("bugReport", true));
  rig.flags->OverrideDefault("sessionDiagLogs", false);
  rig.flags->PublishOwnValues();
  ASSERT_EQ(published.size(), 4u);
  EXPECT_TRUE(published[1].at("bugReport"));
  EXPECT_FALSE(published[2].at("sessionDiagLogs"));
  EXPECT_FALSE(published[3].at("marketRecall"));  // Own values ignore policy.
}

TEST(FeatureFlags, MemoryStoreAndOpenPolicyByDefault) {
  Flags flags(nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(flags.Set("computerUse", false));
  EXPECT_FALSE(flags.Get("computerUse"));
  ASSERT_TRUE(flags.ResetToDefaults());
  EXPECT_TRUE(flags.Get("computerUse"));
}

}  // namespace
}  // namespace zolt::featureflags
