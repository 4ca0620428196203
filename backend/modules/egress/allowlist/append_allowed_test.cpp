#include <gtest/gtest.h>

#include "backend/modules/egress/allowlist/append_allowed.h"
#include "backend/modules/egress/allowlist/scope_node.h"
#include "testsupport/temp_home.h"

namespace zolt::egress {
namespace {

using testsupport::TempHome;

TEST(AppendAllowedDomain, AppendsTheCanonicalHostOnce) {
  TempHome home;
  const auto path = home.agent_home() / "settings.json";
  ASSERT_TRUE(AppendAllowedDomain(path, "Example.com").has_value());
  EXPECT_EQ(TempHome::Read(path), "{\n  \"egressPolicy\": {\n    \"allowedDomains\": [\n      \"example.com\"\n    ]\n  }\n}\n");
  ASSERT_TRUE(AppendAllowedDomain(path, "EXAMPLE.com.:443").has_value());
  ASSERT_TRUE(AppendAllowedDomain(path, "api.example.com").has_value());
  const ScopeNode node = ReadScopeNode(path);
  EXPECT_TRUE(node.present);
  EXPECT_FALSE(node.enabled_set);
  EXPECT_EQ(node.allowed_domains, (std::vector<std::string>{"example.com", "api.example.com"}));
}

TEST(AppendAllowedDomain, LeavesFilesItCannotUnderstandAlone) {
  const struct {
    const char* content;
    const char* error_start;
  } cases[] = {
      {R"({"egressPolicy":"on"})", "egresspolicy: egressPolicy node in "},
      {R"({"egressPolicy":{"allowedDomains":"x"}})", "egresspolicy: egressPolicy.allowedDomains in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempHome home;
    const auto path = home.Write("settings.json", c.content);
    auto r = AppendAllowedDomain(path, "example.com");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.error_start)) << r.error().Text();
    EXPECT_EQ(TempHome::Read(path), c.content);
  }
  TempHome home;
  auto bad = AppendAllowedDomain(home.agent_home() / "settings.json", "a b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "egresspolicy: \"a b\" does not canonicalize to a grantable host");
}

TEST(ReadScopeNode, Table) {
  const struct {
    const char* name;
    const char* content;
    bool present;
    bool enabled_set;
    std::vector<std::string> domains;
    std::string error;
  } cases[] = {
      {"no node", R"({"theme":"dark"})", false, false, {}, ""},
      {"null node", R"({"egressPolicy":null})", true, false, {}, ""},
      {"names in any case", R"({"egressPolicy":{"Enabled":true,"ALLOWEDDOMAINS":["a.example"]}})", true, true,
       {"a.example"}, ""},
      {"non-string entry", R"({"egressPolicy":{"allowedDomains":[1,"b.example",{}]}})", true, false, {"b.example"},
       "egressPolicy.allowedDomains contains a non-string entry"},
      {"not an object", R"([1])", false, false, {}, "invalid JSON: the settings file is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const ScopeNode node = ReadScopeNode(home.Write("settings.json", c.content));
    EXPECT_EQ(node.present, c.present);
    EXPECT_EQ(node.enabled_set, c.enabled_set);
    EXPECT_EQ(node.allowed_domains, c.domains);
    EXPECT_EQ(node.error, c.error);
  }
  TempHome home;
  EXPECT_FALSE(ReadScopeNode(home.agent_home() / "missing.json").present);
  EXPECT_EQ(ReadScopeNode(home.agent_home()).error, "not a regular file");
}

}  // namespace
}  // namespace zolt::egress
