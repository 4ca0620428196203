#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;

std::string FieldText(const auditport::Event& e, const std::string& key) {
  for (const auto& f : e.fields) {
    if (f.key != key) continue;
    if (const auto* text = std::get_if<std::string>(&f.value)) return *text;
    if (const auto* n = std::get_if<std::int64_t>(&f.value)) return std::to_string(*n);
    if (const auto* b = std::get_if<bool>(&f.value)) return *b ? "true" : "false";
  }
  return "<missing>";
}

TEST(EnterpriseLayer, AuditsEachChangeOfContentOnceAndRetriesUnconfirmed) {
  testsupport::TempHome home;
  ManagedSettings policy({.default_path = home.root() / "none.json"});
  RecordingAudit audit(/*confirm=*/true);
  const Json enforced = Json::parse(R"({"b":1,"a":2})");
  const Json defaults = Json::parse(R"({"d":"x"})");

  const struct {
    const char* name;
    std::function<void()> act;
    bool confirm;
    std::vector<std::string> events;  // New events, in order.
  } steps[] = {
      {"first publication", [&] { policy.PublishEnterprisePolicy(enforced, defaults, 1); }, true, {"policy_applied"}},
      {"same content", [&] { policy.PublishEnterprisePolicy(enforced, defaults, 1); }, true, {}},
      {"new generation", [&] { policy.PublishEnterprisePolicy(enforced, defaults, 2); }, true, {"policy_applied"}},
      {"new defaults", [&] { policy.PublishEnterprisePolicy(enforced, Json::object(), 2); }, true, {"policy_applied"}},
      {"unconfirmed", [&] { policy.PublishEnterprisePolicy(enforced, defaults, 3); }, false, {"policy_applied"}},
      {"retried while unconfirmed", [&] { policy.PublishEnterprisePolicy(enforced, defaults, 3); }, false,
       {"policy_applied"}},
      {"retry confirmed", [&] { policy.PublishEnterprisePolicy(enforced, defaults, 3); }, true, {"policy_applied"}},
      {"then silent", [&] { policy.PublishEnterprisePolicy(enforced, defaults, 3); }, true, {}},
      {"clear", [&] { policy.ClearEnterprisePolicy(); }, true, {"policy_cleared"}},
      {"clear again", [&] { policy.ClearEnterprisePolicy(); }, true, {}},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    audit.SetConfirm(step.confirm);
    step.act();
    const auto names = audit.Names();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(seen), names.end()), step.events);
    seen = names.size();
  }
  const auto first = audit.Events().front();
  EXPECT_EQ(first.module, "core");
  EXPECT_EQ(FieldText(first, "generation"), "1");
  EXPECT_EQ(FieldText(first, "keys"), R"(["a","b"])");
  EXPECT_EQ(FieldText(first, "keys_truncated"), "false");
  EXPECT_TRUE(audit.Events().back().fields.empty());
}

TEST(EnterpriseLayer, GenerationRevisionAndKeyList) {
  testsupport::TempHome home;
  ManagedSettings policy({.default_path = home.root() / "none.json"});
  RecordingAudit audit;
  EXPECT_EQ(policy.EnterprisePolicyGeneration(), -1);
  const std::uint64_t r0 = policy.EnterprisePolicyRevision();
  policy.ClearEnterprisePolicy();
  EXPECT_EQ(policy.EnterprisePolicyRevision(), r0 + 1);
  EXPECT_TRUE(audit.Events().empty());

  Json many = Json::object();
  for (int i = 0; i < 70; ++i) many[fmt::format("k{:02}", i)] = i;
  policy.PublishEnterprisePolicy(many, std::nullopt, 0);
  EXPECT_EQ(policy.EnterprisePolicyGeneration(), 0);
  ASSERT_EQ(audit.Events().size(), 1u);
  const Json keys = Json::parse(FieldText(audit.Events()[0], "keys"));
  ASSERT_EQ(keys.size(), 64u);
  EXPECT_EQ(keys.front(), "k00");
  EXPECT_EQ(keys.back(), "k63");
  EXPECT_EQ(FieldText(audit.Events()[0], "keys_truncated"), "true");
  policy.ClearEnterprisePolicy();
  EXPECT_EQ(policy.EnterprisePolicyGeneration(), -1);
  EXPECT_FALSE(policy.EnterprisePolicySnapshotValues().applied);
}

TEST(EnterpriseLayer, StatusProviderAndSnapshot) {
  testsupport::TempHome home;
  ManagedSettings policy({.default_path = home.root() / "none.json"});
  EXPECT_FALSE(policy.EnterpriseSessionHeld());
  EXPECT_FALSE(policy.EnterpriseSnapshotForReport().has_value());
  policy.SetEnterprisePolicyStatusProvider([] {
    return EnterprisePolicyStatus{.session = true, .state = "current", .generation = 5,
                                  .confirmed_at = clock::WallTime(std::chrono::milliseconds(1234)),
                                  .confirm_timeout = std::chrono::milliseconds(7200000), .contact_error = "",
                                  .invalid_reason = ""};
  });
  policy.SetEnterprisePolicyStatusProvider([] { return EnterprisePolicyStatus{}; });  // Ignored.
  policy.PublishEnterprisePolicy(Json::parse(R"({"z":1,"a":1})"), Json::parse(R"({"d":1})"), 5);
  const auto snapshot = policy.EnterpriseSnapshotForReport();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->state, "current");
  EXPECT_EQ(snapshot->held_keys, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(snapshot->default_keys, std::vector<std::string>{"d"});
  EXPECT_EQ(snapshot->confirmed_at_ms, 1234);
  EXPECT_EQ(snapshot->confirm_timeout_ms, 7200000);
}

TEST(EnterpriseLayer, ManagedEnterpriseSettingsAndUserConnectionScope) {
  testsupport::TempHome home;
  const fs::path file = home.Write("managed-settings.json", "{}");
  ManagedSettings policy({.default_path = file});
  auto write = [&](const std::string& content) {
    WriteFileForTest(file, content);
    policy.InvalidateCaches();
  };
  EXPECT_EQ(policy.EnterprisePolicySyncConfig().poll_interval.count(), 300);
  EXPECT_EQ(policy.PolicyWaitSeconds(), 50);
  EXPECT_FALSE(policy.PolicyLongPollEnabled());

  policy.SetUserConnectionEnterpriseScope(" https://user ");
  policy.SetUserConnectionEnterpriseScope("https://user");
  EXPECT_EQ(policy.UserConnectionScopeGeneration(), 1u);
  EXPECT_TRUE(policy.EnterpriseScopeFromUserConnection());
  EXPECT_TRUE(policy.PolicyLongPollEnabled());
  EXPECT_EQ(policy.EnterpriseScopeDiscoveryURL(), "https://user");

  write(R"({"enterprise":{"discovery_url":" https://corp ","policy_poll_interval_seconds":45.5,
            "policy_confirm_timeout_seconds":1e9,"policy_wait_seconds":4000}})");
  EXPECT_EQ(policy.ManagedEnterpriseDiscoveryURL(), "https://corp");
  EXPECT_EQ(policy.EnterpriseScopeDiscoveryURL(), "https://corp");
  EXPECT_FALSE(policy.EnterpriseScopeFromUserConnection());
  EXPECT_TRUE(policy.EnterpriseScopeExpected());
  EXPECT_EQ(policy.EnterprisePolicySyncConfig().poll_interval.count(), 45.5);
  EXPECT_EQ(policy.EnterprisePolicySyncConfig().confirm_timeout.count(), 604800);
  EXPECT_EQ(policy.PolicyWaitSeconds(), 3600);

  const struct {
    Json poll;
    double seconds;
  } polls[] = {{5, 30}, {0, 300}, {-1, 300}, {86400, 3600}, {"60", 300}};
  for (const auto& p : polls) {
    SCOPED_TRACE(p.poll.dump());
    const Json enterprise = {{"policy_poll_interval_seconds", p.poll}, {"policy_wait_seconds", 0}};
    EXPECT_EQ(SyncConfig(&enterprise).poll_interval.count(), p.seconds);
  }
  write(R"({"enterprise":{"policy_wait_seconds":0,"policy_long_poll_enabled":false}})");
  EXPECT_EQ(policy.PolicyWaitSeconds(), 10);
  EXPECT_FALSE(policy.PolicyLongPollEnabled());
}

}  // namespace
}  // namespace zolt::managedsettings
