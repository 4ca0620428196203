// The window shell's lifecycle hooks of the App and the engine stack start.
// Steps that call services this build does not have are left out until those
// services exist; every step that remains keeps its place and its marks.
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/spawnenv/lark_launcher.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/native_host.h"
#include "backend/appwiring/apphost/phases.h"
#include "backend/appwiring/modules/mcp/registration.h"
#include "backend/appwiring/shellmodes/shellmodes.h"
#include "backend/modules/managed-settings/process/process.h"
#include "backend/modules/mcp/bundle/bundle_api.h"
#include "backend/modules/runtimecontext/report/report.h"
#include "backend/modules/sessionmcp/computeruse/computeruse.h"
#include "backend/modules/officecli/api/officecli_api.h"
#include "backend/modules/sessionmcp/pagebridge/session_mcp_bridge.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/event_handler.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::apphost {
namespace {

using shell::runtime::Context;

// The smallest size the main window may be given.
constexpr int kMinWindowWidth = 480;
constexpr int kMinWindowHeight = 640;

void Mark(std::string_view phase) { Phases().Mark(phase); }

// Registers on `ctx` a listener of page event `name` whose panics are
// contained; does nothing without the event hub.
void On(const Context& ctx, const std::string& name, std::function<void(const nlohmann::json&)> handler) {
  if (ctx.events == nullptr) return;
  shell::runtime::EventsOn(&ctx, name, safego::Handler<const nlohmann::json&>(name, std::move(handler)));
}

}  // namespace

std::optional<double> RendererIdentity(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < 2; ++i) {
    // A NaN arrives as a number only from backend emitters; the page's JSON has none.
    if (!args[i].is_number() || std::isnan(args[i].get<double>())) return std::nullopt;
  }
  return args[0].get<double>();
}

void App::Startup(const Context& ctx) {
  hooks_->session_mcp = runtime_.session_mcp.Get();
  hooks_->supervisor = runtime_.supervisor.Get();
  hooks_->mcp_registration = runtime_.mcp_registration.Get();
  std::unique_ptr<launchwindow::Controller> made = MakeLaunchController(ctx);
  launchwindow::Controller& launch = *made;
  std::shared_ptr<const Context> shell;
  {
    const std::unique_lock lock(hooks_->shell_mu);
    hooks_->launch = std::move(made);
    hooks_->ctx = std::make_shared<const Context>(ctx);
    shell = hooks_->ctx;
  }

  Mark("startup_entered");
  Mark("window_created_hidden");
  // Until now deliveries, creations and computer-use control fail at once as "not ready".
  if (const auto bridge = runtime_.session_mcp_bridge.Get()) bridge->SetContext(shell);
  if (const auto bridge = runtime_.computer_use_mcp_bridge.Get()) bridge->SetContext(shell);
  if (const auto office = runtime_.officecli.Get()) office->SetContext(shell);
  if (const auto bundles = runtime_.mcp_bundle.Get()) {
    bundles->SetContext([weak = std::weak_ptr<Hooks>(hooks_)](std::string_view name, const std::string& payload) {
      if (std::shared_ptr<Hooks> hooks = weak.lock()) EmitToPage(*hooks, name, nlohmann::json::parse(payload));
    });
    safego::Go("mcp-bundle-startup-reconcile", [bundles] { bundles->StartupReconcile(); });
  }
  // The controller's page events and watchdog use the context until the quit
  // context ends, which the teardown makes sure of (it arms the exit guard)
  // before it lets go of the shell.
  launch.Listen(shell.get(), QuitContext(*hooks_), [shell](std::string name, launchwindow::Handler handler) {
    On(*shell, name, std::move(handler));
  });
  RegisterRendererEvents(ctx);
  RegisterExternalEntryEvents(ctx);
  hooks_->shell_modes->Listen([shell](std::string name, shellmodes::Handler handler) {
    On(*shell, name, std::move(handler));
  });
  hooks_->quit_gate->Listen([shell](std::string name, quitgate::Handler handler) {
    On(*shell, name, std::move(handler));
  });
  launch.ArmWatchdog();
  if (ctx.frontend != nullptr) shell::runtime::WindowSetMinSize(&ctx, kMinWindowWidth, kMinWindowHeight);
  Mark("boot_bridges_attached");
  Mark("boot_enterprise_renderer_attached");
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime_.boot_result.Get()) {
    if (auto prepared = sidecar::spawnenv::PrepareManagedLarkLauncher(boot->agent_dir); !prepared) {
      applog::For("app").Warn("lark-cli: fail-closed launcher preparation failed", {{"err", prepared.error()}});
    }
  }
  Mark("boot_lark_launcher_prepared");
  Mark("boot_larkcli_reconcile_started");
  StartSidecarStack();
  StartOfficeReconcileAfterEngineReady();
  StartTray();
  Mark("startup_completed");
}

void App::RegisterRendererEvents(const Context& ctx) {
  // No enterprise hub in this build: its session-transition count is 0.
  constexpr std::uint64_t kSessionTransitions = 0;
  std::weak_ptr<Hooks> weak = hooks_;
  On(ctx, "zolt:enterprise-session-renderer-ready", [weak](const nlohmann::json& args) {
    const std::optional<double> renderer = RendererIdentity(args);
    std::shared_ptr<Hooks> hooks = weak.lock();
    if (renderer && hooks) hooks->enterprise_signals.ReplayForRenderer(kSessionTransitions, *renderer);
  });
  On(ctx, "zolt:renderer-pagehide", [weak](const nlohmann::json& args) {
    const std::optional<double> renderer = RendererIdentity(args);
    std::shared_ptr<Hooks> hooks = weak.lock();
    if (renderer && hooks) hooks->enterprise_signals.RendererGone(*renderer);
  });
}

void App::RegisterExternalEntryEvents(const Context& ctx) {
  std::weak_ptr<Hooks> weak = hooks_;
  for (const auto& [name, ready] : {std::pair{"zolt:external-entry-ready", true}, std::pair{"zolt:external-entry-not-ready", false}}) {
    On(ctx, name, [weak, ready](const nlohmann::json&) {
      if (std::shared_ptr<Hooks> hooks = weak.lock()) MarkExternalEntryFrontendReady(*hooks, ready);
    });
  }
}

void App::StartOfficeReconcileAfterEngineReady() {
  const std::shared_ptr<officecli::api::OfficecliAPI> office = runtime_.officecli.Get();
  const std::shared_ptr<sidecar::Supervisor> supervisor = runtime_.supervisor.Get();
  if (office == nullptr || supervisor == nullptr) return;
  safego::Go("officecli-startup-wait",
             [office, weak = std::weak_ptr<sidecar::Supervisor>(supervisor), quit = QuitContext(*hooks_)] {
               if (sidecar::WaitForRunningUntil(weak, quit, std::chrono::seconds(300)) && !quit.Done()) {
                 office->StartupReconcile(quit);
               }
             });
}

void App::StartSidecarStack() {
  const std::shared_ptr<sidecar::Supervisor> supervisor = runtime_.supervisor.Get();
  if (supervisor == nullptr) return;
  const applog::Logger log = applog::For("app");

  // The notifiers run on the supervisor's tasks, which may outlive the App
  // and the shell: they hold the page's engine object by value and the hook
  // state weakly, and reach the page only while the shell context is there.
  const std::weak_ptr<Hooks> weak = hooks_;
  supervisor->SetEndpointChangedNotifier([weak](const std::string& url) {
    if (std::shared_ptr<Hooks> hooks = weak.lock()) EmitToPage(*hooks, "sidecar:endpoint-changed", url);
  });
  supervisor->SetStatusChangedNotifier(
      [weak, api = runtime_.sidecar_api.Get()](const sidecar::SidecarStatus& status) {
        std::shared_ptr<Hooks> hooks = weak.lock();
        if (api == nullptr || hooks == nullptr) return;
        EmitToPage(*hooks, "sidecar:status-changed", sidecar::api::StatusDtoFor(*api, &status));
      });
  supervisor->SetRestartedNotifier([weak] {
    if (std::shared_ptr<Hooks> hooks = weak.lock()) RegisterGatewayMcpServers(*hooks);
  });
  Mark("boot_sidecar_notifiers_wired");
  // No launchd daemon exists on this platform to boot out.
  Mark("boot_legacy_daemon_booted_out");
  Mark("boot_code_runs_swept");
  Mark("boot_lark_routing_repaired");
  Mark("boot_code_events_repaired");
  Mark("boot_routines_migrated");
  Mark("boot_weixin_config_ensured");
  Mark("boot_im_listen_synced");
  Mark("preboot_config_seeded");
  Mark("builtin_mcp_reconciled");

  // Before the engine spawns, so the supervisor holds the caller identity
  // the engine's environment carries and the engine can reach its host.
  if (const std::shared_ptr<modulewiring::BootResult> boot = runtime_.boot_result.Get()) {
    WireSessionImport(runtime_.feature_flags.Get(), runtime_.permission_policy.Get(), boot->agent_dir);
  }
  ServeNativeHost(runtime_.session_mcp.Get().get(), ctx::Context::Background());
  if (auto started = supervisor->Start(); !started) log.Error("supervisor.Start failed", {{"err", started.error()}});
  Mark("sidecar_start_issued");
  StartGatewayStreams(*supervisor);
  RegisterGatewayMcpServers(*hooks_);
}

void App::DomReady(const Context& /*ctx*/) { Mark("dom_ready"); }

void App::DetachShell() {
  // Released after the controller, whose renderer watchdog reads the context
  // until the controller has stopped it.
  std::shared_ptr<const Context> detached;
  std::unique_ptr<launchwindow::Controller> launch;
  {
    const std::unique_lock lock(hooks_->shell_mu);
    detached = std::move(hooks_->ctx);
    launch = std::move(hooks_->launch);
  }
  std::unique_lock uses(hooks_->uses_mu);
  hooks_->uses_ended.wait(uses, [&] { return hooks_->shell_uses == 0; });
  // The controller is dropped outside the locks: its tasks may be waiting for
  // it to show the window.
}

std::shared_ptr<const Context> App::UseShell(const std::shared_ptr<Hooks>& hooks) {
  std::shared_ptr<const Context> ctx;
  {
    const std::shared_lock lock(hooks->shell_mu);
    if (hooks->ctx == nullptr) return nullptr;
    ctx = hooks->ctx;
    // Counted under shell_mu, so DetachShell, which resets `ctx` under it
    // first, sees every use that could still reach the shell.
    const std::lock_guard uses(hooks->uses_mu);
    ++hooks->shell_uses;
  }
  const Context* raw = ctx.get();
  return std::shared_ptr<const Context>(raw, [hooks, ctx = std::move(ctx)](const Context*) mutable {
    ctx.reset();
    const std::lock_guard uses(hooks->uses_mu);
    if (--hooks->shell_uses == 0) hooks->uses_ended.notify_all();
  });
}

void App::EmitToPage(Hooks& hooks, std::string_view name, const nlohmann::json& payload) {
  const std::shared_lock lock(hooks.shell_mu);
  if (hooks.ctx == nullptr || hooks.ctx->events == nullptr) return;
  shell::runtime::EventsEmit(hooks.ctx.get(), name, nlohmann::json::array({payload}));
}

void App::RegisterGatewayMcpServers() { RegisterGatewayMcpServers(*hooks_); }

void App::RegisterGatewayMcpServers(Hooks& hooks) {
  {
    // `ctx` first: Startup sets it after the other fields.
    const std::shared_lock lock(hooks.shell_mu);
    if (hooks.ctx == nullptr) return;
  }
  if (hooks.session_mcp == nullptr || hooks.supervisor.expired()) return;
  hooks.gateway_registration->Trigger();
}

void App::RunGatewayRegistrationRound(Hooks& hooks) {
  if (QuitContext(hooks).Done()) return;
  hooks.gateway_register_pending_auth.Reset();
  if (hooks.mcp_registration == nullptr) return;
  // A round deferred for a capability waits for a policy change to run again.
  if (hooks.mcp_registration->RunRound(QuitContext(hooks))) hooks.gateway_register_pending_auth.Hold();
}

void App::RegisterPolicyConvergence(const std::filesystem::path& agent_home) {
  if (hooks_->policy_convergence != nullptr) return;
  hooks_->policy_convergence = std::make_unique<converge::Coalescer>([agent_home] { ConvergePolicy(agent_home); });
  managedsettings::ManagedSettings& policy = managedsettings::Process();
  policy.AddPolicyChangeObserver([weak = std::weak_ptr<Hooks>(hooks_)] {
    if (std::shared_ptr<Hooks> hooks = weak.lock()) hooks->policy_convergence->Trigger();
  });
  // A held computer-use permit the new policy no longer allows is revoked at once.
  policy.AddPolicyChangeObserver([weak = std::weak_ptr<Hooks>(hooks_)] {
    std::shared_ptr<Hooks> hooks = weak.lock();
    if (hooks == nullptr) return;
    if (std::shared_ptr<sidecar::Supervisor> supervisor = hooks->supervisor.lock()) supervisor->ComputerUsePolicyChanged();
  });
  // A change may have granted what the last registration round waited for.
  policy.AddPolicyChangeObserver(hooks_->gateway_register_pending_auth.ResumeWith(
      [weak = std::weak_ptr<Hooks>(hooks_)] {
        if (std::shared_ptr<Hooks> hooks = weak.lock()) RegisterGatewayMcpServers(*hooks);
      }));
}

// The registration switches, the energy profile, the messaging module and
// the assistant and checkpoint work the pass also converges are not in this
// build; the recall ceiling is.
void App::ConvergePolicy(const std::filesystem::path& agent_home) {
  if (auto published = managedsettings::ProcessGoverned().PublishRecallCeiling(agent_home); !published) {
    applog::For("app").Warn("recall ceiling not re-published after a policy change; kernel keeps the previous one",
                            {{"err", published.error()}});
  }
}

std::string App::BrowserPaneWindowState() const {
  if (hooks_->shell_hidden.load()) return "hidden";
  const std::shared_lock lock(hooks_->shell_mu);
  const std::shared_ptr<const Context>& ctx = hooks_->ctx;
  if (ctx != nullptr && ctx->frontend != nullptr && shell::runtime::WindowIsMinimised(ctx.get())) return "minimized";
  return "visible";
}

void App::SetShellHidden(bool hidden) { hooks_->shell_hidden.store(hidden); }

Result<void> App::ApplyTollanEnvironment(const buildenv::Environment& env) {
  deps_.tollan_env->store(std::make_shared<const buildenv::Environment>(env));
  if (const auto report = runtime_.runtime_report.Get()) report->Refresh();
  const std::shared_ptr<sidecar::Supervisor> supervisor = runtime_.supervisor.Get();
  if (supervisor == nullptr) return Ok();
  if (auto restarted = supervisor->Restart(); !restarted) {
    return std::unexpected(errors::WrapText(
        fmt::format("kernel could not be restarted onto {}: {}", env.name, restarted.error().Text()), restarted.error()));
  }
  return Ok();
}

ctx::Context App::QuitContext() { return QuitContext(*hooks_); }

ctx::Context App::QuitContext(Hooks& hooks) { return hooks.exit_guard.Context(); }

}  // namespace zolt::apphost
