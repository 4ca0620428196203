#include "backend/appwiring/modules/ui/ui.h"

namespace zolt::appwiring::ui {
namespace {

using modulewiring::Bound;
using modulewiring::BoundEntry;
using modulewiring::Context;
using modulewiring::Step;

// This step's feature is not in this build yet: it builds nothing and its
// fields stay empty, which every later reader accepts.
void NotInThisBuild(Context&) {}

}  // namespace

std::string Module::Name() const { return "ui"; }

std::vector<Step> Module::Steps() const {
  return {{772, "window chrome, pet pane and notifications", NotInThisBuild},
          {820, "custom themes and subagents", NotInThisBuild},
          {827, "hooks", NotInThisBuild}};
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
