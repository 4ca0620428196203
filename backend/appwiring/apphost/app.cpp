#include "backend/appwiring/apphost/app.h"

#include <mutex>
#include <optional>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/native_host.h"
#include "backend/appwiring/apphost/phases.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modules/sidecar/supervisorport/supervisorport.h"
#include "backend/modules/system/credentials/credentials.h"
#include "backend/modulewiring/boot.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/sys/file.h"

namespace zolt::apphost {
namespace {

// The agent home and its logs directory are private to the user.
constexpr mode_t kAgentDirMode = 0700;

// The adapter slots are process-wide and read without a lock: filled once,
// before the first boot, never replaced while engine objects read them.
void InstallSupervisorAdaptersOnce() {
  static std::once_flag installed;
  std::call_once(installed, [] { sidecar::supervisorport::InstallSupervisorAdapters(); });
}

}  // namespace

Result<modulewiring::BootResult> EmbedBoot(const std::filesystem::path& agent_home) {
  TRY_CTX(sys::MkdirAll(agent_home / "logs", kAgentDirMode), "ensure agent dir");
  std::shared_ptr<sidecar::Supervisor> supervisor = sidecar::Supervisor::New(agent_home);
  supervisor->SetPhaseMark([](std::string_view phase) { Phases().MarkOnce(phase); });
  wireRecursiveNativeHost(*supervisor);
  return modulewiring::BootResult{.agent_dir = agent_home, .supervisor = std::move(supervisor)};
}

App::Hooks::Hooks(QuitOptions options)
    : quit(std::move(options)),
      pending(std::make_shared<PendingOwners>()),
      exit_guard({.exit = quit.exit,
                  .pending =
                      [pending = pending] {
                        const std::lock_guard lock(pending->mu);
                        return pending->names;
                      },
                  .report = {}}) {}

App::App(bool start_hidden, QuitOptions quit)
    : start_hidden_(start_hidden), hooks_(std::make_shared<Hooks>(std::move(quit))) {
  hooks_->quit_gate = MakeQuitGate(hooks_);
  hooks_->shell_modes = MakeShellModes(hooks_);
  deps_.tollan_env = std::make_shared<modulewiring::SharedEnvironment>();
  // The pass holds the hook state weakly: a round asked for at exit finds it gone.
  hooks_->gateway_registration = std::make_unique<converge::Coalescer>(
      [weak = std::weak_ptr<Hooks>(hooks_)] {
        if (std::shared_ptr<Hooks> hooks = weak.lock()) RunGatewayRegistrationRound(*hooks);
      });
}

Result<void> App::Boot(std::string_view version) {
  std::optional<Result<void>> booted;
  // A panicking step ends the boot: the guard turns it into the boot's error.
  const bool panicked = bindingsafe::Contain("App.Boot", [&] { booted = BootUnguarded(version); });
  if (panicked) return Fail(std::string("App.Boot failed internally (panic); the error has been reported"));
  return *booted;
}

App::~App() { DetachShell(); }

Result<void> App::BootUnguarded(std::string_view version) {
  modulewiring::BootResult boot = TRY_CTX(EmbedBoot(agenthome::Dir()), "embed.Boot");
  // The engine objects the steps build read the supervisor through its port.
  InstallSupervisorAdaptersOnce();
  deps_.version = std::string(version);
  deps_.boot = std::move(boot);
  deps_.mark_boot_phase = [](std::string_view phase) { Phases().MarkOnce(phase); };
  deps_.session_diag_logs_default_off = [] { return false; };
  // The context itself, not the hook state: modules keep this for their life.
  deps_.quit_context = [quit = QuitContext(*hooks_)] { return quit; };
  deps_.shutdown_started = [this] { return ShutdownStarted(); };
  deps_.show = [this] { Show(); };
  deps_.show_full_app = [this] { ShowFullApp(); };
  deps_.mark_updater_handoff = [this] { MarkUpdaterHandoff(); };
  deps_.harden_stored_credentials = ::zolt::system::credentials::HardenStoredCredentials;
  deps_.apply_tollan_environment = [this](const buildenv::Environment& env) { return ApplyTollanEnvironment(env); };
  deps_.register_policy_convergence = [this](const std::filesystem::path& agent_home) {
    RegisterPolicyConvergence(agent_home);
  };
  modules_ = appwiring::ModuleList();
  modulewiring::Run(runtime_, modules_, deps_);
  return Ok();
}

std::vector<modulewiring::BoundEntry> App::Bindings() {
  std::vector<modulewiring::BoundEntry> bound;
  bindingsafe::Contain("App.Bindings", [&] { bound = modulewiring::Bindings(runtime_, modules_); });
  return bound;
}

}  // namespace zolt::apphost
