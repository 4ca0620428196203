#pragma once
// The composition root's parts: a feature module with its boot steps and its
// bound objects, the context every step runs with, and the app host's values.
//
//   class Module final : public modulewiring::Module {
//     std::string Name() const override { return "kernel"; }
//     std::vector<Step> Steps() const override { return {{92, "runtime base", BuildBase}}; }
//     std::vector<BoundEntry> Bindings(const Context& c) const override {
//       return {Bound(c.runtime.runtime_context)};
//     }
//   };
//
// Modules keep no state: each is a value the root holds in its fixed list.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modulewiring/runtime.h"
#include "backend/modulewiring/slot.h"
#include "backend/primitives/buildenv/hub_environment.h"
#include "backend/primitives/ctx/context.h"
#include "shell/bindings/describe.h"

namespace zolt::modulewiring {

// The hub environment in force, replaced whole when the user switches it.
using SharedEnvironment = std::atomic<std::shared_ptr<const buildenv::Environment>>;

// The app host's values and callbacks, set before boot and only read by the
// steps. A callback left empty is one the app host does not offer; values
// typed NotBuilt belong to features this build does not have yet.
struct Deps {
  std::string version;
  BootResult boot;
  // Marks a boot phase on the app host's recorder, which keeps the first mark
  // of a name.
  std::function<void(std::string_view phase)> mark_boot_phase;
  std::function<ctx::Context()> context;
  std::function<ctx::Context()> quit_context;
  std::function<bool()> shutdown_started;
  std::function<void()> mark_updater_handoff;
  std::function<void(bool unreachable)> set_enterprise_resume_unreachable;
  std::shared_ptr<SharedEnvironment> tollan_env;
  std::function<Result<void>(const buildenv::Environment&)> apply_tollan_environment;
  std::function<void(const std::filesystem::path& agent_home)> register_policy_convergence;
  std::function<void(const std::filesystem::path& agent_home)> harden_stored_credentials;
  std::function<bool()> session_diag_logs_default_off;
  std::function<std::string()> tollan_user_id;
  std::shared_ptr<NotBuilt<"BrowserPaneWindowState">> browser_pane_window_state;
  std::function<bool()> group_chat_surface_built;
  std::shared_ptr<NotBuilt<"GroupChatAgentParticipants">> group_chat_agent_participants;
  std::shared_ptr<NotBuilt<"GroupChatRemoteRooms">> group_chat_remote_rooms;
  std::function<void()> show;
  std::function<void()> show_full_app;
  std::function<void(std::string route)> tray_navigate;
  std::function<void()> emit_pet_interact;
  std::function<void()> emit_pet_hidden;
  std::function<void()> emit_pet_hover;
  std::function<void()> emit_pet_bubble_open;
  std::function<void()> emit_pet_bubble_dismissed;
  std::shared_ptr<NotBuilt<"ParentWindow">> parent_window;
  std::shared_ptr<NotBuilt<"Switch">> computer_use_registration;
  std::shared_ptr<NotBuilt<"Switch">> browser_pane_registration;
  // The budget and hard-fail attempts of a managed OfficeCLI registration.
  struct OfficeApplyPolicy {
    std::chrono::nanoseconds budget = std::chrono::seconds(300);
    int hard_fail_attempts = 5;
  };
  OfficeApplyPolicy office_apply_policy{};
};

// What every step runs with. Used on the boot thread only; hooks that keep
// it past boot read the runtime record, which is safe from any thread.
struct Context {
  Runtime& runtime;
  const Deps& deps;
  buildenv::Environment env;  // The hub environment, once the account step has resolved it.
  std::shared_ptr<NotBuilt<"VuruvaFiles">> vuruva_files;  // The co-work file access registry.
};

struct Step {
  int at = 0;        // Order key: steps run lowest first.
  std::string name;  // Carried for logs and checks; never used for ordering.
  std::function<void(Context&)> build;
};

// The build of a step whose feature is not in this build yet: it builds
// nothing and its fields stay empty, which every later reader accepts.
inline void NotInThisBuild(Context&) {}

// One object for the page: the type it is registered under, whether a step
// built it, and its registration (the object, or a stand-in whose methods
// answer "<Type> is not available in this build").
struct BoundEntry {
  std::string type;
  bool filled = false;
  std::shared_ptr<const void> holder;  // Keeps the object or the stand-in alive.
  shell::bindings::BoundObject object;
};

// The entry for the object in `slot` as it is now.
template <typename T>
BoundEntry Bound(const Slot<T>& slot) {
  std::string type = T::Describe().type_name;
  if (std::shared_ptr<T> object = slot.Get()) {
    shell::bindings::BoundObject bound = shell::bindings::Bind(object.get());
    return {std::move(type), true, std::move(object), std::move(bound)};
  }
  // Each stand-in needs an address of its own: the registry tells objects apart by it.
  struct StandIn {
    char identity = 0;
  };
  auto stand_in = std::make_shared<StandIn>();
  shell::bindings::BoundObject bound =
      shell::bindings::BindUnavailable<T>(stand_in.get(), Error(type + " is not available in this build"));
  return {std::move(type), false, std::move(stand_in), std::move(bound)};
}

class Module {
 public:
  virtual ~Module() = default;
  // The module's name in the catalogue.
  virtual std::string Name() const = 0;
  // The module's boot steps in its own order; a fresh list each call.
  virtual std::vector<Step> Steps() const = 0;
  // The module's bound objects in its order, each read from its runtime field
  // at this call.
  virtual std::vector<BoundEntry> Bindings(const Context& context) const = 0;
};

using Modules = std::vector<std::unique_ptr<const Module>>;

}  // namespace zolt::modulewiring
