#include "backend/appwiring/modules/hosted-sessions/hosted_sessions.h"

namespace zolt::appwiring::hosted_sessions {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "hosted-sessions"; }

std::vector<Step> Module::Steps() const {
  return {{768, "hosted sessions", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.hosted_session)};
}

}  // namespace zolt::appwiring::hosted_sessions
