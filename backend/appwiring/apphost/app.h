#pragma once
// The one App of the process: the runtime record the boot steps fill, and the
// boot itself. The embedded boot layer makes the agent home's logs directory
// and the engine supervisor; then the boot steps of the module list run in
// their order.
//
//   apphost::App app(start_hidden);
//   if (auto booted = app.Boot(version); !booted) ...  // "boot failed"
//   std::vector<modulewiring::BoundEntry> bound = app.Bindings();
//
// Thread-safety: NewAppForLaunch, Boot and Bindings on the entry's thread,
// before the window shell starts; afterwards the runtime record is read-only.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modulewiring/module.h"
#include "backend/modulewiring/runtime.h"

namespace zolt::apphost {

// The embedded boot layer: ensures <agent home>/logs and makes the engine
// supervisor for the agent home, which marks "sidecar_ready" in Phases() the
// first time an engine becomes ready. Errors: "ensure agent dir: <cause>".
Result<modulewiring::BootResult> EmbedBoot(const std::filesystem::path& agent_home);

class App {
 public:
  explicit App(bool start_hidden) : start_hidden_(start_hidden) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs once. Errors: "embed.Boot: ensure agent dir: ..."; a panic inside
  // becomes the error "App.Boot failed internally (panic: ...)...", reported,
  // and the remaining steps do not run.
  Result<void> Boot(std::string_view version);

  // The bound objects of every module, in module order; after a panic inside,
  // reported, an empty list.
  std::vector<modulewiring::BoundEntry> Bindings();

  bool start_hidden() const { return start_hidden_; }
  modulewiring::Runtime& runtime() { return runtime_; }

 private:
  Result<void> BootUnguarded(std::string_view version);

  const bool start_hidden_;
  modulewiring::Runtime runtime_;
  modulewiring::Modules modules_;
  modulewiring::Deps deps_;
};

}  // namespace zolt::apphost
