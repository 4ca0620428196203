#pragma once
// Internal to the supervisor's module: the record behind a Supervisor, its
// generations, lifecycle and supervise loop. Other modules use supervisor.h;
// the parts the record holds have headers of their own.
//
// Locking: `mu` guards every non-atomic field below unless a field says
// otherwise. Operations named ...Locked expect the caller to hold `mu`; the
// others take it themselves and must not be called with it held. Lock order:
// `apple_calendar_config_migration_mu`, then `mu`, then the pidfile mutation
// lock; the engine executable's, the engine log's, the event journal's and
// the notices' own locks are innermost. Every state change re-checks under
// `mu` that it still belongs to the current generation, so the last Start,
// Restart or Stop wins.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/egress_gateway.h"
#include "backend/adapters/sidecar/engine_child.h"
#include "backend/adapters/sidecar/engine_executable.h"
#include "backend/adapters/sidecar/engine_log.h"
#include "backend/adapters/sidecar/event_journal.h"
#include "backend/adapters/sidecar/native_bootstrap.h"
#include "backend/adapters/sidecar/notices.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/checkpoint_restore.h"
#include "backend/adapters/sidecar/computer_use.h"
#include "backend/adapters/sidecar/private_channel.h"
#include "backend/adapters/sidecar/safe_boot.h"
#include "backend/adapters/sidecar/status.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "backend/adapters/sidecar/tunables.h"
#include "backend/adapters/sidecar/lockfiles/consent.h"
#include "backend/adapters/sidecar/lockfiles/imgate.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/adapters/sidecar/spawnenv/caller_identity.h"
#include "backend/adapters/sidecar/spawnenv/governed.h"
#include "backend/adapters/sidecar/spawnenv/hub_env.h"
#include "backend/adapters/sidecar/spawnenv/telemetry.h"
#include "backend/adapters/sidecar/spawnenv/node_runtime.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sysproc {
class ProcessTree;
class Cmd;
}

namespace zolt::sidecar {

// How a round of the supervise loop goes on after looking at the endpoint.
enum class RoundStart {
  kSpawn,      // Spawn a child at the endpoint now set.
  kNextRound,  // Pause, then look again (an adopted engine is watched).
  kEnd,        // The loop ends.
};

struct ListenerClassification;
struct GatewayEndpoint;

// The one question to a running child about where it keeps its memory.
struct PlacementRead {
  std::shared_ptr<const SupervisedChild> child;
  // Ended when the read has finished, whatever its result.
  ctx::Cancelable done = ctx::WithCancel(ctx::Context::Background());
  bool abandoned = false;  // Guarded by the record's `mu`.
};

// A lock for std::lock_guard that one thread may take and another release.
class StartLock {
 public:
  void lock() { held_.acquire(); }
  void unlock() { held_.release(); }

 private:
  std::binary_semaphore held_{1};
};

struct Record : std::enable_shared_from_this<Record> {
  Record(std::filesystem::path agent_home, SupervisorOps ops);

  // --- Lifecycle (Start, Stop, Restart, Close) ---
  Result<void> Start();
  void Stop();
  // The common core of Restart and RestartIf: `predicate` may be empty;
  // `restarted` is set at the moment the restart commits.
  Result<void> Restart(const std::function<bool()>& predicate, bool* restarted);
  void Close();
  // Starts the supervise task of generation `gen` (nothing when `gen` is not
  // current or a stop was requested).
  void LaunchSuperviseLocked(std::uint64_t gen);
  // The body of the supervise task; ends when its generation is over.
  void SuperviseLoop(std::uint64_t gen);
  Error GatewayTeardownBlockedLocked();
  Error AppleCalendarRestartRecoveryBlockedLocked();
  // True when there is no task, or its signal comes within the wait.
  bool WaitForSuperviseExit(const std::optional<ctx::Cancelable>& done) const;
  void ClearActiveIfCurrentGen(std::uint64_t gen);
  bool ShouldStop() const;
  bool SupersededOrStopped(std::uint64_t gen) const;
  bool SupersededOrStoppedLocked(std::uint64_t gen) const;

  // --- Status and events ---
  // The only way to change `status`: records the transition, queues the
  // notification and wakes the waiters when the label changes.
  void SetStatusLocked(SidecarStatus next);
  void RecordEventLocked(std::string_view kind, std::string_view detail);

  // --- Endpoint, adoption and notices ---
  std::string CurrentProbeEndpointURL() const;
  std::string RedirectGatewayToPortLocked(int port);
  void ResetGatewayRedirectLocked();
  bool MarkAdoptedLocked(const std::string& endpoint_url);
  void NotifyEndpointGenerationLocked();

  const std::filesystem::path agent_home;
  // The engine's loopback provider proxy: started at spawn when there is
  // anything to serve, closed when the engine is stopped.
  const std::shared_ptr<providerproxy::providerProxyRouter> provider_proxy =
      providerproxy::providerProxyRouter::Create(agent_home);
  // The two policy files of the running engine. Their locks are taken before
  // `mu`; they reach the record through a view that holds it weakly
  // (InstallLockFileHosts).
  // The engine's egress policy router: started by a spawn while egress
  // routing is active, closed when routing is off at a spawn, by a gateway
  // restart and when the engine is stopped.
  const std::shared_ptr<egress::egressPolicyRouter> egress_router = egress::egressPolicyRouter::Create(
      nullptr, std::string(egress::kKernelSidecarLane), egress::requesterFromPorts, "");
  const std::shared_ptr<lockfiles::IMModuleGate> im_gate = lockfiles::IMModuleGate::Create(agent_home);
  const std::shared_ptr<lockfiles::SwarmConsentLock> swarm_consent = lockfiles::SwarmConsentLock::Create(agent_home);

  mutable std::mutex mu;
  // Broadcast on every status change and every lifecycle flag change.
  mutable std::condition_variable cond;

  SidecarStatus status = StatusIdle{};
  // Appended to under `mu` only (RecordEventLocked); has its own lock.
  EventJournal events;

  bool supervisor_active = false;
  bool stop_requested = false;
  bool stop_in_progress = false;
  std::uint64_t stop_epoch = 0;
  bool closed = false;
  std::uint64_t supervisor_gen = 0;
  // Ended when the supervise task of the latest launch ends.
  std::optional<ctx::Cancelable> supervise_done;
  bool gateway_teardown_pending = false;
  std::string gateway_teardown_reason;
  std::uint64_t boot_epoch = 0;
  std::shared_ptr<const SupervisedChild> child;
  std::shared_ptr<sysproc::ProcessTree> child_tree;
  std::optional<SupervisorPidfile> child_pidfile;
  // Set by the destroyed Supervisor handle: the record's own tasks end.
  bool retired = false;

  std::string probe_endpoint_url;
  std::string endpoint_url;
  bool port_redirected = false;
  // The engine executable in use, its digest, libraries and version; has its
  // own lock, taken after `mu`.
  EngineExecutable executable;

  // Supervise-loop bookkeeping.
  std::optional<std::chrono::steady_clock::time_point> round_started_at;
  std::optional<std::chrono::steady_clock::time_point> transient_forgiven_since;
  int attempts = 0;
  int ready_kill_run_len = 0;
  bool degraded_heartbeat_off = false;
  bool safe_boot_round = false;
  SafeBootState safe_boot;
  // The desktop program's version, as the app host registers it.
  std::string app_version;

  // The engine log; has its own lock, taken after `mu`.
  EngineLog log;

  // Facts of the last spawned child.
  std::optional<std::chrono::steady_clock::time_point> last_spawn_at;
  std::int64_t last_spawn_log_offset = 0;
  std::string last_spawn_log_marker;
  std::uint64_t last_spawn_log_continuity = 0;
  bool last_ready_kill = false;
  std::string last_probe_diagnostic;
  std::string last_probe_diagnostic_code;
  std::optional<std::chrono::steady_clock::time_point> first_listen_at;
  std::optional<std::chrono::steady_clock::time_point> last_ready_at;

  // Taken before `mu`: keeps the launch phases of Start and Restart apart,
  // and held by a StartHold, which may end on another thread than it began.
  StartLock apple_calendar_config_migration_mu;
  bool apple_calendar_restart_recovery_pending = false;
  std::string apple_calendar_restart_recovery_reason;

  // Notifiers and the status queue; has its own lock, taken after `mu`.
  SupervisorNotices notices;

  // Policy inputs. `pre_switch` and `phase_mark` are written before the
  // supervisor is shared.
  PreSwitch pre_switch;
  std::function<void(std::string_view phase)> phase_mark;
  bool session_diag_logs_default_off = false;
  std::function<bool()> session_import_extended_sources_enabled_reader;
  std::function<bool()> cloud_execution_allowed_reader;
  // The enterprise agent policy file the engine may read, and whether an
  // enterprise distribution governs it now (called without `mu`).
  std::string agent_policy_file;
  std::function<bool()> agent_policy_governed;
  // The online authorization admin base URL; empty: none.
  std::string online_authz_base_url;
  // The restart owed to generation `online_authz_owed_gen` because that URL
  // changed while it ran; the attempt in flight (0: none), the counter
  // attempts are drawn from, and the chain that voids retries of an earlier
  // change. `online_authz_retry_after` replaces the retry timer (tests).
  bool online_authz_restart_owed = false;
  std::uint64_t online_authz_owed_gen = 0;
  std::uint64_t online_authz_rearm_attempt = 0;
  std::uint64_t online_authz_rearm_seq = 0;
  std::uint64_t online_authz_retry_chain = 0;
  std::function<void(std::chrono::nanoseconds delay, std::function<void()> action)> online_authz_retry_after;
  // Whether the memory cloud cache is on; written from any thread.
  std::atomic<bool> memory_cloud_cache{false};
  // The hub the runtime report resolved, and the ZOLT_HUB_URL the last spawn
  // that had one gave its engine.
  spawnenv::HubResolution hub_resolution;
  std::string injected_hub_url;
  // The session MCP server's caller identity: complete or empty.
  spawnenv::CallerIdentityConfig desktop_mcp_caller_identity;
  spawnenv::DaemonTelemetryEnv daemon_telemetry_env;

  // What the running child's governed legs gave it, and its Node runtime
  // preparation: set when the child is registered, cleared when it ends.
  std::shared_ptr<const spawnenv::GovernedSpawnRecord> child_governed;
  std::shared_ptr<const spawnenv::NodeRuntimePreparation> child_node_runtime;
  // The features the running engine announced when it became ready; absent
  // before. Changed only through SetChildKernelFeaturesLocked.
  std::optional<std::vector<std::string>> child_kernel_features;
  // Where the running child keeps its memory ("hub", "local", "": not
  // learned), and its one placement read.
  std::string child_memory_placement;
  std::shared_ptr<PlacementRead> child_placement_read;
  // How the last spawn's egress was set: 0 direct, 1 routed, 2 failed closed.
  // Written by the spawn task without `mu`.
  std::atomic<int> egress_spawn_posture{0};
  // The installed egress policy (empty hooks: no store in this run). Guarded by mu.
  EgressPolicyHooks egress_policy;
  // The gateway restart in progress; the mutex guards only the pointer and is
  // never held across an engine restart.
  std::mutex egress_restart_mu;
  std::shared_ptr<EgressRestartFlight> egress_restart_flight;  // Guarded by egress_restart_mu.
  // The engine restart of a gateway restart (empty: Restart); the hook runs
  // each time a caller joins a restart in progress. Set before use.
  std::function<Result<void>()> egress_daemon_restart_fn;
  std::function<void()> egress_restart_join_hook;

  // Whether the managed flag "egressPolicyRouting" is on, a policy is
  // installed and it is switched on. Reads files; without `mu`.
  bool EgressPolicyActive();
  // Leg 50: the six proxy variables at the router (or at the fail-closed
  // proxy), or untouched with the router closed when routing is off.
  spawnenv::EnvList DaemonEnvWithEgressPolicy(spawnenv::EnvList env);
  // The administrator's egress switch as text ("" without a policy).
  std::string EgressManagedSwitch();

  Tunables tunables;

  const RecordOps ops;

  // --- Spawn, readiness and the supervise loop ---
  // Looks at what listens on the endpoint and decides: adopt or hold an
  // engine of ours, reclaim a stale one, move away from a stranger or a dead
  // listener, or spawn.
  RoundStart PrepareSpawnTarget(std::uint64_t gen);
  RoundStart AdoptOrHold(std::uint64_t gen, const std::string& target, int port, const std::string& binary,
                         const SupervisorPidfile& approved, const ListenerClassification& build);
  // Moves the endpoint to a free loopback port, recording `event_format`
  // (target, port); nullopt when no port was free.
  std::optional<RoundStart> RedirectToFreePort(std::uint64_t gen, const std::string& target,
                                               std::string_view event_format, std::string_view log_message);
  // One engine child for `gen`, from start to exit. No error: a clean exit,
  // or the generation ended. A SpawnPreExecError: no child ran.
  std::optional<Error> SpawnAndWait(std::uint64_t gen);
  // Runs `fn` under `mu` when the generation is current (and, when asked,
  // supervision still active); false without running it otherwise.
  bool LockedWhileCurrent(std::uint64_t gen, bool require_active, const std::function<void()>& fn);
  void RelocateBinaryAfterPreExec(std::uint64_t gen);
  // The readiness wait of one child (its own task).
  void ReadinessTimeoutKill(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint,
                            const ctx::Context& exited);
  bool IsCurrentChildLocked(const std::shared_ptr<const SupervisedChild>& cmd) const;
  void RecordProbeDiagnostic(const std::shared_ptr<const SupervisedChild>& cmd, const struct HealthProbe& probe);
  void RecordBootShellWait(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint);
  void MarkBootShellStalled(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                            const std::string& endpoint, WallTime wait_start);
  void WatchBootShellUntilServing(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                                  const std::string& endpoint);
  void MarkIncompatible(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                        const std::string& endpoint);
  // `probe`: the health answer that found the child serving.
  void MarkReady(const std::shared_ptr<const SupervisedChild>& cmd, const struct HealthProbe& probe);
  void ReadinessKill(const std::shared_ptr<const SupervisedChild>& cmd, const ctx::Context& exited,
                     const std::string& endpoint);
  // The liveness watch of one spawned child (its own task); ends when the
  // child exits, a stop is requested, another child takes over, or after it
  // killed the silent child.
  void WatchLiveness(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint,
                     const ctx::Context& exited);
  void MarkUnresponsive(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint);
  void MarkLivenessRecovered(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint);
  void KillUnresponsive(const std::shared_ptr<const SupervisedChild>& cmd, const std::string& endpoint,
                        const ctx::Context& exited, int misses);

  // --- Spawn environment (spawn_env.cpp) ---
  struct SpawnEnv {
    spawnenv::EnvList env;
    std::shared_ptr<spawnenv::GovernedSpawnRecord> governed;
  };
  // The engine environment of one spawn, its legs in their fixed order, and
  // the governed spawn record; fills `preparation`. `owned` (may be empty)
  // tells, under `mu`, whether the spawn that asked is still current; once it
  // answers no, the legs after the ownership check are skipped. Takes `mu`
  // itself, briefly: call without it.
  SpawnEnv AssembleDaemonSpawnEnvWithNodeRuntime(const std::function<bool()>& owned, const std::string& endpoint,
                                                 bool heartbeat_off, bool safe_boot, bool session_diag_default_off,
                                                 spawnenv::NodeRuntimePreparation* preparation);
  // True without a check; else the check's answer, asked under `mu`.
  bool StillOwned(const std::function<bool()>& owned);
  // The readers' answers for a spawn, asked without `mu`: false, respectively
  // true, without a reader.
  bool SessionImportExtendedSourcesEnabledForSpawn() const;
  bool CloudExecutionAllowedForSpawn() const;
  // The governed keys whose change waits for an engine restart.
  std::vector<std::string> GovernedRestartPending();

  // --- Lock-file legs (lockfile_legs.cpp) ---
  // Gives both legs their view of `record`; once, right after it is made.
  static void InstallLockFileHosts(const std::shared_ptr<Record>& record);

  // --- Running engine facts (engine_facts.cpp) ---
  // Stores the running child's features (nullopt: none announced), forgets
  // its placement and placement read, and hands a copy to the observer,
  // which runs under `mu`.
  void SetChildKernelFeaturesLocked(std::optional<std::vector<std::string>> features);
  // The running child's memory placement when the spawn record does not
  // tell it and policy changed since; waits for the child's one read at most
  // the placement wait. "" when undetermined.
  std::string RunningMemoryPlacement(const std::shared_ptr<const spawnenv::GovernedSpawnRecord>& record,
                                     const std::vector<std::string>& features, std::string_view governance_now);
  // The running child's read, started on first need; none when `record` is
  // not the running child's or no reader is installed.
  std::shared_ptr<PlacementRead> PlacementReadFor(const std::shared_ptr<const spawnenv::GovernedSpawnRecord>& record);
  void RecordRunningKernelPlacement(const std::shared_ptr<PlacementRead>& read, const std::string& endpoint);

  // --- Online authorization re-arm (online_authz.cpp) ---
  bool RearmOnlineAuthz(std::string url);
  void RunOnlineAuthzRearm(std::uint64_t attempt, std::uint64_t chain, int retry);
  void RetryOnlineAuthzRearm(std::uint64_t chain, int retry);
  void ScheduleOnlineAuthzRetry(std::chrono::nanoseconds delay, std::function<void()> action);
  void SettleOnlineAuthzRearm(std::uint64_t attempt);

  // --- Native governance host (native_bootstrap.cpp) ---
  // The installed authority (none: no governance), the launch bound to the
  // current child, and whether a governance restart is scheduled.
  std::shared_ptr<nativehost::Authority> native_host;
  std::optional<nativehost::Launch> native_launch;
  bool native_restart_pending = false;
  // Launch watchers running: each ends with its launch, which every spawn and
  // stop revokes; Close waits for them, as they reach into the authority.
  int native_observers = 0;
  // Whether an authority is installed and governs spawns now; takes `mu` briefly.
  bool NativeGovernanceEnabled();
  // Before the start of `cmd` for spawn `gen`: a launch, the pipe and the
  // filtered environment; empty when ungoverned.
  Result<NativeBootstrap> PrepareNativeBootstrap(sysproc::Cmd& cmd, std::uint64_t gen);
  // After the start: writes the frame and waits for contact and readiness.
  Result<void> DeliverNativeBootstrap(const std::optional<nativehost::Launch>& launch, sys::UniqueFd write_end,
                                      const ExitProbe& exited);
  Result<void> AwaitNativeContact(const ctx::Context& bound, const nativehost::Launch& launch,
                                  const ExitProbe& exited);
  // Revokes `launch` and forgets it when it is still the bound one.
  void ReleaseNativeLaunch(const nativehost::Launch& launch);
  void RevokeNativeLaunchLocked();
  void ObserveNativeLineage(std::uint64_t gen, nativehost::Launch launch);
  void JournalNativeLaunchLoss(std::uint64_t gen, const nativehost::Launch& launch);
  void JournalNativeRearmAfterInterruption(std::uint64_t gen, const nativehost::Launch& launch,
                                           const nativehost::ArmLoss& loss);
  bool NativeLossJournalDueLocked(std::unique_lock<std::mutex>& lock, std::uint64_t gen,
                                  const nativehost::Launch& launch);
  bool NativeGovernanceRestartDueLocked() const;
  void ApplyNativeGovernance();
  Result<void> StopVerified();

  // --- Private control channel (private_channel.cpp) ---
  // Read at each spawn: whether the engine gets an assistant-work secret.
  bool assistant_work_launch_allowed = false;
  // The whole of one assistant exchange, within the caller's context.
  std::chrono::nanoseconds assistant_work_budget = std::chrono::seconds(3);
  // The records of the current (or last) spawn; replaced whole in the locked
  // step that publishes a new child, never cleared.
  AssistantWorkProcess assistant_work_process;
  CheckpointRestoreProcess checkpoint_restore_process;
  // The record of `lane`, and its counter (null for a lane without one).
  struct PrivateLaneView {
    const std::shared_ptr<const SupervisedChild>& child;
    const std::string& secret;
    int* counter;
  };
  PrivateLaneView PrivateLaneLocked(PrivateLane lane);
  // Draws the spawn's private credentials into fresh records (their `child`
  // still empty) and edits `env` to carry them. Takes `mu` briefly.
  Result<void> DrawPrivateSpawnRecords(spawnenv::EnvList& env, AssistantWorkProcess& assistant,
                                       CheckpointRestoreProcess& checkpoint);
  std::expected<privatecontrol::PrivateReply, PrivateFailure> RunPrivateExchange(const ctx::Context& context,
                                                                                 const PrivateExchange& exchange);
  // Created on first use, cancelled for good when the supervisor closes.
  std::optional<ctx::Cancelable> auxiliary_lifetime;
  ctx::Context AuxiliaryLifetimeLocked();
  void CancelAuxiliaryLifetime();

  // --- Cloud computer access (cloud_access.cpp) ---
  // Tool masks: 1 always (0: nothing recorded), 2 cloud desktop, 4 cloud workstation.
  std::atomic<std::shared_ptr<const std::function<bool()>>> cloud_computer_access{};  // Null: off.
  std::atomic<int> cloud_computer_spawned{0};  // Written under `mu`.
  bool cloud_computer_restart_pending = false;
  bool cloud_computer_restart_again = false;
  int cloud_computer_restart_want = 0;
  bool CloudComputerAccessOn() const;
  int CloudComputerSpawnEnv() const;
  void RecordCloudComputerSpawnEnv(const std::vector<std::string>& env);
  bool RearmCloudComputerAccess();
  bool ClearCloudComputerRestartPending(std::uint64_t gen, bool restarted, const std::optional<Error>& error);

  // --- Computer use (computer_use.cpp) ---
  ComputerUseProcess computer_use_process;
  ComputerUseSlot computer_use;
  ComputerUseTimings computer_use_timings;
  // The spawn's computer-use record (empty when computer use is not allowed
  // now, its `child` still empty) and `env` edited to carry it.
  Result<void> DrawComputerUseSpawnRecord(spawnenv::EnvList& env, ComputerUseProcess& process);
  // At close, after the engine stopped: the held consumer ends unconfirmed.
  void FinishComputerUseOnClose();

  // --- Checkpoint restore (checkpoint_restore.cpp) ---
  bool checkpoint_restore_allowed = false;
  std::shared_ptr<CheckpointRestoreGate> checkpoint_gate;  // Null until configured.
  CheckpointRestoreTimings checkpoint_timings;
  void ConfigureCheckpointRestore(std::function<bool()> wanted,
                                  const std::function<std::function<void()>(std::function<void()>)>& factory);
  void CheckpointRestorePolicyChanged();
  Result<void> SyncCheckpointRestorePolicy(const ctx::Context& context);
  void ScheduleCheckpointPolicyRenewalLocked(const CheckpointRestoreProcess& record);
  // The trigger to fire once a fresh engine is ready, or empty.
  std::function<void()> CheckpointTriggerOnReadyLocked() const;

  // --- Engine log ---
  // The run marker of the current child's slice of the log; empty without a
  // child or when the log was replaced since its spawn.
  std::string CurrentLogRunMarker() const;

  // --- Safe boot ---
  // `version` is EffectiveCliVersionForSafeBoot of the executable in use,
  // computed before `mu` was taken.
  SafeBootDecision SafeBootDecideNextSpawnLocked(const std::string& version);
  std::optional<SafeBootState> SafeBootRecordOutcomeLocked(const std::string& version);
  std::optional<SafeBootState> SafeBootMarkRescuedLocked(const std::string& version);
  // Takes no lock.
  std::string EffectiveCliVersionForSafeBoot(const std::string& binary);
  // Arms the stable-run reset for `gen`.
  void ScheduleSafeBootStableCheck(std::uint64_t gen);
  bool ClosingLocked() const;
};

}  // namespace zolt::sidecar
