#include "backend/modules/cli-install/impl/environment.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::cliinstall::impl {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

TEST(Environment, Expansion) {
  testsupport::TempHome home;
  const fs::path agent = home.agent_home();
  const std::string data = (agent / "packages" / "data" / "tool").string();
  const struct {
    const char* name;
    Env env;
    std::string error;  // Empty: success with `want`.
    Env want;
  } cases[] = {
      {"no block", {}, "", {}},
      {"plain values", {{"A", "1"}, {"B", ""}}, "", {{"A", "1"}, {"B", ""}}},
      {"the data home", {{"APPDATA", "{package_home}/AppData/Roaming"}}, "", {{"APPDATA", data + "/AppData/Roaming"}}},
      {"twice in one value", {{"P", "{package_home}:{package_home}"}}, "", {{"P", data + ":" + data}}},
      {"another placeholder", {{"X", "{agent_home}"}}, "profile_env_placeholder_unknown", {}},
      {"a brace left over", {{"X", "{package_home}}"}}, "profile_env_placeholder_unknown", {}},
      {"a key with =", {{"A=B", "1"}}, "profile_env_invalid", {}},
      {"an empty key", {{"", "1"}}, "profile_env_invalid", {}},
      {"a key with NUL", {{std::string("A\0B", 3), "1"}}, "profile_env_invalid", {}},
      {"a value with NUL", {{"A", std::string("1\0", 2)}}, "profile_env_invalid", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Env> expanded = ExpandEnvironment(agent, "tool", false, c.env);
    if (!c.error.empty()) {
      ASSERT_FALSE(expanded.has_value());
      EXPECT_EQ(expanded.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(expanded.has_value()) << expanded.error().Text();
    EXPECT_EQ(*expanded, c.want);
  }
  EXPECT_FALSE(fs::exists(agent / "packages")) << "nothing is created without the flag";
}

TEST(Environment, TheDataHomeIsCreatedOwnerOnlyWhenNamed) {
  testsupport::TempHome home;
  const fs::path agent = home.agent_home() / "fresh";
  ASSERT_TRUE(ExpandEnvironment(agent, "tool", true, {{"A", "1"}}).has_value());
  EXPECT_FALSE(fs::exists(agent / "packages")) << "a block without the placeholder needs no data home";

  ASSERT_TRUE(ExpandEnvironment(agent, "tool", true, {{"HOME", "{package_home}"}}).has_value());
  for (const fs::path& dir : {agent / "packages", agent / "packages" / "data", PackageDataHome(agent, "tool")}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
  }

  home.Write("blocked/packages/data", "a file where a directory belongs");
  Result<Env> blocked = ExpandEnvironment(home.agent_home() / "blocked", "tool", true, {{"H", "{package_home}"}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Text().starts_with("package_data_home: ")) << blocked.error().Text();
}

TEST(Environment, ChildEnvironmentDropsSecretsAndReplacesProfileNames) {
  const std::vector<std::string> base = {
      "PATH=/usr/bin",      "Authorization=x",   "ssh_auth_sock=/s",  "MY_PASSWORD=p",   "GITHUB_TOKEN=t",
      "OPENAI_API_KEY=k",   "aws_access_key=a",  "X_PRIVATE_KEY=p",   "DB_CREDENTIALS=c", "APP_SECRET=s",
      "SOMEAPIKEY=k",       "no-equals-entry",   "home=/old",         "KEEP=1",
  };
  const std::vector<std::string> out = ChildEnvironmentFrom(base, {{"HOME", "/new"}, {"A", "1"}});
  for (std::string_view gone : {"Authorization=x", "ssh_auth_sock=/s", "MY_PASSWORD=p", "GITHUB_TOKEN=t",
                                   "OPENAI_API_KEY=k", "aws_access_key=a", "X_PRIVATE_KEY=p", "DB_CREDENTIALS=c",
                                   "APP_SECRET=s", "SOMEAPIKEY=k", "home=/old"}) {
    EXPECT_EQ(std::count(out.begin(), out.end(), gone), 0) << gone;
  }
  for (std::string_view kept : {"PATH=/usr/bin", "no-equals-entry", "KEEP=1"}) {
    EXPECT_EQ(std::count(out.begin(), out.end(), kept), 1) << kept;
  }
  const auto a = std::find(out.begin(), out.end(), "A=1");
  const auto h = std::find(out.begin(), out.end(), "HOME=/new");
  ASSERT_NE(a, out.end());
  ASSERT_NE(h, out.end());
  EXPECT_LT(a, h) << "profile variables follow in key order";

  const std::vector<std::string> plain = ChildEnvironmentFrom({"home=/old", "PATH=/usr/bin"}, {});
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "home=/old"), 1) << "no profile variables: nothing replaced";
}

}  // namespace
}  // namespace zolt::cliinstall::impl
