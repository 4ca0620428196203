#include "backend/appwiring/modules/ui/ui.h"

namespace zolt::appwiring::ui {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

}  // namespace

std::string Module::Name() const { return "ui"; }

std::vector<Step> Module::Steps() const {
  return {{772, "window chrome, pet pane and notifications", modulewiring::NotInThisBuild},
          {820, "custom themes and subagents", modulewiring::NotInThisBuild},
          {827, "hooks", modulewiring::NotInThisBuild}};
}

std::vector<BoundEntry> Module::Bindings(const Context& context) const {
  modulewiring::Runtime& runtime = context.runtime;
  return {Bound(runtime.ssh_tunnel),
          Bound(runtime.window_chrome),
          Bound(runtime.pet_window),
          Bound(runtime.pane_window),
          Bound(runtime.notifications),
          Bound(runtime.user_attention),
          Bound(runtime.dictation),
          Bound(runtime.custom_themes),
          Bound(runtime.subagents),
          Bound(runtime.hooks)};
}

}  // namespace zolt::appwiring::ui
