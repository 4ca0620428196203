#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/modules/permissions/api/permission_policy_api.h"
#include "backend/primitives/auditport/auditport.h"
#include "testsupport/temp_home.h"

namespace zolt::permissions {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// The real file store with a switch that makes the next writes fail.
class FailableStore final : public Store {
 public:
  bool fail_writes = false;
  Result<void> AtomicWrite(const fs::path& path, std::string_view bytes) override {
    if (fail_writes) return Fail("disk full");
    return real_.AtomicWrite(path, bytes);
  }
  Result<void> EnsureDir(const fs::path& dir) override { return real_.EnsureDir(dir); }
  Result<void> Quarantine(const fs::path& path) override { return real_.Quarantine(path); }
  Result<std::string> ReadBoundedFile(const fs::path& path, std::int64_t limit, std::string_view label) override {
    return real_.ReadBoundedFile(path, limit, label);
  }
  Result<ManagedFileRead> ReadManagedFile(const fs::path& path, std::int64_t limit, std::string_view label) override {
    return real_.ReadManagedFile(path, limit, label);
  }

 private:
  FileStore real_;
};

class AuditCapture {
 public:
  AuditCapture() {
    auditport::SetEmitter([this](const auditport::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  ~AuditCapture() { auditport::SetEmitter({}); }
  std::vector<auditport::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<auditport::Event> events_;
};

Result<void> Dropped(const Result<PermissionRule>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

fs::path StorePath(const TempHome& home) { return home.agent_home() / "desktop" / "permissions.json"; }

TEST(PermissionPolicyAPI, FirstChangeCreatesTheFileAndAFailedWriteRestoresThePreviousRules) {
  TempHome home;
  auto store = std::make_shared<FailableStore>();
  AuditCapture audit;
  PermissionPolicyAPI api(home.agent_home(), {.store = store, .managed_value = {}});
  EXPECT_FALSE(fs::exists(StorePath(home)));

  auto rule = api.AddUserRule("Bash", "/w/**", "deny", "");
  ASSERT_TRUE(rule.has_value()) << rule.error().Text();
  ASSERT_TRUE(api.SetWorkspaceTrust("/w", true).has_value());
  const std::optional<std::string> written = TempHome::Read(StorePath(home));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(nlohmann::json::parse(*written)["version"], 1);
  EXPECT_EQ((fs::status(StorePath(home)).permissions() & fs::perms::all), fs::perms(0600));

  store->fail_writes = true;
  const struct {
    const char* name;
    std::function<Result<void>()> change;
  } changes[] = {
      {"add user rule", [&] { return Dropped(api.AddUserRule("Read", "", "allow", "")); }},
      {"add project rule", [&] { return Dropped(api.AddProjectRule("/p", "Read", "", "allow", "")); }},
      {"remove user rule", [&] { return api.RemoveUserRule(rule->id); }},
      {"untrust", [&] { return api.SetWorkspaceTrust("/w", false); }},
      {"forget", [&] { return api.ForgetWorkspace("/w"); }},
      {"reset", [&] { return api.ResetAll(); }},
  };
  const PolicySnapshot before = api.Snapshot();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto changed = c.change();
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().Text(), "[permissions] write: disk full");
    const PolicySnapshot after = api.Snapshot();
    EXPECT_EQ(after.user_rules, before.user_rules);
    EXPECT_EQ(after.workspaces, before.workspaces);
  }
  EXPECT_EQ(TempHome::Read(StorePath(home)), written);
  // Only the successful add and trust change were audited.
  const auto events = audit.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "permission_rule_added");
  EXPECT_EQ(events[1].name, "workspace_trust_changed");
}

TEST(PermissionPolicyAPI, ReloadsWhatItWroteAndAuditsOnlyRealTrustChanges) {
  TempHome home;
  AuditCapture audit;
  {
    PermissionPolicyAPI api(home.agent_home(), {});
    ASSERT_TRUE(api.AddProjectRule("/p/", "Edit", "/p/**", "allow", "mine").has_value());
    ASSERT_TRUE(api.SetWorkspaceTrust("/p", true).has_value());
    ASSERT_TRUE(api.SetWorkspaceTrust("/p", true).has_value());  // Renewed, not a change.
    ASSERT_TRUE(api.SetWorkspaceTrust("/q", true).has_value());
    ASSERT_TRUE(api.SetWorkspaceTrust("/q", false).has_value());  // No rules left: the entry goes.
  }
  PermissionPolicyAPI reloaded(home.agent_home(), {});
  const PolicySnapshot snap = reloaded.Snapshot();
  ASSERT_EQ(snap.workspaces.size(), 1u);
  EXPECT_EQ(snap.workspaces[0].path, "/p");
  EXPECT_TRUE(snap.workspaces[0].trusted);
  EXPECT_EQ(reloaded.Evaluate("Edit", "/p/x", "/p").effect, "allow");
  const std::vector<auditport::Event> events = audit.Events();
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"permission_rule_added", "workspace_trust_changed",
                                             "workspace_trust_changed", "workspace_trust_changed"}));
  const auditport::Event& added = events[0];
  ASSERT_EQ(added.fields.size(), 5u);
  EXPECT_EQ(added.fields[4].key, "workspace_hash");
  EXPECT_TRUE(added.fields[4].hash);
}

TEST(PermissionPolicyAPI, LoadTable) {
  const struct {
    const char* name;
    std::string content;
    bool quarantined;
    std::size_t user_rules;
    bool writes;
  } cases[] = {
      {"not JSON", "{nope", true, 0, true},
      {"wrong shape", R"({"user_rules": 5})", true, 0, true},
      {"lenient names", R"({"Version":1,"USER_RULES":[{"ID":"r1","Tool":"Bash","Effect":"Deny"}],"x":1})", false, 1,
       true},
      // A newer file is read but never overwritten: this program would drop what it does not know.
      {"newer version", R"({"version":7,"user_rules":[{"id":"r1","tool":"Bash","effect":"deny"}],"future":{}})",
       false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path path = home.Write("desktop/permissions.json", c.content);
    PermissionPolicyAPI api(home.agent_home(), {});
    EXPECT_EQ(fs::exists(path.string() + ".corrupt"), c.quarantined);
    EXPECT_EQ(api.Snapshot().user_rules.size(), c.user_rules);
    auto changed = api.AddUserRule("Read", "", "allow", "");
    EXPECT_EQ(changed.has_value(), c.writes);
    if (!c.writes) {
      EXPECT_EQ(changed.error().Text(),
                "[permissions] permissions.json has version 7, newer than this program understands; refusing to "
                "overwrite it");
      EXPECT_EQ(TempHome::Read(path), c.content);
    }
  }
}

TEST(PermissionPolicyAPI, TheUserRuleCapIsEnforced) {
  TempHome home;
  nlohmann::json rules = nlohmann::json::array();
  for (int i = 0; i < 512; ++i) rules.push_back({{"id", fmt::format("r{}", i)}, {"tool", "Bash"}, {"effect", "ask"}});
  home.Write("desktop/permissions.json", nlohmann::json{{"version", 1}, {"user_rules", rules}}.dump());
  PermissionPolicyAPI api(home.agent_home(), {});
  auto refused = api.AddUserRule("Read", "", "allow", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "[permissions] user rules exceed 512 rule limit");
}

TEST(PermissionPolicyAPI, ManagedRulesFromTheAgentHomeCannotGrantButStillDeny) {
  TempHome home;
  home.Write("desktop/managed_permissions.json",
             R"({"rules":[{"id":"m-all","tool":"*","path_glob":"**","effect":"allow"},
                           {"id":"m-deny","tool":"Bash","path_glob":"/etc/**","effect":"deny"}]})");
  PermissionPolicyAPI api(home.agent_home(), {});
  const EvalResult grant = api.Evaluate("Edit", "/home/u/.ssh/id", "");
  EXPECT_EQ(grant.scope, "workspace-trust");
  EXPECT_EQ(grant.effect, "deny");
  const EvalResult deny = api.Evaluate("Bash", "/etc/passwd", "");
  EXPECT_EQ(deny.scope, "managed");
  EXPECT_EQ(deny.rule_id, "m-deny");
  EXPECT_EQ(deny.reason, "managed policy: deny Bash on /etc/**");
  const PolicySnapshot snap = api.Snapshot();
  EXPECT_TRUE(snap.managed_loaded);
  ASSERT_EQ(snap.managed_rules.size(), 1u);
  EXPECT_EQ(snap.managed_rules[0].id, "m-deny");
}

TEST(PermissionPolicyAPI, ThePolicyValueWinsOverTheManagedFile) {
  TempHome home;
  const fs::path managed = home.Write("desktop/managed_permissions.json", "not json");
  std::optional<std::string> value = R"({"rules":[{"id":"v","tool":"Bash","effect":"allow"}]})";
  PermissionPolicyAPI api(home.agent_home(), {.store = nullptr, .managed_value = [&] { return value; }});
  const EvalResult r = api.Evaluate("Bash", "", "");
  EXPECT_EQ(r.scope, "managed");
  EXPECT_EQ(r.reason, "managed policy (MDM/org registry): allow Bash (any path)");

  value = R"({"other":1})";  // Not usable: the (broken) file is read instead.
  const PolicySnapshot snap = api.Snapshot();
  EXPECT_TRUE(snap.managed_loaded);
  EXPECT_TRUE(snap.managed_rules.empty());
  EXPECT_EQ(TempHome::Read(managed), "not json");

  value = R"({"rules":[]})";  // Usable, and empty.
  EXPECT_TRUE(api.Snapshot().managed_loaded);
  EXPECT_EQ(api.Evaluate("Bash", "", "").scope, "workspace-trust");
}

TEST(PermissionPolicyAPI, WriteToolsAreMatchedWhereSymlinksLead) {
  TempHome home;
  const fs::path proj = home.root() / "proj";
  const fs::path secret = home.root() / "secret";
  fs::create_directories(proj);
  fs::create_directories(secret);
  fs::create_directory_symlink(secret, proj / "link");
  PermissionPolicyAPI api(home.agent_home(), {});
  ASSERT_TRUE(api.AddProjectRule(proj.string(), "", (proj / "**").string(), "allow", "").has_value());
  ASSERT_TRUE(api.SetWorkspaceTrust(proj.string(), true).has_value());
  const std::string through_link = (proj / "link" / "key").string();
  EXPECT_EQ(api.Evaluate("Edit", (proj / "a.txt").string(), proj.string()).effect, "allow");
  const EvalResult escaped = api.Evaluate("Edit", through_link, proj.string());
  EXPECT_EQ(escaped.scope, "default");
  EXPECT_EQ(escaped.path, through_link);
  EXPECT_EQ(api.Evaluate("Edit", (proj / ".." / "secret" / "k").string(), proj.string()).scope, "default");
}

TEST(PermissionPolicyAPI, NativeEvaluatorAnswersTheHostsDecision) {
  TempHome home;
  auto api = NewPermissionPolicyAPI(home.agent_home());
  ASSERT_TRUE(api->AddUserRule("Bash", "", "deny", "").has_value());
  nativehost::Evaluator evaluate = NativeEvaluator(api);
  nativehost::Scope scope;
  scope.workspace = "/w";
  nativehost::Check check;
  check.target.tool = "Bash";
  const nativehost::Decision d = evaluate(ctx::Context::Background(), scope, check);
  EXPECT_EQ(d.effect, "deny");
  EXPECT_EQ(d.source, "user");
  EXPECT_EQ(d.key, api->Snapshot().user_rules[0].id);
  EXPECT_EQ(d.reason, "explicit deny rule (honored in untrusted workspace)");
  EXPECT_TRUE(d.decision_id.empty());
}

}  // namespace
}  // namespace zolt::permissions
