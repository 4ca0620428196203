#include "backend/appwiring/modules/enterprise/enterprise.h"

namespace zolt::appwiring::enterprise {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "enterprise"; }

std::vector<Step> Module::Steps() const {
  return {{323, "enterprise hub and agent policy loader", modulewiring::NotInThisBuild},
          {818, "skill provisioner convergence", modulewiring::NotInThisBuild}};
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
