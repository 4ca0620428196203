#include "backend/modules/egress/store/store.h"

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::egress {
namespace {

TEST(EgressStore, EffectivePolicyLayersTheScopes) {
  struct Case {
    std::string name;
    std::string user;
    std::string project;
    std::string managed;  // "" = no administrator's file.
    bool enabled;
    bool locked;
    std::vector<std::pair<std::string, std::string>> decisions;  // host -> source ("" = refused)
  };
  const std::vector<Case> cases = {
      {"user only", R"({"egressPolicy":{"enabled":true,"allowedDomains":["user.test","*.wild.test"]}})", "", "", true,
       false, {{"user.test", "user"}, {"a.wild.test:443", "user"}, {"zolt.dev", "baseline"},
               {"provider.test", "baseline"}, {"other.test", ""}}},
      {"project switch over user", R"({"egressPolicy":{"enabled":true}})",
       R"({"egressPolicy":{"enabled":false,"allowedDomains":["proj.test"]}})", "", false, false,
       {{"proj.test", "user"}}},
      {"managed node locks out the user's lists",
       R"({"egressPolicy":{"enabled":false,"allowedDomains":["user.test"]}})", "",
       R"({"egressPolicy":{"enabled":true,"allowedDomains":["admin.test"]}})", true, true,
       {{"user.test", ""}, {"admin.test", "managed"}}},
      {"managed node without a switch", R"({"egressPolicy":{"enabled":true}})", "",
       R"({"egressPolicy":{"allowedDomains":[]}})", true, true, {}},
  };
  for (const Case& c : cases) {
    testsupport::TempHome home;
    if (!c.user.empty()) home.Write("settings.json", c.user);
    if (!c.project.empty()) home.Write("settings.local.json", c.project);
    std::filesystem::path managed;
    if (!c.managed.empty()) managed = home.Write("managed/managed-settings.json", c.managed);
    Store store(home.agent_home(), managed, clock::System());
    store.SetUpstreamsProvider([] { return std::vector<std::string>{"provider.test"}; });
    const EffectivePolicy policy = store.Effective();
    EXPECT_EQ(policy.enabled, c.enabled) << c.name;
    EXPECT_EQ(policy.locked, c.locked) << c.name;
    EXPECT_TRUE(policy.issues.empty()) << c.name;
    for (const auto& [host, source] : c.decisions) {
      const Decision d = DecideWith(*policy.rules, nullptr, host);
      EXPECT_EQ(d.allowed, !source.empty()) << c.name << " " << host;
      EXPECT_EQ(d.source, source) << c.name << " " << host;
    }
  }
}

TEST(EgressStore, CachesFifteenSecondsUntilDropped) {
  testsupport::TempHome home;
  clock::FakeClock clock(std::chrono::system_clock::now());
  home.Write("settings.json", R"({"egressPolicy":{"enabled":true,"allowedDomains":["a.test"]}})");
  Store store(home.agent_home(), "", clock);
  const auto allows = [&](std::string_view host) { return DecideWith(*store.Effective().rules, nullptr, host).allowed; };
  EXPECT_TRUE(allows("a.test"));
  home.Write("settings.json", R"({"egressPolicy":{"enabled":true,"allowedDomains":["b.test"]}})");
  clock.Advance(std::chrono::seconds(14));
  EXPECT_TRUE(allows("a.test"));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(allows("b.test"));

  home.Write("settings.json", R"({"egressPolicy":{"enabled":true,"allowedDomains":["c.test"]}})");
  EXPECT_FALSE(allows("c.test"));
  store.Invalidate();
  EXPECT_TRUE(allows("c.test"));
}

TEST(EgressStore, ManagedSwitchAndTrustCheckedOpener) {
  testsupport::TempHome home;
  const auto managed = home.Write("managed.json", R"({"egressPolicy":{"enabled":true}})");
  Store store(home.agent_home(), "", clock::System());
  EXPECT_FALSE(store.ManagedSwitch().governed);
  store.SetManagedPath(managed);
  EXPECT_TRUE(store.ManagedSwitch().governed);
  EXPECT_TRUE(store.ManagedSwitch().enabled);
  EXPECT_TRUE(store.Effective().enabled);
  // A file the opener refuses neither switches nor locks anything.
  store.SetManagedOpener([](const std::filesystem::path&) { return ManagedFileBytes{.bytes = std::nullopt, .missing = false, .refusal = "not owned", .error = ""}; });
  EXPECT_FALSE(store.ManagedSwitch().governed);
  EXPECT_FALSE(store.Effective().enabled);
  EXPECT_FALSE(store.Effective().locked);
  home.Write("settings.json", R"({"egressPolicy":"yes"})");
  store.Invalidate();
  ASSERT_EQ(store.Effective().issues.size(), 1u);
  EXPECT_EQ(store.Effective().issues[0].scope, "user");
}

}  // namespace
}  // namespace zolt::egress
