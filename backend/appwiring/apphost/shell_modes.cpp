// The App's side of the main window's shell modes: its show, the full app and
// the quick-input bar, and the modes themselves, made with the App.
#include <memory>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/shellmodes/shellmodes.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"

namespace zolt::apphost {

std::shared_ptr<shellmodes::ShellModes> App::MakeShellModes(const std::weak_ptr<Hooks>& weak) {
  return shellmodes::ShellModes::New({.shell = [weak]() -> std::shared_ptr<const shell::runtime::Context> {
    const std::shared_ptr<Hooks> hooks = weak.lock();
    return hooks == nullptr ? nullptr : UseShell(hooks);
  }});
}

void App::Show() {
  bindingsafe::Contain("App.Show", [&] {
    if (hooks_->visual_shutdown_started.load()) return;
    {
      const std::shared_lock lock(hooks_->shell_mu);
      if (hooks_->launch != nullptr && !hooks_->launch->RequestShow()) return;
    }
    ShowMainWindow(hooks_);
  });
}

void App::ShowMainWindow(const std::shared_ptr<Hooks>& hooks) {
  {
    const std::shared_ptr<const shell::runtime::Context> shell = UseShell(hooks);
    if (shell == nullptr || shell->frontend == nullptr) return;
    shell::runtime::WindowShow(shell.get());
  }
  hooks->shell_hidden.store(false);
  hooks->shell_modes->LogWindowState("show");
  hooks->shell_modes->RaiseOnce();
}

void App::ShowFullApp() {
  hooks_->shell_modes->ApplyWithIntent(shellmodes::kFull, false);
  Show();
  EmitToPage(*hooks_, "zolt:shell-mode", shellmodes::kFull);
}

void App::SpotlightEnter() {
  hooks_->shell_modes->ApplyWithIntent(shellmodes::kSpotlight, true);
  Show();
  EmitToPage(*hooks_, "zolt:shell-mode", shellmodes::kSpotlight);
}

}  // namespace zolt::apphost
