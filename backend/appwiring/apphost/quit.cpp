// The end of the App's life: the before-close hook, the visual shutdown that
// hides the window as soon as the quit is granted, and the teardown that
// stops every service within a budget under the exit guard. Steps whose
// services this build does not have (the emergency-stop hotkey) are left out
// until those services exist.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/gatewaystream/gatewaystream.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/relaunch.h"
#include "backend/appwiring/boot/integrationwire/integration_wire.h"
#include "backend/appwiring/quitgate/coordinator.h"
#include "backend/appwiring/shellmodes/shellmodes.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"

namespace zolt::apphost {
namespace {

using Clock = std::chrono::steady_clock;
using shell::runtime::Context;

constexpr std::string_view kSidecarOwner = "sidecar_process_group";

std::int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An owner of a service this build does not have yet: it stays in the list,
// runs and does nothing, so the teardown reads the same whatever is built.
shutdown::Owner AbsentService(std::string name, bool critical) {
  return {.name = std::move(name), .critical = critical, .run = [](const ctx::Context&) -> std::optional<Error> {
            return std::nullopt;
          }};
}

}  // namespace

std::shared_ptr<quitgate::Coordinator> App::MakeQuitGate(const std::weak_ptr<Hooks>& weak) {
  // Each callback does nothing once the hook state is gone.
  auto with = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      if (const std::shared_ptr<Hooks> hooks = weak.lock()) return fn(hooks, args...);
      return decltype(fn(std::shared_ptr<Hooks>(), args...))();
    };
  };
  return quitgate::NewCoordinator({
      .has_runtime = with([](const std::shared_ptr<Hooks>& hooks) {
        const std::shared_lock lock(hooks->shell_mu);
        return hooks->ctx != nullptr;
      }),
      .emit = with([](const std::shared_ptr<Hooks>& hooks, std::string_view name, const nlohmann::json& data) {
        EmitToPage(*hooks, name, data);
      }),
      .present_window = with([](const std::shared_ptr<Hooks>& hooks) { ShowMainWindow(hooks); }),
      .hide_window = with([](const std::shared_ptr<Hooks>& hooks) { HideMainWindow(hooks); }),
      .visual_shutdown_started =
          with([](const std::shared_ptr<Hooks>& hooks) { return hooks->visual_shutdown_started.load(); }),
      .begin_visual_shutdown = with([](const std::shared_ptr<Hooks>& hooks) { BeginVisualShutdown(hooks); }),
      .quit = with([](const std::shared_ptr<Hooks>& hooks) {
        bindingsafe::Contain("App.Quit", [&] { Quit(hooks); });
      }),
  });
}

bool App::BeforeClose(const Context& /*ctx*/) {
  if (hooks_->updater_handoff.load()) {
    // The installer relay takes over: no handshake with the page.
    BeginVisualShutdown(hooks_);
    return false;
  }
  return hooks_->quit_gate->BeforeClose();
}

void App::MarkUpdaterHandoff() { hooks_->updater_handoff.store(true); }

bool App::ShutdownStarted() const { return hooks_->quit_gate->ShutdownStarted(); }

void App::BeginVisualShutdown() { BeginVisualShutdown(hooks_); }

void App::BeginVisualShutdown(const std::shared_ptr<Hooks>& hooks) {
  if (hooks->visual_shutdown_started.exchange(true)) return;
  // Pending mode changes and raises of the window are stale from here on.
  hooks->shell_modes->BeginShutdown();
  const std::shared_ptr<const Context> shell = UseShell(hooks);
  if (shell == nullptr) return;
  // Also ends the quit context: long-lived work stops from here on.
  hooks->exit_guard.Arm(hooks->quit.exit_guard_budget);
  const Clock::time_point start = Clock::now();
  if (shell->frontend != nullptr) shell::runtime::WindowHide(shell.get());
  applog::For("app").Info("shutdown window hidden", {{"elapsed_ms", MillisSince(start)}});
}

void App::Hide() {
  bindingsafe::Contain("App.Hide", [&] {
    if (!HideMainWindow(hooks_)) return;
    hooks_->shell_hidden.store(true);
    hooks_->shell_modes->LogWindowState("hide");
  });
}

bool App::HideMainWindow(const std::shared_ptr<Hooks>& hooks) {
  const std::shared_ptr<const Context> shell = UseShell(hooks);
  if (shell == nullptr || shell->frontend == nullptr) return false;
  shell::runtime::WindowHide(shell.get());
  return true;
}

void App::Quit() {
  bindingsafe::Contain("App.Quit", [&] { Quit(hooks_); });
}

void App::Quit(const std::shared_ptr<Hooks>& hooks) {
  // The shell calls BeforeClose on this thread before it quits.
  const std::shared_ptr<const Context> shell = UseShell(hooks);
  if (shell != nullptr && shell->frontend != nullptr) shell::runtime::Quit(shell.get());
}

void App::AddShutdownOwnerForTest(shutdown::Owner owner) { hooks_->test_owners.push_back(std::move(owner)); }

std::vector<shutdown::Owner> App::ShutdownOwners() {
  std::vector<shutdown::Owner> owners;
  owners.push_back(AbsentService("workspace_authority", true));
  owners.push_back(AbsentService("task_transfer", false));
  owners.push_back(AbsentService("cloud_sync", false));
  owners.push_back(AbsentService("hosted_sessions", false));
  owners.push_back(AbsentService("remote_control", false));
  owners.push_back(AbsentService("larkcli", false));
  owners.push_back({.name = "managed_settings_watch", .critical = false,
                    .run = [](const ctx::Context&) -> std::optional<Error> {
                      managedsettings::Process().StopManagedSettingsWatch();
                      return std::nullopt;
                    }});
  if (const std::shared_ptr<sessionmcp::server::SessionMcpServer> mcp = runtime_.session_mcp.Get()) {
    owners.push_back({.name = "session_mcp", .critical = false,
                      .run = [mcp](const ctx::Context& context) -> std::optional<Error> {
                        mcp->Shutdown(context);
                        return std::nullopt;
                      }});
  }
  owners.push_back(AbsentService("worktree", false));
  owners.push_back(AbsentService("code_processes", false));
  for (shutdown::Owner& owner : appwiring::integrationwire::ShutdownOwners(runtime_.integration_wire.Get().get())) {
    owners.push_back(std::move(owner));
  }
  if (const std::shared_ptr<sessionmetaapi::SessionMetaAPI> meta = runtime_.session_meta.Get()) {
    // The debounced changes reach the disk only here.
    owners.push_back({.name = "session_meta",
                      .critical = true,
                      .run = [meta](const ctx::Context&) -> std::optional<Error> {
                        Result<void> flushed = meta->Flush();
                        if (!flushed) return std::move(flushed).error();
                        return std::nullopt;
                      }});
  }
  if (const std::shared_ptr<sidecar::gatewaystream::Registry> streams = runtime_.gateway_streams.Get()) {
    owners.push_back({.name = "gateway_stream", .critical = false,
                      .run = [streams](const ctx::Context&) -> std::optional<Error> {
                        sidecar::gatewaystream::Stop(streams.get());
                        return std::nullopt;
                      }});
  }
  if (const std::shared_ptr<sidecar::Supervisor> supervisor = runtime_.supervisor.Get()) {
    // Its own graceful stop and tree kill bound it; the context is not passed
    // on, so the grace point does not cut the stop short.
    owners.push_back({.name = std::string(kSidecarOwner),
                      .critical = true,
                      .run = [supervisor](const ctx::Context&) -> std::optional<Error> {
                        supervisor->Close();
                        return std::nullopt;
                      }});
  }
  for (const shutdown::Owner& owner : hooks_->test_owners) owners.push_back(owner);

  // Each owner is named as pending until its run returns, for the exit
  // guard's report.
  {
    const std::lock_guard lock(hooks_->pending->mu);
    for (const shutdown::Owner& owner : owners) {
      if (owner.run) hooks_->pending->names.push_back(owner.name);
    }
  }
  for (shutdown::Owner& owner : owners) {
    if (!owner.run) continue;
    owner.run = [pending = hooks_->pending, name = owner.name,
                 run = std::move(owner.run)](const ctx::Context& context) -> std::optional<Error> {
      struct Returned {
        PendingOwners& pending;
        const std::string& name;
        ~Returned() {
          const std::lock_guard lock(pending.mu);
          std::erase(pending.names, name);
        }
      } returned{*pending, name};
      return run(context);
    };
  }
  return owners;
}

void App::Shutdown(const Context& /*ctx*/) {
  const applog::Logger log = applog::For("app");
  if (!hooks_->quit_gate->BeginShutdown()) {
    log.Info("shutdown already running; ignoring duplicate lifecycle callback");
    return;
  }
  const Clock::time_point start = Clock::now();
  log.Info("shutdown started");
  ProcessRelaunch().OnShutdown();

  hooks_->exit_guard.BeginTeardown(hooks_->quit.exit_guard_budget);
  struct Finish {
    quitguard::ExitGuard& guard;
    ~Finish() { guard.Finish(); }
  } finish{hooks_->exit_guard};

  BeginVisualShutdown(hooks_);
  hooks_->shell_modes->LogWindowState("shutdown-hidden");
  StopTray();
  log.Info("shutdown: shell transitions invalidated");

  // The shell's context carries no cancellation: the owners' own budget is
  // the bound.
  const std::vector<shutdown::OwnerResult> results =
      shutdown::Coordinator(hooks_->quit.owners).Run(ctx::Context::Background(), ShutdownOwners());
  const shutdown::Summary summary = shutdown::Report(log, results);
  // The daemon re-arm that follows a clean engine stop has nothing to do on
  // this platform; only its refusal is worth a line.
  if (!summary.sidecar_stopped && runtime_.supervisor.Get() != nullptr) {
    log.Warn("skipping daemon re-arm and clean-exit marker: sidecar shutdown incomplete");
  }
  DetachShell();
  log.Info("shutdown complete", {{"elapsed_ms", MillisSince(start)}});
  if (hooks_->quit.close_log) hooks_->quit.close_log();
}

}  // namespace zolt::apphost
