#include "backend/appwiring/modules/vuruva/vuruva.h"

namespace zolt::appwiring::vuruva {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "vuruva"; }

std::vector<Step> Module::Steps() const {
  return {{223, "vuruva artifacts", modulewiring::NotInThisBuild},
          {240, "vuruva workspace bindings", modulewiring::NotInThisBuild},
          {530, "vuruva preferences and onboarding", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.attachments),
          Bound(runtime.app_window),
          Bound(runtime.vuruva),
          Bound(runtime.vuruva_task_workspace),
          Bound(runtime.vuruva_artifact_index),
          Bound(runtime.vuruva_task_delivery),
          Bound(runtime.ssh_config),
          Bound(runtime.vuruva_prefs),
          Bound(runtime.onboarding)};
}

}  // namespace zolt::appwiring::vuruva
