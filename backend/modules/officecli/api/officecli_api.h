#pragma once
// The bound object `OfficecliAPI`: the page's view of the OfficeCLI readiness
// service. The page reads the current snapshot, asks for a refresh and
// listens to "managed-cli:officecli:snapshot", which carries every published
// snapshot once the host has given the window context; snapshots published
// before that reach no page and are not replayed.
//
//   auto api = NewManagedOfficeAPI({.agent_dir = home, .registrar = server, .quit = quit});
//   api->SetContext(window);          // host, when the window shell starts
//   api->StartupReconcile(window_ctx);  // host, once the engine runs
//
// Thread-safety: any thread; the context lock is never held while emitting.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/adapters/officecli/registrar.h"
#include "backend/modules/officecli/service/service.h"
#include "shell/bindings/describe.h"

namespace zolt::shell::runtime {
struct Context;
}
namespace zolt::managedsettings {
class ManagedSettings;
}

namespace zolt::officecli::api {

inline constexpr std::string_view kSnapshotEvent = "managed-cli:officecli:snapshot";
// How long Reconcile and RefreshReadiness wait for a reconcile.
inline constexpr std::chrono::seconds kCallLimit{20};

using WindowContext = std::shared_ptr<const shell::runtime::Context>;
// Sends the page event `name` with `payload` as its one argument.
using EventsEmit = std::function<void(const WindowContext& window, std::string_view name, const nlohmann::json& payload)>;
// The window shell's event emitter.
void EmitToPage(const WindowContext& window, std::string_view name, const nlohmann::json& payload);

// The page's answer to Probe: keys installed, version, healthy, reason
// (left out when empty).
struct OfficecliReadiness {
  bool installed = false;
  std::string version{};
  bool healthy = false;
  std::string reason{};
};
void to_json(nlohmann::json& out, const OfficecliReadiness& r);

}  // namespace zolt::officecli::api

namespace zolt::officecli::service {
// Keys path, ok, reason (left out when empty).
void to_json(nlohmann::json& out, const InstallResult& r);
}  // namespace zolt::officecli::service

namespace zolt::officecli::api {

class OfficecliAPI {
 public:
  // `call_limit` bounds Reconcile and RefreshReadiness.
  OfficecliAPI(std::shared_ptr<service::OfficeService> svc, EventsEmit emit,
               std::chrono::nanoseconds call_limit = kCallLimit);
  static shell::bindings::TypeDescription<OfficecliAPI> Describe();

  // --- Bound ---
  // Reconciles with no limit of its own.
  service::InstallResult EnsureInstalled();
  service::ManagedOfficeReadiness Snapshot();
  // Within the call limit; past it the running flight's checking snapshot.
  service::ManagedOfficeReadiness Reconcile();
  // Within the call limit; past it checking and not ready.
  service::ManagedOfficeReadiness RefreshReadiness();
  OfficecliReadiness Probe(std::string path);

  // --- Host ---
  void StartupReconcile(const ctx::Context& context);
  void SetContext(WindowContext window);

  // The service's emitter: the snapshot as the page event, or dropped while
  // no window context is set.
  void emitSnapshot(const service::ManagedOfficeReadiness& snapshot);

 private:
  const std::shared_ptr<service::OfficeService> svc_;
  const EventsEmit emit_;
  const std::chrono::nanoseconds call_limit_;
  std::mutex ctx_mu_;
  WindowContext ctx_;  // Guarded by ctx_mu_.
};

struct ManagedOfficeDeps {
  std::filesystem::path agent_dir{};
  // The session MCP server's managed registrar; may be absent.
  std::shared_ptr<ManagedRegistrar> registrar{};
  // Managed policy for the start-up reconcile's module check; may be absent
  // (then no start-up reconcile runs). Must outlive the API.
  managedsettings::ManagedSettings* policy = nullptr;
  std::function<ctx::Context()> quit{};
  EventsEmit emit = EmitToPage;
};

// The service with its adapters over the shared coordinator of managed
// command-line installs (<agent>/managed-cli-operations; absent, after the
// log "managed CLI coordinator unavailable", when it cannot be opened), and
// the API with its emitter installed before anything can reconcile.
std::shared_ptr<OfficecliAPI> NewManagedOfficeAPI(ManagedOfficeDeps deps);

}  // namespace zolt::officecli::api
