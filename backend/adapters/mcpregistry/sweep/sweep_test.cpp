#include "backend/adapters/mcpregistry/sweep/sweep.h"

#include <gtest/gtest.h>

#include "backend/adapters/mcpregistry/testing/engine.h"

namespace zolt::mcpregistry {
namespace {

using nlohmann::json;

const ctx::Context kCtx = ctx::Context::Background();

enum class Scope { kNone, kAdmin, kAdminApplied, kUser };

ScopeFacts Facts(Scope scope) {
  return {.enterprise_active = [scope] { return scope != Scope::kNone; },
          .from_user_connection = [scope] { return scope == Scope::kUser; },
          .user_connection_generation = [] { return std::uint64_t{1}; },
          .policy_applied = [scope] { return scope == Scope::kAdminApplied; }};
}

TEST(PolicySweep, MakesEveryMarkAgreeWithPolicyAndScope) {
  const json stdio = {{"command", "/bin/s"}};
  const json http = {{"url", "http://127.0.0.1:1/mcp/x"}};
  const json minted_browser = {{"transport", "streamable-http"}, {"url", "http://127.0.0.1:1/mcp/zolt-browser/t"}};
  struct Case {
    const char* what;
    Scope scope;
    std::string name;
    json config;
    json want;  // Null: not written.
  } cases[] = {
      {"user mark on a blocked entry stays", Scope::kNone, "blocked",
       {{"command", "/bin/s"}, {"disabled", true}, {"disabledSource", "user"}}, nullptr},
      {"blocked entry gets the policy mark", Scope::kNone, "blocked", stdio,
       {{"command", "/bin/s"}, {"disabled", true}, {"disabledSource", "policy"}}},
      {"a policy mark without the block is lifted", Scope::kNone, "free",
       {{"command", "/bin/s"}, {"disabled", true}, {"disabledSource", "policy"}}, stdio},
      {"a mark without a source is lifted", Scope::kNone, "free", {{"command", "/bin/s"}, {"disabled", true}}, stdio},
      {"admin scope, no policy yet: the policy mark stays", Scope::kAdmin, "free-http",
       {{"url", "http://127.0.0.1:1/mcp/x"}, {"disabled", true}, {"disabledSource", "policy"}}, nullptr},
      {"admin scope disables stdio", Scope::kAdmin, "free", stdio,
       {{"command", "/bin/s"}, {"disabled", true}, {"disabledSource", "policy"}}},
      {"admin scope keeps the user's source", Scope::kAdmin, "free", {{"command", "/bin/s"}, {"disabledSource", "user"}},
       {{"command", "/bin/s"}, {"disabledSource", "user"}, {"disabled", true}}},
      {"admin scope leaves the user's http entry", Scope::kAdmin, "free", http, nullptr},
      {"admin scope with a policy applied holds its stdio mark", Scope::kAdminApplied, "free",
       {{"command", "/bin/s"}, {"disabled", true}, {"disabledSource", "policy"}}, nullptr},
      {"admin scope with a policy applied lifts an http policy mark", Scope::kAdminApplied, "free",
       {{"url", "http://127.0.0.1:1/mcp/x"}, {"disabled", true}, {"disabledSource", "policy"}}, http},
      {"user scope marks a minted built-in", Scope::kUser, "zolt-browser", minted_browser,
       {{"transport", "streamable-http"}, {"url", "http://127.0.0.1:1/mcp/zolt-browser/t"}, {"disabled", true},
        {"disabledSource", "policy"}}},
      {"user scope: disabled false falls through", Scope::kUser, "zolt-browser",
       {{"transport", "streamable-http"}, {"url", "http://127.0.0.1:1/mcp/zolt-browser/t"}, {"disabled", false}},
       nullptr},
  };
  for (const Case& c : cases) {
    testing::Engine engine;
    Registry registry({.target = engine.source(), .blocked = [](std::string_view n) { return n == "blocked"; }});
    PolicySweep sweep(registry, Facts(c.scope), [](std::string_view name, const json& config) {
      return name == "zolt-browser" && config.value("url", "").find("/mcp/zolt-browser/") != std::string::npos;
    });
    engine.Put(c.name, c.config);
    const int writes = engine.Count("POST", "/api/mcp/servers");
    ASSERT_TRUE(sweep.EnsurePolicySweep(kCtx)) << c.what;
    if (c.want.is_null()) {
      EXPECT_EQ(engine.Count("POST", "/api/mcp/servers"), writes) << c.what;
      EXPECT_EQ(engine.Config(c.name), c.config) << c.what;
    } else {
      EXPECT_EQ(engine.Config(c.name), c.want) << c.what;
    }
    // A second sweep changes nothing: no entry flips at every sweep.
    const int settled = engine.Count("POST", "/api/mcp/servers");
    ASSERT_TRUE(sweep.EnsurePolicySweep(kCtx)) << c.what;
    EXPECT_EQ(engine.Count("POST", "/api/mcp/servers"), settled) << c.what;
  }
}

TEST(PolicySweep, AScopeChangeBetweenReadAndWriteWritesNothing) {
  testing::Engine engine;
  Registry registry({.target = engine.source(), .blocked = [](std::string_view) { return true; }});
  std::uint64_t generation = 1;
  PolicySweep sweep(registry,
                    {.user_connection_generation = [&generation] { return generation++; }}, nullptr);
  engine.Put("x", {{"command", "/bin/s"}});
  ASSERT_TRUE(sweep.EnsurePolicySweep(kCtx));
  EXPECT_EQ(engine.Config("x"), (json{{"command", "/bin/s"}}));
}

}  // namespace
}  // namespace zolt::mcpregistry
