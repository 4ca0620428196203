#include "backend/appwiring/modules/hosted-sessions/hosted_sessions.h"

namespace zolt::appwiring::hosted_sessions {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "hosted-sessions"; }

std::vector<Step> Module::Steps() const {
  return {{768, "hosted sessions", NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.hosted_session)};
}

}  // namespace zolt::appwiring::hosted_sessions
