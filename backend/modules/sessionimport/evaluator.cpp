#include "backend/modules/sessionimport/evaluator.h"

namespace zolt::sessionimport {

namespace {
nativehost::Decision NoHost() {
  nativehost::Decision denied;
  denied.effect = "deny";
  denied.reason = "no-host";
  return denied;
}
}  // namespace

nativehost::Evaluator WithModuleSkillAccess(nativehost::Evaluator inner) {
  return [inner = std::move(inner)](const ctx::Context& context, const nativehost::Scope& scope,
                                    const nativehost::Check& check) {
    if (check.action == "skill_load" || !inner) return NoHost();
    return inner(context, scope, check);
  };
}

std::function<bool(const std::string& path)> FolderAllowed(nativehost::Evaluator evaluate) {
  return [evaluate = std::move(evaluate)](const std::string& path) {
    if (!evaluate) return false;
    nativehost::Scope scope;
    scope.workspace = path;
    nativehost::Check check;
    check.action = "tool_dispatch";
    check.target.tool = "Read";
    check.target.path = path;
    const nativehost::Decision decision = evaluate(ctx::Context::Background(), scope, check);
    return decision.effect == "allow" || decision.effect == "ask";
  };
}

}  // namespace zolt::sessionimport
