#include "backend/appwiring/modules/im/im.h"

namespace zolt::appwiring::im {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "im"; }

std::vector<Step> Module::Steps() const {
  return {{398, "im install and bridges", modulewiring::NotInThisBuild},
          {481, "im monitors, dispatch and WhatsApp sources", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.im_install),
          Bound(runtime.im_sessions),
          Bound(runtime.im_contacts),
          Bound(runtime.im_avatar),
          Bound(runtime.im_send),
          Bound(runtime.im_monitor),
          Bound(runtime.im_user_collector),
          Bound(runtime.im_targets),
          Bound(runtime.im_instances),
          Bound(runtime.im_permissions),
          Bound(runtime.im_dispatch),
          Bound(runtime.bug_report)};
}

}  // namespace zolt::appwiring::im
