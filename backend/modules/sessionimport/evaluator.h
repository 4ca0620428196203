#pragma once
// The permission evaluators behind the native host's session import: the
// outer evaluator that answers skill loads itself, and the folder test of
// imported workspace bindings.

#include <functional>
#include <string>

#include "backend/adapters/nativehost/service.h"

namespace zolt::sessionimport {

// Answers "skill_load" checks itself: no skill import exists in this build,
// so they are denied ("no-host"); every other check goes to `inner`, or is
// denied "no-host" without one.
nativehost::Evaluator WithModuleSkillAccess(nativehost::Evaluator inner);

// Whether a session bound to `path` may read there: the policy's answer for
// the tool "Read" on that path in that workspace is "allow" or "ask". False
// for every folder without an evaluator.
std::function<bool(const std::string& path)> FolderAllowed(nativehost::Evaluator evaluate);

}  // namespace zolt::sessionimport
