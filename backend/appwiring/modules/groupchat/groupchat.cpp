#include "backend/appwiring/modules/groupchat/groupchat.h"

namespace zolt::appwiring::groupchat {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "groupchat"; }

std::vector<Step> Module::Steps() const {
  return {{825, "group chat boot", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.groupchat),
          Bound(runtime.groupchat_v2)};
}

}  // namespace zolt::appwiring::groupchat
