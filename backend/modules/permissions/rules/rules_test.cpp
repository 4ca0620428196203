#include <gtest/gtest.h>

#include "backend/modules/permissions/rules/rules.h"

namespace zolt::permissions {
namespace {

PermissionRule Rule(std::string id, std::string tool, std::string glob, std::string effect, std::int64_t at = 1) {
  return {std::move(id), std::move(tool), std::move(glob), std::move(effect), "", at};
}

TEST(PathMatches, GlobTable) {
  const struct {
    const char* glob;
    const char* path;
    bool allow_rule;
    bool want;
  } cases[] = {
      {"src/*.txt", "src/a.txt", false, true},
      {"src/*.txt", "src/x/a.txt", false, false},
      {"src/**/*.txt", "src/a.txt", false, true},
      {"src/**/*.txt", "src/x/a.txt", false, true},
      {"src/**", "src/", false, true},
      {"src/**", "src/a/b", false, true},
      {"src/**", "src", false, false},
      {"**/*.txt", "a.txt", false, false},
      {"**/*.txt", "x/a.txt", false, true},
      {"**/*.txt", "/work/a.txt", false, true},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "ab", false, false},
      {"*", "", false, true},
      {"*", "a", false, true},
      {"*", "a/b", false, false},
      {"?", "/", false, false},
      {"a?c", "abc", false, true},
      {"/Work/**", "/work/a", false, false},
      {"/src/*", "", false, false},
      {"**", "", false, true},
      {"", "", false, true},
      {"", "/any/where", true, true},
      // Paths are cleaned before matching: ".." cannot smuggle a path under a rule's root.
      {"/p/proj/**", "/p/proj/../.ssh/k", true, false},
      {"/p/proj/**", "/p/proj/../.ssh/k", false, false},
      {"/p/.ssh/**", "/p/proj/../.ssh/k", false, true},
      {"/p/proj/**", "/p/proj/./a//b", true, true},
      {"**", "proj/../../etc/passwd", true, false},
      {"**", "proj/../../etc/passwd", false, true},
      // A backslash is a file-name character here, not a separator.
      {"/w/**", "/w\\x", false, false},
      {"/w\\x", "/w\\x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.path + (c.allow_rule ? " (allow)" : ""));
    EXPECT_EQ(PathMatches(c.glob, c.path, c.allow_rule), c.want);
  }
}

TEST(Evaluate, DecisionTable) {
  StoreFile store;
  store.user_rules = {Rule("u-allow-read", "Read", "", "allow"), Rule("u-deny-bash", "Bash", "/t/**", "deny"),
                      Rule("u-allow-edit", "Edit", "/t/src/**", "allow"), Rule("u-deny-any", "", "/u/**", "deny")};
  store.workspaces["/t"] = {true, 5, {Rule("p-ask-read", "", "/t/**", "ask")}};
  store.workspaces["/u"] = {false, 0, {Rule("p-allow-read", "Read", "/u/**", "allow")}};
  const std::vector<PermissionRule> managed = {Rule("m-deny-secrets", "", "/t/secrets/**", "deny")};
  const std::vector<PermissionRule> managed_allow = {Rule("m-allow-x", "Bash", "/x/**", "allow")};

  const struct {
    const char* name;
    const std::vector<PermissionRule>* managed;
    const char* source;
    const char* tool;
    const char* path;
    const char* workspace;
    EvalResult want;
  } cases[] = {
      {"managed deny wins over everything", &managed, "file", "Read", "/t/secrets/k", "/t",
       {"deny", "managed", "m-deny-secrets", "managed policy: deny * on /t/secrets/**", "Read", "/t/secrets/k", "/t",
        true}},
      {"managed from registry, untrusted", &managed_allow, "registry", " Bash ", "/x/y", "",
       {"allow", "managed", "m-allow-x", "managed policy (MDM/org registry): allow Bash on /x/**", "Bash", "/x/y", "",
        false}},
      {"trusted: project ask hides user allow", &managed, "file", "Read", "/t/a", "/t/",
       {"ask", "project", "p-ask-read", "ask * on /t/**", "Read", "/t/a", "/t", true}},
      {"trusted: no rule asks", &managed, "file", "Write", "/elsewhere", "/t",
       {"ask", "default", "", "no matching rule; defer to per-request approval", "Write", "/elsewhere", "/t", true}},
      {"untrusted read-only tool asks", &managed, "file", "Read", "/z/a", "/z",
       {"ask", "workspace-trust", "", "untrusted workspace: each request needs explicit approval", "Read", "/z/a",
        "/z", false}},
      {"untrusted write tool denied", &managed, "file", "Edit", "/t/src/a", "",
       {"deny", "workspace-trust", "", "untrusted workspace: write/exec tools are blocked until you trust this folder",
        "Edit", "/t/src/a", "", false}},
      {"star tool is never read-only", &managed, "file", "*", "", "",
       {"deny", "workspace-trust", "", "untrusted workspace: write/exec tools are blocked until you trust this folder",
        "*", "", "", false}},
      {"untrusted explicit deny kept", &managed, "file", "Bash", "/t/x", "/nope",
       {"deny", "user", "u-deny-bash", "explicit deny rule (honored in untrusted workspace)", "Bash", "/t/x", "/nope",
        false}},
      {"untrusted project allow hides user deny", &managed, "file", "Read", "/u/a", "/u",
       {"ask", "workspace-trust", "", "untrusted workspace: each request needs explicit approval", "Read", "/u/a", "/u",
        false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Evaluate(store, *c.managed, c.source, c.tool, c.path, c.workspace), c.want);
  }
}

TEST(Evaluate, TieBreaksWithinOneList) {
  const std::string long_glob = "/" + std::string(999, 'a');  // 1000 literal characters.
  const struct {
    const char* name;
    std::vector<PermissionRule> rules;
    std::string path;
    const char* want;
  } cases[] = {
      {"named tool beats 999-char glob",
       {Rule("tool", "Bash", "", "allow"), Rule("glob", "", long_glob.substr(0, 999), "deny")},
       long_glob.substr(0, 999), "tool"},
      {"at 1000 the effect rank decides", {Rule("tool", "Bash", "", "allow"), Rule("glob", "", long_glob, "deny")},
       long_glob, "glob"},
      {"deny before allow", {Rule("a", "Bash", "/x", "allow"), Rule("d", "Bash", "/x", "deny")}, "/x", "d"},
      {"newer allow wins", {Rule("old", "Bash", "/x", "allow", 1), Rule("new", "Bash", "/x", "allow", 2)}, "/x", "new"},
      {"larger id on equal times", {Rule("r2", "Bash", "/x", "allow"), Rule("r1", "Bash", "/x", "allow")}, "/x", "r2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFile store;
    store.user_rules = c.rules;
    store.workspaces["/w"] = {true, 1, {}};
    EXPECT_EQ(Evaluate(store, {}, "file", "Bash", c.path, "/w").rule_id, c.want);
  }
}

TEST(MakeRule, ChecksAndNormalizes) {
  auto rule = MakeRule(" Bash ", " /w/** ", " Deny ", " note ");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->effect, "deny");
  EXPECT_EQ(rule->tool, "Bash");
  EXPECT_EQ(rule->path_glob, "/w/**");
  EXPECT_EQ(rule->note, "note");
  EXPECT_EQ(rule->id.size(), 17u);
  EXPECT_EQ(rule->id[0], 'r');
  EXPECT_NE(MakeRule("Bash", "", "allow", "")->id, rule->id);

  const struct {
    std::string tool, glob, effect, note, error;
  } failures[] = {
      {"Bash", "", "block", "", "[permissions] invalid effect \"block\" (want allow|deny|ask)"},
      {" ", " ", "allow", "", "[permissions] rule must constrain a tool or a path"},
      {std::string(129, 't'), "", "allow", "", "[permissions] tool exceeds 128 byte limit"},
      {"", std::string(4097, 'g'), "allow", "", "[permissions] path glob exceeds 4096 byte limit"},
      {"Bash", "", "allow", std::string(201, 'n'), "[permissions] note exceeds 200 chars"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error);
    auto made = MakeRule(c.tool, c.glob, c.effect, c.note);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.error);
  }
  // 200 characters of two bytes each are within the limit.
  std::string note;
  for (int i = 0; i < 200; ++i) note += "é";
  EXPECT_TRUE(MakeRule("Bash", "", "allow", note).has_value());
}

TEST(SanitizeRules, DropsInvalidFillsIdsAndCaps) {
  std::vector<PermissionRule> rules = {Rule("", "Bash", "", "ALLOW"), Rule(" keep ", "Read", "", "ask"),
                                       Rule("bad", "Bash", "", "maybe"), Rule("empty", " ", "", "deny")};
  for (int i = 0; i < 600; ++i) rules.push_back(Rule(fmt::format("x{}", i), "Bash", "", "allow"));
  const auto out = SanitizeRules(rules);
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(out[0].effect, "allow");
  EXPECT_EQ(out[0].id.size(), 17u);
  EXPECT_EQ(out[1].id, " keep ");
  EXPECT_EQ(out[2].id, "x0");
  EXPECT_EQ(out[511].id, "x509");
  EXPECT_TRUE(SanitizeRules({Rule("bad", "", "", "allow")}).empty());
}

TEST(SanitizeWorkspaces, MergesKeysThatNormalizeAlike) {
  std::map<std::string, WorkspacePolicyFile> in;
  in["/w"] = {false, 0, {Rule("a", "Bash", "", "allow")}};
  in["/w/./"] = {true, 9, {Rule("b", "Bash", "", "deny")}};
  in["/empty"] = {false, 0, {}};
  in["  "] = {true, 1, {}};
  const auto out = SanitizeWorkspaces(in);
  ASSERT_EQ(out.size(), 1u);
  const WorkspacePolicyFile& w = out.at("/w");
  EXPECT_TRUE(w.trusted);
  EXPECT_EQ(w.trusted_at, 9);
  ASSERT_EQ(w.rules.size(), 2u);
  EXPECT_EQ(w.rules[0].id, "a");  // "/w" sorts before "/w/./".
}

TEST(NormalizeWorkspace, PosixAndCaseSensitive) {
  EXPECT_EQ(NormalizeWorkspace(" /a//b/./c/../d/ "), "/a/b/d");
  EXPECT_EQ(NormalizeWorkspace("/"), "/");
  EXPECT_EQ(NormalizeWorkspace("/Work"), "/Work");
  EXPECT_EQ(NormalizeWorkspace("  "), "");
  EXPECT_EQ(NormalizeWorkspaceForWrite(" ").error().Text(), "[permissions] missing workspace path");
  EXPECT_EQ(NormalizeWorkspaceForWrite("/" + std::string(4096, 'a')).error().Text(),
            "[permissions] workspace path exceeds 4096 byte limit");
}

TEST(DescribeRule, FixedForms) {
  EXPECT_EQ(DescribeRule(Rule("x", "Bash", "/work/**", "deny")), "deny Bash on /work/**");
  EXPECT_EQ(DescribeRule(Rule("x", "Read", "", "allow")), "allow Read (any path)");
  EXPECT_EQ(DescribeRule(Rule("x", "", "/a", "ask")), "ask * on /a");
}

}  // namespace
}  // namespace zolt::permissions
