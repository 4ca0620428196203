#include "app/entry/entry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/entry/modes.h"
#include "backend/adapters/embeddedengine/embedded_engine.h"
#include "backend/adapters/launchresolver/launchresolver.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/prewarm.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/contract/errors/panic.h"
#include "backend/appwiring/apphost/desktop_log.h"
#include "backend/appwiring/apphost/phases.h"
#include "backend/appwiring/apphost/process_errors.h"
#include "backend/appwiring/apphost/recovery.h"
#include "backend/appwiring/apphost/relaunch.h"
#include "backend/appwiring/apphost/startup_env.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/env.h"
#include "backend/platform/orphangate/orphangate.h"
#include "backend/platform/singleinstance/singleinstance.h"
#include "frontend/files_generated.h"
#include "shell/app/app.h"
#include "shell/preflight/preflight.h"

extern char** environ;

namespace zolt::entry {
namespace {

// The page the main window shows, carried in the program.
assetserver::Files FrontendFiles() {
  assetserver::Files files;
  for (const frontend::EmbeddedFile& file : frontend::kFiles) files.emplace(file.name, file.content);
  return files;
}

bool HasArg(std::span<const std::string> args, std::string_view wanted) {
  for (const std::string& arg : args) {
    if (arg == wanted) return true;
  }
  return false;
}

// Whether this launch goes on: false when it was handed to the running
// instance or gave up waiting for it (the resolver logs which). After the
// boot, a launch that claimed the home only once another instance let go
// first waits for the browser that instance may have left behind.
bool LaunchProceeds(launchresolver::Resolver* resolver, std::string_view instance_id, bool booted,
                    orphangate::Gate& orphans) {
  if (resolver == nullptr) return true;
  const launchresolver::Outcome outcome = resolver->ResolveLaunch(instance_id, booted);
  if (booted && outcome == launchresolver::Outcome::kClaimedAfterWaiting) orphans.Await();
  return outcome != launchresolver::Outcome::kHandedOff && outcome != launchresolver::Outcome::kGaveUp;
}

// A later launch's arguments, handed over while this instance runs.
void OnSecondInstanceLaunch(const singleinstance::SecondInstanceData& data) {
  applog::For("app").Info("second instance launch",
                          {{"args", fmt::format("{}", fmt::join(data.args, " "))},
                           {"cwd", data.working_directory},
                           {"start_hidden", HasArg(data.args, apphost::kStartHiddenSwitch)}});
}

// The desktop application: from the desktop log to the end of the window
// shell's run.
int RunDesktopLogged(std::span<const std::string> args, const std::filesystem::path& agent_home,
                     apphost::DesktopLog* desktop_log);

int RunDesktop(std::span<const std::string> args) {
  const std::filesystem::path agent_home = agenthome::Dir();
  const std::unique_ptr<apphost::DesktopLog> desktop_log = apphost::InitDesktopLog(agent_home / "logs");
  try {
    return RunDesktopLogged(args, agent_home, desktop_log.get());
  } catch (...) {
    // Recorded, then raised again: the process still ends as a crash, whose
    // report lands in desktop-crash.log.
    const CaughtPanic panic = CatchCurrent();
    apphost::RecordProcessPanic(panic.value, panic.stack);
    if (desktop_log) {
      if (auto synced = desktop_log->Sync(); !synced) {
        applog::Plain("desktop.log not flushed: " + synced.error().Text());
      }
    }
    throw;
  }
}

int RunDesktopLogged(std::span<const std::string> args, const std::filesystem::path& agent_home,
                     apphost::DesktopLog* desktop_log) {
  const applog::Logger log = applog::For("app");
  apphost::Phases().Mark("log_ready");
  apphost::ClearLoopbackProxyEnv();

  // One desktop per agent home: this launch waits for a starting one, or hands
  // its arguments to the running one and ends.
  const std::string instance_id = launchresolver::AgentRootID(agent_home);
  const std::vector<std::string> launch_args(args.begin(), args.end());
  std::unique_ptr<launchresolver::Resolver> resolver;
  auto channel_dir = singleinstance::ChannelDirectory(agent_home);
  if (channel_dir) {
    resolver = std::make_unique<launchresolver::Resolver>(*channel_dir, launch_args);
  } else {
    log.Warn("single instance unavailable", {{"err", channel_dir.error()}});
  }
  // The window's browser profile: a browser a previous instance left on it
  // is waited for before this one starts.
  const std::filesystem::path profile_dir = agent_home / "desktop" / "webview";
  orphangate::Gate orphans({.profile_dir = profile_dir});
  if (!LaunchProceeds(resolver.get(), instance_id, false, orphans)) return 0;

  const bool start_hidden = HasArg(args, apphost::kStartHiddenSwitch);
  // The exit guard ends the process with the log flushed when the teardown
  // hangs; the teardown closes the log itself when it ends in time.
  apphost::App app(start_hidden, {.exit = [desktop_log](int code) { apphost::CloseLogAndExit(desktop_log, code); },
                                  .close_log =
                                      [desktop_log] {
                                        if (desktop_log != nullptr) desktop_log->Close();
                                      }});
  app.EnqueueExternalEntryArgs(launch_args, externalentry::kSourceInitialLaunch);
  if (auto booted = app.Boot(ZOLT_VERSION); !booted) {
    apphost::RecordProcessError(apphost::kBootError, booted.error());
    log.Error("boot failed", {{"err", booted.error()}});
    return 1;
  }
  apphost::Phases().Mark("boot_completed");

  shell::app::App options;
  options.title = "Zolt";
  options.width = 1120;
  options.height = 760;
  options.min_width = 480;
  options.min_height = 640;
  // Always created hidden: the app's first-paint gate decides when the window
  // is first shown (never, for a hidden start, until asked).
  options.start_hidden = true;
  options.hide_window_on_close = true;
  options.frameless = true;
  options.enable_default_context_menu = true;
  options.drag_and_drop = shell::app::DragAndDrop{.enable_file_drop = true};
  options.background_colour = shell::runtime::RGBA{.r = 15, .g = 20, .b = 32, .a = 0};
  options.asset_server = assetserver::Options{
      .assets = FrontendFiles(),
      .middleware = [](assetserver::Handler next) -> assetserver::Handler {
        return [next = std::move(next)](assetserver::ResponseWriter& w, const assetserver::Request& r) {
          apphost::Phases().MarkOnce("webview_first_request");
          next(w, r);
        };
      }};
  for (modulewiring::BoundEntry& entry : app.Bindings()) options.bind.push_back(std::move(entry.object));
  options.on_startup = [&app](const shell::runtime::Context& ctx) { app.Startup(ctx); };
  options.on_dom_ready = [&app](const shell::runtime::Context& ctx) { app.DomReady(ctx); };
  options.on_before_close = [&app](const shell::runtime::Context& ctx) { return app.BeforeClose(ctx); };
  options.on_shutdown = [&app](const shell::runtime::Context& ctx) { app.Shutdown(ctx); };
  options.linux_options.webview_user_data_path = profile_dir;
  options.linux_options.notification_categories_file = agent_home / "desktop" / "notification-categories.json";
  options.linux_options.headless_for_test = sys::EnvOr("ZOLT_SHELL_HEADLESS_FOR_TEST", "") == "1";
  // The shell's log output is also its renderer recovery host.
  options.logger = apphost::NewRecoveryLogger({.output = std::make_shared<shell::shelllog::AppLogOutput>(),
                                               .logs_dir = agent_home / "logs",
                                               .stopping = [quit = app.QuitContext()] { return quit.Done(); },
                                               .quit = [&app] { app.Quit(); }});

  orphans.Await();
  if (!LaunchProceeds(resolver.get(), instance_id, true, orphans)) return 0;
  // The window shell's instance lock and receiver, for the rest of the process.
  singleinstance::SetupResult instance;
  if (channel_dir) {
    instance = singleinstance::SetupSingleInstance(
        *channel_dir,
        {.unique_id = instance_id,
         .on_second_instance_launch =
             [&app](const singleinstance::SecondInstanceData& data) {
               OnSecondInstanceLaunch(data);
               app.HandleSecondInstanceLaunch(data.args);
             }},
        launch_args);
    if (instance.outcome == singleinstance::SetupOutcome::kHandedOff) return 0;
  }

  apphost::Phases().Mark("pavix_run");
  if (auto ran = shell::app::Run(std::move(options)); !ran) {
    log.Warn("pavix exit", {{"err", ran.error()}});
    apphost::RecordProcessError(apphost::kPavixRunError, ran.error());
    // A shell that could not start at all is a failed launch, not a run that ended.
    if (errors::Is(ran.error(), preflight::ErrChromiumNotInstalled)) return 1;
  }
  // Owners the teardown abandoned at its budget may still run: the process
  // ends without static destructors under them.
  apphost::CloseLogAndExit(desktop_log, 0);
}

}  // namespace

int Run(int argc, char** argv) {
  apphost::CaptureRelaunchState(argc, argv, environ);
  apphost::Phases();  // The boot phases count from here.
  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (const std::optional<int> code = RunExecutableNameMode(program, stderr)) return *code;
  // Before any policy is read: the carried engine's pinned digest is what
  // makes this a release build, whose managed settings come from the machine
  // alone (the managed package mode reads them).
  const embeddedengine::CarriedEngine carried = embeddedengine::Carried();
  sidecar::RegisterCarriedEngine(carried.gzip, carried.expected_digest, carried.content_digest);
  if (const std::optional<int> code = RunEarlyMode(args, stderr)) return *code;
  if (!args.empty() && args.front() == "--version") {
    fmt::print("zolt {}\n", ZOLT_VERSION);
    return 0;
  }

  apphost::ApplyChannelLogDefault(ZOLT_VERSION);
  safego::SetPanicHandler([](const Error& value, std::string_view stack) {
    apphost::RecordProcessPanic(value, stack);
  });

  if (!args.empty() && args.front() == "--zolt-cli") return RunCommandLineProxy(args, stderr);
  if (const std::optional<int> code = RunLateMode(args, stderr)) return *code;
  if (const std::optional<int> code = sidecar::RunPrewarmMode(argc, argv)) {
    // An extraction still running past the mode's time limit is abandoned.
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  return RunDesktop(args);
}

}  // namespace zolt::entry
