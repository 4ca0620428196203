#include "backend/appwiring/modules/enterprise/enterprise.h"

namespace zolt::appwiring::enterprise {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "enterprise"; }

std::vector<Step> Module::Steps() const {
  return {{323, "enterprise hub and agent policy loader", NotInThisBuild},
          {818, "skill provisioner convergence", NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.enterprise_hub),
          Bound(runtime.agent_session_recovery),
          Bound(runtime.agent_llm_catalog),
          Bound(runtime.agent_mcp_catalog),
          Bound(runtime.agent_skill_catalog)};
}

}  // namespace zolt::appwiring::enterprise
