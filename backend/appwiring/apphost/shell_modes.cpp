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

void App::Show() { Show(hooks_); }

void App::Show(const std::shared_ptr<Hooks>& hooks) {
  bindingsafe::Contain("App.Show", [&] {
    if (hooks->visual_shutdown_started.load()) return;
    {
      const std::shared_lock lock(hooks->shell_mu);
      if (hooks->launch != nullptr && !hooks->launch->RequestShow()) return;
    }
    ShowMainWindow(hooks);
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

void App::ShowFullApp() { ShowFullApp(hooks_); }

void App::ShowFullApp(const std::shared_ptr<Hooks>& hooks) {
  hooks->shell_modes->ApplyWithIntent(shellmodes::kFull, false);
  Show(hooks);
  EmitToPage(*hooks, "zolt:shell-mode", shellmodes::kFull);
}

void App::SpotlightEnter() { SpotlightEnter(hooks_); }

void App::SpotlightEnter(const std::shared_ptr<Hooks>& hooks) {
  hooks->shell_modes->ApplyWithIntent(shellmodes::kSpotlight, true);
  Show(hooks);
  EmitToPage(*hooks, "zolt:shell-mode", shellmodes::kSpotlight);
}

}  // namespace zolt::apphost
