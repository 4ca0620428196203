#include "backend/modules/sessionimport/evaluator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::sessionimport {
namespace {

using nativehost::Check;
using nativehost::Decision;
using nativehost::Scope;

TEST(SessionImportEvaluators, SkillLoadsAreDeniedWithoutAskingThePolicy) {
  std::vector<std::string> asked;
  const nativehost::Evaluator policy = [&](const ctx::Context&, const Scope& scope, const Check& check) {
    asked.push_back(check.action + " " + check.target.tool + " " + scope.workspace);
    Decision d;
    d.effect = check.target.tool == "Bash" ? "deny" : "allow";
    d.reason = "rule";
    return d;
  };
  const nativehost::Evaluator chain = WithModuleSkillAccess(policy);
  Check load;
  load.action = "skill_load";
  load.target.path = "/skills/a";
  const Decision denied = chain(ctx::Context::Background(), {}, load);
  EXPECT_EQ(denied.effect, "deny");
  EXPECT_EQ(denied.reason, "no-host");
  EXPECT_TRUE(asked.empty());
  Check dispatch;
  dispatch.action = "tool_dispatch";
  dispatch.target.tool = "Read";
  EXPECT_EQ(chain(ctx::Context::Background(), {}, dispatch).reason, "rule");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(WithModuleSkillAccess(nullptr)(ctx::Context::Background(), {}, dispatch).reason, "no-host");
}

TEST(SessionImportEvaluators, AFolderIsAllowedWhenReadingThereIsAllowedOrAsked) {
  std::string last;
  std::string effect;
  const auto allowed = FolderAllowed([&](const ctx::Context&, const Scope& scope, const Check& check) {
    last = check.action + " " + check.target.tool + " " + check.target.path + " " + scope.workspace;
    Decision d;
    d.effect = effect;
    return d;
  });
  for (const auto& [answer, want] : std::vector<std::pair<std::string, bool>>{
           {"allow", true}, {"ask", true}, {"deny", false}, {"", false}}) {
    SCOPED_TRACE(answer);
    effect = answer;
    EXPECT_EQ(allowed("/w/p"), want);
    EXPECT_EQ(last, "tool_dispatch Read /w/p /w/p");
  }
  EXPECT_FALSE(FolderAllowed(nullptr)("/w/p"));
}

}  // namespace
}  // namespace zolt::sessionimport
