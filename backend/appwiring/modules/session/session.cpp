#include "backend/appwiring/modules/session/session.h"

namespace zolt::appwiring::session {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "session"; }

std::vector<Step> Module::Steps() const {
  return {{249, "session, integration wire and style bindings", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.coordinator),
          Bound(runtime.graph_index),
          Bound(runtime.session_meta),
          Bound(runtime.session_command),
          Bound(runtime.session_state_snapshot),
          Bound(runtime.style_presets),
          Bound(runtime.account_profile)};
}

}  // namespace zolt::appwiring::session
