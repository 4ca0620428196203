// External entries of the App: links are admitted by the managed settings as
// they arrive and held until the page reports that it is ready for them.
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/appwiring/apphost/app.h"
#include "backend/modules/externalentry/gate.h"
#include "backend/modules/managed-settings/process/process.h"

namespace zolt::apphost {

void App::EnqueueExternalEntryArgs(const std::vector<std::string>& args, std::string_view source) {
  for (const externalentry::Entry& entry : externalentry::ParseLaunchArgs(args)) {
    EnqueueExternalEntry(*hooks_, entry.WithSource(source));
  }
}

void App::EnqueueExternalEntry(Hooks& hooks, const externalentry::Entry& entry) {
  // The caller has brought the window forward already; that is all a focus
  // link asks for.
  if (entry.kind == externalentry::kKindFocus) return;
  const externalentry::Entry gated = externalentry::Gate(managedsettings::Process(), entry);
  {
    const std::shared_lock shell(hooks.shell_mu);
    const std::lock_guard lock(hooks.external_entry_mu);
    if (hooks.ctx == nullptr || !hooks.external_entry_frontend_ready) {
      // A newer link replaces one the page has not seen yet.
      hooks.external_entry_pending = {gated};
      return;
    }
  }
  EmitToPage(hooks, "zolt:external-entry", externalentry::ToJSON(gated));
}

void App::MarkExternalEntryFrontendReady(Hooks& hooks, bool ready) {
  std::vector<externalentry::Entry> taken;
  {
    const std::lock_guard lock(hooks.external_entry_mu);
    hooks.external_entry_frontend_ready = ready;
    if (ready) taken = std::exchange(hooks.external_entry_pending, {});
  }
  for (const externalentry::Entry& entry : taken) {
    EmitToPage(hooks, "zolt:external-entry", externalentry::ToJSON(entry));
  }
}

}  // namespace zolt::apphost
