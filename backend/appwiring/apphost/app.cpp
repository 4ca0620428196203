#include "backend/appwiring/apphost/app.h"

#include <optional>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/phases.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modulewiring/boot.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/sys/file.h"

namespace zolt::apphost {
namespace {

// The agent home and its logs directory are private to the user.
constexpr mode_t kAgentDirMode = 0700;

}  // namespace

Result<modulewiring::BootResult> EmbedBoot(const std::filesystem::path& agent_home) {
  TRY_CTX(sys::MkdirAll(agent_home / "logs", kAgentDirMode), "ensure agent dir");
  std::shared_ptr<sidecar::Supervisor> supervisor = sidecar::Supervisor::New(agent_home);
  supervisor->SetPhaseMark([](std::string_view phase) { Phases().MarkOnce(phase); });
  return modulewiring::BootResult{.agent_dir = agent_home, .supervisor = std::move(supervisor)};
}

Result<void> App::Boot(std::string_view version) {
  std::optional<Result<void>> booted;
  // A panicking step ends the boot: the guard turns it into the boot's error.
  const bool panicked = bindingsafe::Contain("App.Boot", [&] { booted = BootUnguarded(version); });
  if (panicked) return Fail(std::string("App.Boot failed internally (panic); the error has been reported"));
  return *booted;
}

Result<void> App::BootUnguarded(std::string_view version) {
  modulewiring::BootResult boot = TRY_CTX(EmbedBoot(agenthome::Dir()), "embed.Boot");
  deps_.version = std::string(version);
  deps_.boot = std::move(boot);
  deps_.session_diag_logs_default_off = [] { return false; };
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
