#pragma once
// The one App of the process: the runtime record the boot steps fill, the
// boot itself, and the window shell's lifecycle hooks. The embedded boot layer
// makes the agent home's logs directory and the engine supervisor; then the
// boot steps of the module list run in their order. Once the shell has made
// the (hidden) main window it calls Startup, which starts the engine stack;
// DomReady follows each load of the page. Every close request passes
// BeforeClose; once the shell's loop has ended, Shutdown stops the services
// and lets go of the shell.
//
//   apphost::App app(start_hidden, {.exit = ..., .close_log = ...});
//   if (auto booted = app.Boot(version); !booted) ...  // "boot failed"
//   std::vector<modulewiring::BoundEntry> bound = app.Bindings();
//   options.on_startup = [&app](const shell::runtime::Context& ctx) { app.Startup(ctx); };
//   options.on_before_close = [&app](const shell::runtime::Context& ctx) { return app.BeforeClose(ctx); };
//   options.on_shutdown = [&app](const shell::runtime::Context& ctx) { app.Shutdown(ctx); };
//
// Hooks never fail the start: each step logs its own failure and the next one
// runs; a step whose service the boot left absent is skipped.
//
// Thread-safety: NewAppForLaunch, Boot and Bindings on the entry's thread,
// before the window shell starts; afterwards the runtime record is read-only.
// The hooks and the other members may run on any thread. The App must outlive
// the shell's run; the engine's notifiers hold only the hook state, never the
// App.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/appwiring/apphost/session_signals.h"
#include "backend/appwiring/apphost/switches.h"
#include "backend/appwiring/launchwindow/controller.h"
#include "backend/appwiring/quitgate/coordinator.h"
#include "backend/appwiring/quitguard/exit_guard.h"
#include "backend/appwiring/shutdown/coordinator.h"
#include "backend/appwiring/traymenu/traymenu.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/externalentry/entry.h"
#include "backend/modulewiring/module.h"
#include "backend/modulewiring/runtime.h"
#include "backend/primitives/buildenv/hub_environment.h"
#include "backend/primitives/converge/converge.h"
#include "backend/primitives/ctx/context.h"
#include "shell/runtime/runtime.h"

namespace zolt::appwiring::mcpregistration {
class Registration;
}
namespace zolt::shellmodes {
class ShellModes;
}
namespace zolt::apphost {

// The embedded boot layer: ensures <agent home>/logs and makes the engine
// supervisor for the agent home, which marks "sidecar_ready" in Phases() the
// first time an engine becomes ready. Errors: "ensure agent dir: <cause>".
Result<modulewiring::BootResult> EmbedBoot(const std::filesystem::path& agent_home);

// The renderer identity a renderer page event names: its first argument when
// the event has at least two and both of the first two are numbers, neither
// NaN; otherwise none and the event is ignored.
std::optional<double> RendererIdentity(const nlohmann::json& args);

// How the app ends. The durations are fixed in the program; tests shorten them.
struct QuitOptions {
  // Ends the process when the exit guard gives up on the teardown. Absent:
  // _exit with the code.
  std::function<void(int code)> exit;
  // Closes the app log at the end of the teardown. Absent: there is none.
  std::function<void()> close_log;
  // Each stage of the exit guard: from the granted quit to the teardown's
  // start, and from there to its end.
  std::chrono::nanoseconds exit_guard_budget = std::chrono::seconds(30);
  // The owners' grace period, and their budget: the engine's graceful stop
  // (8 s) plus the wait for its supervise task (5 s) plus 7 s.
  shutdown::Options owners{.grace = std::chrono::milliseconds(800), .budget = std::chrono::seconds(20)};
};

class App {
 public:
  explicit App(bool start_hidden, QuitOptions quit = {});
  // Lets go of the shell as Shutdown does, for an App that goes without one:
  // tasks that outlive it never reach the shell.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs once. Errors: "embed.Boot: ensure agent dir: ..."; a panic inside
  // becomes the error "App.Boot failed internally (panic: ...)...", reported,
  // and the remaining steps do not run.
  Result<void> Boot(std::string_view version);

  // The bound objects of every module, in module order; after a panic inside,
  // reported, an empty list.
  std::vector<modulewiring::BoundEntry> Bindings();

  // The shell's start-up hook, once, on a task of the shell's: keeps `ctx` for
  // every later page event and window call, registers the app's page events
  // and starts the engine stack (the supervisor with its notifiers, which
  // send "sidecar:status-changed" and "sidecar:endpoint-changed" to the page).
  // Blocks while the steps run; the supervisor's start does not wait for the
  // engine.
  void Startup(const shell::runtime::Context& ctx);
  // The shell's page-loaded hook, on a task of the shell's after each load.
  void DomReady(const shell::runtime::Context& ctx);
  // The app's show of the main window, inside the binding guard ("App.Show"):
  // nothing once the visual shutdown began; asks the first-paint gate first
  // and shows the window only once the launch is decided (before that, the
  // gate shows it itself, at the latest after a short watchdog).
  void Show();
  // A later launch handed over by the single-instance receiver: unless that
  // launch asked to start hidden, shows the full app and takes
  // the launch's links as external entries ("second_instance").
  void HandleSecondInstanceLaunch(const std::vector<std::string>& args);
  // The zolt:// links among `args` as external entries from `source`. An
  // admitted entry reaches the page as "zolt:external-entry" once the page
  // has reported "zolt:external-entry-ready"; until then only the newest one
  // waits. The entry's Run calls it with the launch's own arguments before
  // the boot ("initial_launch").
  void EnqueueExternalEntryArgs(const std::vector<std::string>& args, std::string_view source);

  // The shell's before-close hook, for every close request and every Quit;
  // true refuses the close. While the updater hands over to its installer the
  // window is hidden and the close allowed at once; otherwise the quit gate
  // decides.
  bool BeforeClose(const shell::runtime::Context& ctx);
  // The shell's shutdown hook, after its loop has ended: hides the window,
  // stops every service in parallel within the owners' budget (logging each
  // outcome), lets go of the shell context and closes the app log. The exit
  // guard ends the process if this takes longer than its budget. A second
  // call only logs "shutdown already running; ignoring duplicate lifecycle
  // callback".
  void Shutdown(const shell::runtime::Context& ctx);
  // The page's hide of the main window and quit of the app, each inside the
  // binding guard ("App.Hide", "App.Quit"); nothing without the shell
  // context. Quit asks the shell to quit, which passes BeforeClose first; it
  // is also how the quit gate asks again once it granted the quit.
  void Hide();
  void Quit();
  // Once the quit is granted: hides the main window at once and arms the exit
  // guard. Runs once; later calls return at once.
  void BeginVisualShutdown();
  // The updater hands over to its installer relay: close requests from now
  // on skip the handshake with the page.
  void MarkUpdaterHandoff();
  // Whether the teardown has begun; modules stop taking new work then.
  bool ShutdownStarted() const;
  // Adds a shutdown owner after the ones the runtime names.
  void AddShutdownOwnerForTest(shutdown::Owner owner);

  // From the policy module's boot step, once: every later managed or
  // enterprise policy change runs one coalesced convergence pass over the
  // policy-derived state of `agent_home`, and resumes a registration round
  // that was held for a missing grant.
  void RegisterPolicyConvergence(const std::filesystem::path& agent_home);

  // Starts a registration round of the desktop's MCP servers in the engine
  // when the session MCP server, the supervisor and the shell context are all
  // there; rounds asked for while one runs merge into one further round.
  void RegisterGatewayMcpServers();

  // "hidden" while the shell hides the main window, "minimized" while it is
  // minimised, otherwise "visible".
  std::string BrowserPaneWindowState() const;
  // Kept by the shell's window modes while they hide or show the main window.
  void SetShellHidden(bool hidden);

  // Moves the program to the hub environment `env` and restarts the engine
  // onto it. Error, with `env` stored and handed on already: "kernel could not
  // be restarted onto <name>: <restart error>".
  Result<void> ApplyTollanEnvironment(const buildenv::Environment& env);

  // Ends when the quit is granted (the exit guard is armed); made on first use.
  ctx::Context QuitContext();

  bool start_hidden() const { return start_hidden_; }
  modulewiring::Runtime& runtime() { return runtime_; }
  // The enterprise session signals of the page's renderers.
  SessionSignals& enterprise_signals() { return hooks_->enterprise_signals; }

  // ---- Shell window modes (shell_modes.cpp) ----
  // The full app: enters "full", shows the window and tells the page
  // ("zolt:shell-mode" with "full").
  void ShowFullApp();
  // The quick-input bar: enters "spotlight" (centred again when it is up),
  // shows the window and tells the page ("zolt:shell-mode" with "spotlight").
  void SpotlightEnter();

 private:
  struct PendingOwners {
    std::mutex mu;
    std::vector<std::string> names;  // Guarded by mu.
  };

  // What the hooks leave behind for other tasks (the supervisor's notifiers,
  // page-event listeners, registration rounds). Shared with those tasks, which
  // may outlive the App at exit.
  struct Hooks {
    explicit Hooks(QuitOptions options);

    // Held shared while the shell context is used, so DetachShell cannot end
    // it under a page event being sent.
    std::shared_mutex shell_mu;
    // Empty until Startup and again after DetachShell. Guarded by shell_mu.
    std::shared_ptr<const shell::runtime::Context> ctx;
    // The uses of the shell context taken by UseShell, which DetachShell
    // waits out. Guarded by uses_mu.
    std::mutex uses_mu;
    std::condition_variable uses_ended;
    int shell_uses = 0;
    std::atomic<bool> shell_hidden{false};
    SessionSignals enterprise_signals;
    // External entries wait here while the page is not ready for them.
    std::mutex external_entry_mu;
    bool external_entry_frontend_ready = false;              // Guarded by external_entry_mu.
    std::vector<externalentry::Entry> external_entry_pending;  // At most one; guarded by external_entry_mu.
    converge::RoundVerdict gateway_register_pending_auth;
    // Pass: a registration round. Made with the App, no spawn hook.
    std::unique_ptr<converge::Coalescer> gateway_registration;
    // Pass: the policy convergence. Made once by RegisterPolicyConvergence,
    // before the observers that trigger it are registered.
    std::unique_ptr<converge::Coalescer> policy_convergence;
    // Written by Startup before it sets `ctx`; read after `ctx` is seen.
    std::shared_ptr<sessionmcp::server::SessionMcpServer> session_mcp;
    // The engine MCP registrations of the server above; made with it by Startup.
    std::shared_ptr<appwiring::mcpregistration::Registration> mcp_registration;
    std::weak_ptr<sidecar::Supervisor> supervisor;  // Weak: the supervisor holds the notifiers.

    // The first-paint gate of the main window: made by Startup before it sets
    // `ctx`, so whoever sees `ctx` sees the gate too.
    std::unique_ptr<launchwindow::Controller> launch;

    const QuitOptions quit;
    std::atomic<bool> updater_handoff{false};
    std::atomic<bool> visual_shutdown_started{false};
    // The owners whose run has not returned, for the exit guard's report;
    // shared with the owners' and the report's tasks. Made before the guard.
    const std::shared_ptr<PendingOwners> pending;
    // Its context is the quit context the modules hold.
    quitguard::ExitGuard exit_guard;
    std::vector<shutdown::Owner> test_owners;  // Set before Shutdown, by tests only.
    // Asks the page before a quit; made with the App, its callbacks hold the
    // hook state weakly.
    std::shared_ptr<quitgate::Coordinator> quit_gate;
    // The main window's shell modes; made with the App, it reaches the shell
    // through UseShell and holds the hook state weakly.
    std::shared_ptr<shellmodes::ShellModes> shell_modes;
  };

  Result<void> BootUnguarded(std::string_view version);
  void StartSidecarStack();
  // Once the engine runs (waiting up to 300 s), the managed OfficeCLI's
  // start-up reconcile; nothing when the engine does not come up.
  void StartOfficeReconcileAfterEngineReady();
  void StartGatewayStreams(sidecar::Supervisor& supervisor);
  void RegisterRendererEvents(const shell::runtime::Context& ctx);
  void RegisterExternalEntryEvents(const shell::runtime::Context& ctx);
  static void EnqueueExternalEntry(Hooks& hooks, const externalentry::Entry& entry);
  static void MarkExternalEntryFrontendReady(Hooks& hooks, bool ready);
  // The launch window controller over the shell's main window and the
  // fallback surface (step 6 of the start-up hook).
  std::unique_ptr<launchwindow::Controller> MakeLaunchController(const shell::runtime::Context& ctx);
  // Shows and raises the main window, whatever the launch gate says.
  static void ShowMainWindow(const std::shared_ptr<Hooks>& hooks);
  static void Show(const std::shared_ptr<Hooks>& hooks);
  static void ShowFullApp(const std::shared_ptr<Hooks>& hooks);
  static void SpotlightEnter(const std::shared_ptr<Hooks>& hooks);
  static std::shared_ptr<shellmodes::ShellModes> MakeShellModes(const std::weak_ptr<Hooks>& weak);
  // Emits page event `name` with `payload` as its only argument while the
  // shell context is there.
  static void EmitToPage(Hooks& hooks, std::string_view name, const nlohmann::json& payload);
  static void RegisterGatewayMcpServers(Hooks& hooks);
  static void RunGatewayRegistrationRound(Hooks& hooks);
  static void ConvergePolicy(const std::filesystem::path& agent_home);
  static ctx::Context QuitContext(Hooks& hooks);
  // The shell context for one use outside shell_mu, so that a call into the
  // shell that calls back into the app (Quit, then BeforeClose) never takes
  // the lock twice on one thread; null once the shell is detached.
  // DetachShell waits until every use has been let go.
  static std::shared_ptr<const shell::runtime::Context> UseShell(const std::shared_ptr<Hooks>& hooks);
  static void BeginVisualShutdown(const std::shared_ptr<Hooks>& hooks);
  static void Quit(const std::shared_ptr<Hooks>& hooks);
  // False without the main window.
  static bool HideMainWindow(const std::shared_ptr<Hooks>& hooks);
  static std::shared_ptr<quitgate::Coordinator> MakeQuitGate(const std::weak_ptr<Hooks>& weak);
  // The owners of the services the runtime holds, in their stopping order.
  std::vector<shutdown::Owner> ShutdownOwners();
  // Lets go of the shell context before the shell ends: page events the
  // engine's notifiers send after this are dropped. Waits for an event being
  // sent and for every use taken by UseShell.
  void DetachShell();

  const bool start_hidden_;
  modulewiring::Runtime runtime_;
  modulewiring::Modules modules_;
  modulewiring::Deps deps_;
  const std::shared_ptr<Hooks> hooks_;

 public:
  // --- Tray, desktop pet and group chat attention (tray.cpp) ---
  // Show, then "zolt:navigate" with `path`, also when Show held the window back.
  void TrayNavigate(const std::string& path);
  // Inside the binding guard: revokes any computer use the engine holds
  // (contained), then "zolt:emergency-stop".
  void EmitEmergencyStop();
  void EmitOpenProblemReport();
  // The desktop pet's moments as page events; a bubble opening shows the app first.
  void EmitPetInteract();
  void EmitPetHidden();
  void EmitPetHover();
  void EmitPetBubbleOpen();
  void EmitPetBubbleDismissed();
  // Start at login off when it is on, on otherwise; a failure is only logged.
  void ToggleAutostart();
  appwiring::traymenu::DaemonState TrayDaemonState() const;
  // The tray's engine status line and group chat line in the tray language.
  std::string TrayDaemonStatus() const;
  std::string TrayGroupChatStatus() const;
  // The group chat's attention reports go here; the tray line reads them.
  appwiring::traymenu::GroupChatAttention& group_chat_attention();

 private:
  struct TrayGlue;
  static std::shared_ptr<TrayGlue> MakeTrayGlue();
  // Called by Startup, last: the tray icon in the user's language.
  void StartTray();
  // Called by Shutdown: the icon goes, and no later start brings it back.
  void StopTray();
  static void TrayNavigate(const std::shared_ptr<Hooks>& hooks, const std::string& path);
  static void EmitEmergencyStop(Hooks& hooks);
  // Emits page event `name` without arguments while the shell context is there.
  static void EmitBare(Hooks& hooks, std::string_view name);
  const std::shared_ptr<TrayGlue> tray_ = MakeTrayGlue();
  // --- end of tray ---
};

}  // namespace zolt::apphost
