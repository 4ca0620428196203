// The App's tray, desktop pet and group chat attention: the tray icon with its
// menu in the user's language, each item wired to an action of the app, and
// the pet's and the tray's moments as page events.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/traymenu/traymenu.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/platform/autostart/autostart.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "shell/tray/tray.h"

namespace zolt::apphost {

namespace traymenu = appwiring::traymenu;
namespace {

traymenu::DaemonState DaemonStateOf(const std::shared_ptr<sidecar::Supervisor>& supervisor) {
  if (supervisor == nullptr) return traymenu::DaemonState::kNotStarted;
  const sidecar::SidecarStatus status = supervisor->Status();
  return traymenu::DaemonStateOf(&status);
}

void RestartEngine(const std::shared_ptr<sidecar::Supervisor>& supervisor) {
  if (supervisor == nullptr) return;
  if (auto restarted = supervisor->Restart(); !restarted) {
    applog::Plain(fmt::format("zolt-desktop: tray restart daemon failed: {}", restarted.error().Text()));
  }
}

// An entry that cannot be read counts as off.
bool AutostartOn() { return autostart::IsAutostartInstalled().value_or(false); }

void ToggleAutostartEntry() {
  if (AutostartOn()) {
    if (auto removed = autostart::UninstallAutostart(); !removed) {
      applog::Plain(fmt::format("zolt-desktop: tray disable autostart failed: {}", removed.error().Text()));
    }
    return;
  }
  if (auto installed = autostart::InstallAutostart(); !installed) {
    applog::Plain(fmt::format("zolt-desktop: tray enable autostart failed: {}", installed.error().Text()));
  }
}

bool HiddenByPolicy(std::string_view item) {
  for (const std::string& hidden : managedsettings::Process().PolicyStringList("trayItemsHidden")) {
    if (hidden == item) return true;
  }
  return false;
}

}  // namespace

struct App::TrayGlue {
  shell::tray::Tray tray{{.hidden = HiddenByPolicy}};
  traymenu::GroupChatAttention attention;

  std::mutex mu;
  std::string locale = "en";  // Guarded by mu; set once by StartTray.

  std::string Locale() {
    const std::lock_guard lock(mu);
    return locale;
  }
};

std::shared_ptr<App::TrayGlue> App::MakeTrayGlue() { return std::make_shared<TrayGlue>(); }

void App::StartTray() {
  const std::string locale(traymenu::DetectLocale());
  {
    const std::lock_guard lock(tray_->mu);
    tray_->locale = locale;
  }
  // The handlers run on tasks of the tray's and may outlive the App at exit:
  // they hold the hook state and the tray glue weakly.
  const std::weak_ptr<Hooks> weak = hooks_;
  const std::weak_ptr<TrayGlue> glue = tray_;
  const auto with_hooks = [weak](auto fn) {
    return [weak, fn] {
      if (const std::shared_ptr<Hooks> hooks = weak.lock()) fn(hooks);
    };
  };
  const auto navigate = [&](std::string path) {
    return with_hooks([path = std::move(path)](const std::shared_ptr<Hooks>& hooks) { TrayNavigate(hooks, path); });
  };
  using HooksPtr = const std::shared_ptr<Hooks>&;
  shell::tray::Handlers handlers{
      .on_show = with_hooks([](HooksPtr hooks) { ShowFullApp(hooks); }),
      .on_spotlight = with_hooks([](HooksPtr hooks) { SpotlightEnter(hooks); }),
      .on_new_chat = navigate("/chat"),
      .on_settings = navigate("/settings"),
      .on_restart_daemon = with_hooks([](HooksPtr hooks) { RestartEngine(hooks->supervisor.lock()); }),
      .on_emergency_stop = with_hooks([](HooksPtr hooks) { EmitEmergencyStop(*hooks); }),
      .on_toggle_autostart = ToggleAutostartEntry,
      .on_quit = with_hooks([](HooksPtr hooks) { bindingsafe::Contain("App.Quit", [&] { Quit(hooks); }); }),
      .on_open_group_chat = navigate("/chat/groups"),
      .group_chat_status = [glue]() -> std::string {
        const std::shared_ptr<TrayGlue> tray = glue.lock();
        return tray != nullptr ? tray->attention.TrayLine(tray->Locale()) : "";
      },
      .daemon_status = [weak, locale]() -> std::string {
        const std::shared_ptr<Hooks> hooks = weak.lock();
        return traymenu::DaemonStatusLabel(locale, DaemonStateOf(hooks ? hooks->supervisor.lock() : nullptr));
      },
      .autostart_enabled = AutostartOn,
  };
  tray_->tray.Start(traymenu::LabelsFor(locale), std::move(handlers));
}

void App::StopTray() { tray_->tray.Stop(); }

void App::TrayNavigate(const std::string& path) { TrayNavigate(hooks_, path); }

void App::TrayNavigate(const std::shared_ptr<Hooks>& hooks, const std::string& path) {
  Show(hooks);
  EmitToPage(*hooks, "zolt:navigate", path);
}

void App::EmitEmergencyStop() { EmitEmergencyStop(*hooks_); }

void App::EmitEmergencyStop(Hooks& hooks) {
  bindingsafe::Contain("App.EmitEmergencyStop", [&] {
    // No browser pane permission bridge in this build: no site-access
    // requests to cancel.
    if (const std::shared_ptr<sidecar::Supervisor> supervisor = hooks.supervisor.lock()) {
      bindingsafe::Contain("App.EmitEmergencyStop.revokeComputerUse", [&] { supervisor->RevokeAnyComputerUse(); });
    }
    EmitBare(hooks, "zolt:emergency-stop");
  });
}

void App::EmitOpenProblemReport() {
  bindingsafe::Contain("App.EmitOpenProblemReport", [&] { EmitBare(*hooks_, "zolt:open-problem-report"); });
}

void App::EmitPetInteract() { EmitBare(*hooks_, "zolt:pet-interact"); }
void App::EmitPetHidden() { EmitBare(*hooks_, "zolt:pet-hidden"); }
void App::EmitPetHover() { EmitBare(*hooks_, "zolt:pet-hover"); }
void App::EmitPetBubbleDismissed() { EmitBare(*hooks_, "zolt:pet-bubble-dismissed"); }

void App::EmitPetBubbleOpen() {
  // Both do nothing without the window context.
  Show(hooks_);
  EmitBare(*hooks_, "zolt:pet-bubble-open");
}

void App::EmitBare(Hooks& hooks, std::string_view name) {
  const std::shared_lock lock(hooks.shell_mu);
  if (hooks.ctx == nullptr || hooks.ctx->events == nullptr) return;
  shell::runtime::EventsEmit(hooks.ctx.get(), name, nlohmann::json::array());
}

void App::ToggleAutostart() { ToggleAutostartEntry(); }

appwiring::traymenu::DaemonState App::TrayDaemonState() const { return DaemonStateOf(hooks_->supervisor.lock()); }

std::string App::TrayDaemonStatus() const {
  return traymenu::DaemonStatusLabel(tray_->Locale(), TrayDaemonState());
}

std::string App::TrayGroupChatStatus() const { return tray_->attention.TrayLine(tray_->Locale()); }

appwiring::traymenu::GroupChatAttention& App::group_chat_attention() { return tray_->attention; }

}  // namespace zolt::apphost
