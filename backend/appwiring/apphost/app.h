#pragma once
// The one App of the process: the runtime record the boot steps fill, the
// boot itself, and the window shell's lifecycle hooks. The embedded boot layer
// makes the agent home's logs directory and the engine supervisor; then the
// boot steps of the module list run in their order. Once the shell has made
// the (hidden) main window it calls Startup, which starts the engine stack;
// DomReady follows each load of the page.
//
//   apphost::App app(start_hidden);
//   if (auto booted = app.Boot(version); !booted) ...  // "boot failed"
//   std::vector<modulewiring::BoundEntry> bound = app.Bindings();
//   options.on_startup = [&app](const shell::runtime::Context& ctx) { app.Startup(ctx); };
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
#include <filesystem>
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
#include "backend/contract/errors/result.h"
#include "backend/modulewiring/module.h"
#include "backend/modulewiring/runtime.h"
#include "backend/primitives/buildenv/hub_environment.h"
#include "backend/primitives/converge/converge.h"
#include "backend/primitives/ctx/context.h"
#include "shell/runtime/runtime.h"

namespace zolt::apphost {

// The embedded boot layer: ensures <agent home>/logs and makes the engine
// supervisor for the agent home, which marks "sidecar_ready" in Phases() the
// first time an engine becomes ready. Errors: "ensure agent dir: <cause>".
Result<modulewiring::BootResult> EmbedBoot(const std::filesystem::path& agent_home);

// The renderer identity a renderer page event names: its first argument when
// the event has at least two and both of the first two are numbers, neither
// NaN; otherwise none and the event is ignored.
std::optional<double> RendererIdentity(const nlohmann::json& args);

class App {
 public:
  explicit App(bool start_hidden);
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
  // The app's show of the main window: asks the first-paint gate first and
  // shows the window only once the launch is decided (before that, the gate
  // shows it itself, at the latest after a short watchdog).
  void Show();
  // A later launch handed over by the single-instance receiver: brings the
  // window to the front unless that launch asked to start hidden.
  void HandleSecondInstanceLaunch(const std::vector<std::string>& args);

  // Lets go of the shell context before the shell ends: page events the
  // engine's notifiers send after this are dropped. Waits for an event being
  // sent; any thread.
  void DetachShell();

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

  // Ends when the application begins to quit; made on first use.
  ctx::Context QuitContext();

  // Quits through the shell, as the window's own close does; does nothing
  // before Startup or after DetachShell. Any thread. (recovery.cpp)
  void Quit();

  bool start_hidden() const { return start_hidden_; }
  modulewiring::Runtime& runtime() { return runtime_; }
  // The enterprise session signals of the page's renderers.
  SessionSignals& enterprise_signals() { return hooks_->enterprise_signals; }

 private:
  // What the hooks leave behind for other tasks (the supervisor's notifiers,
  // page-event listeners, registration rounds). Shared with those tasks, which
  // may outlive the App at exit.
  struct Hooks {
    // Held shared while the shell context is used, so DetachShell cannot end
    // it under a page event being sent.
    std::shared_mutex shell_mu;
    // Empty until Startup and again after DetachShell. Guarded by shell_mu.
    std::shared_ptr<const shell::runtime::Context> ctx;
    std::atomic<bool> shell_hidden{false};
    SessionSignals enterprise_signals;
    converge::RoundVerdict gateway_register_pending_auth;
    // Pass: a registration round. Made with the App, no spawn hook.
    std::unique_ptr<converge::Coalescer> gateway_registration;
    // Written by Startup before it sets `ctx`; read after `ctx` is seen.
    std::shared_ptr<modulewiring::NotBuilt<"SessionMcp">> session_mcp;
    std::weak_ptr<sidecar::Supervisor> supervisor;  // Weak: the supervisor holds the notifiers.

    // The first-paint gate of the main window: made by Startup before it sets
    // `ctx`, so whoever sees `ctx` sees the gate too.
    std::unique_ptr<launchwindow::Controller> launch;
    std::atomic<bool> shutting_down{false};  // Set by DetachShell.

    std::mutex quit_mu;
    std::optional<ctx::Cancelable> quit;  // Guarded by quit_mu; made on first use.
  };

  Result<void> BootUnguarded(std::string_view version);
  void StartSidecarStack();
  void RegisterRendererEvents(const shell::runtime::Context& ctx);
  // The launch window controller over the shell's main window and the
  // fallback surface (step 6 of the start-up hook).
  std::unique_ptr<launchwindow::Controller> MakeLaunchController(const shell::runtime::Context& ctx);
  static void ShowMainWindow(Hooks& hooks);
  // Emits page event `name` with `payload` as its only argument while the
  // shell context is there.
  static void EmitToPage(Hooks& hooks, std::string_view name, const nlohmann::json& payload);
  static void RegisterGatewayMcpServers(Hooks& hooks);
  static void RunGatewayRegistrationRound(Hooks& hooks);
  static ctx::Context QuitContext(Hooks& hooks);

  const bool start_hidden_;
  modulewiring::Runtime runtime_;
  modulewiring::Modules modules_;
  modulewiring::Deps deps_;
  const std::shared_ptr<Hooks> hooks_;
};

}  // namespace zolt::apphost
