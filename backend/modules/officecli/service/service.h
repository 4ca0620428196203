#pragma once
// The OfficeCLI readiness service: one answer to whether the agent can use
// the managed OfficeCLI now, kept current. A reconcile pass proves the
// installed generation, runs the install pipeline to repair or update it,
// registers the result with the session MCP server, installs the companion
// skill and publishes the outcome as a readiness snapshot. Reconciles are
// single-flight: callers that arrive while one runs join it. A start-up
// reconcile retries on a fixed schedule until OfficeCLI is ready or a failure
// is final.
//
//   OfficeService svc(ports);
//   svc.SetEmitter(emit);                      // once, before any reconcile
//   auto [snapshot, err] = svc.ReconcileContext(call);
//
// Lock order: the flight lock, then the publication lock, then the operation
// lock (shared). Named tasks: "officecli-reconcile" (one per flight),
// "officecli-startup-reconcile" (once), "officecli-install-quit-hold".
//
// Thread-safety: any thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/modules/officecli/service/ports.h"
#include "backend/modules/officecli/service/readiness.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::officecli::service {

// The install lane and contract id of OfficeCLI.
inline constexpr std::string_view kContractID = "office-cli";
// How long one reconcile pass may run.
inline constexpr std::chrono::minutes kReconcileLimit{12};

struct Ports {
  std::filesystem::path agent_dir{};
  std::shared_ptr<Engine> engine{};
  std::shared_ptr<RegionProvider> region{};  // May be absent.
  std::shared_ptr<Registrar> registrar{};
  std::shared_ptr<Environment> environment{};
  std::shared_ptr<SkillInstaller> skills{};
  std::shared_ptr<Prober> prober{};
  std::function<ctx::Context()> quit{};  // The application's lifetime; absent: never ends.
};

// Replacements the program leaves empty; tests fill them.
struct Overrides {
  // Runs after each start or join of a reconcile.
  std::function<void()> flight_joined{};
  // Replaces the reconcile pass; returns the snapshot it published last.
  std::function<ManagedOfficeReadiness(const ctx::Context&)> reconcile_run{};
  // Replaces the start-up retry delays (30 s, 2 min, 10 min).
  std::optional<std::vector<std::chrono::nanoseconds>> startup_retry_delays{};
};

struct Reconciled {
  ManagedOfficeReadiness snapshot;
  std::optional<Error> err;
};

// A copy of `env` with ZOLT_MANAGED_PLACEMENT set to `placement_seq` in decimal.
std::map<std::string, std::string> ManagedOfficeEnv(const std::map<std::string, std::string>& env,
                                                    int64_t placement_seq);

class OfficeService {
 public:
  explicit OfficeService(Ports ports, Overrides overrides = {});
  ~OfficeService();
  OfficeService(const OfficeService&) = delete;
  OfficeService& operator=(const OfficeService&) = delete;

  void SetEmitter(Publication::Emitter emit);
  ManagedOfficeReadiness Snapshot() const;

  // Runs or joins a reconcile and waits for it within `context`. When the
  // context ends first: the checking snapshot of the running flight and the
  // context's error (the flight goes on). While the program quits: the
  // current snapshot and the lifetime context's error; nothing starts.
  Reconciled ReconcileContext(const ctx::Context& context);
  // The same; on an error the snapshot checking, not fresh, not ready.
  ManagedOfficeReadiness RefreshReadinessContext(const ctx::Context& context);
  // Reconciles within `context`: ok when ready, else the reason.
  InstallResult EnsureInstalled(const ctx::Context& context);
  // Starts the start-up reconcile once, unless the self-update module is off.
  void StartupReconcile(const ctx::Context& context);
  // The prober's answer (the companion skill installed first when it says
  // installed); "not-installed" without a prober.
  ProbeResult Probe(const std::string& path);

 private:
  struct Flight;
  struct QuiesceRecord;

  ctx::Context Lifetime() const;
  OperationRef LatestOperation() const;
  ManagedOfficeReadiness RunPass(const ctx::Context& context);
  ManagedOfficeReadiness Pipeline(const ctx::Context& context, const std::shared_ptr<QuiesceRecord>& quiesce);
  struct Closed {
    ManagedOfficeReadiness record;
    std::optional<Error> err;
  };
  Closed CloseManagedLoop(const ctx::Context& context, const Profile& profile, const InstallOutcome& outcome);
  std::string ChooseCDN(const ctx::Context& context);
  Operation::Wait AwaitInstall(const ctx::Context& context, const std::shared_ptr<Operation>& operation);
  Result<void> QuiesceHook(const ctx::Context& context, QuiesceRecord& quiesce);
  void ResumeQuiesceIfOwed(const QuiesceRecord& quiesce);
  void Settle(const std::shared_ptr<Flight>& flight, ManagedOfficeReadiness result);
  void InstallSkill();
  void StartupLoop(const ctx::Context& context);

  const Ports ports_;
  const Overrides overrides_;
  Publication publication_;

  std::mutex flight_mu_;
  std::shared_ptr<Flight> flight_;  // Guarded by flight_mu_.

  mutable std::shared_mutex operation_mu_;
  std::string operation_id_;     // Guarded by operation_mu_.
  uint64_t operation_epoch_ = 0;  // Guarded by operation_mu_.

  std::once_flag startup_once_;
  // Every task of the service; the destructor waits for them.
  safego::TaskGroup tasks_;
};

}  // namespace zolt::officecli::service
