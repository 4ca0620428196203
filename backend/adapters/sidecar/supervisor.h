#pragma once
// The engine supervisor: the one object that owns the engine child `zolt-cli`
// for one agent home. It locates the engine executable (unpacking the carried
// engine into its digest-checked slot), runs one supervise task per
// generation, reports the engine's status and endpoint, and stops or restarts
// the engine only with proof that the previous one is gone.
//
//   auto supervisor = sidecar::Supervisor::New(agenthome::Dir());
//   supervisor->SetStatusChangedNotifier([](const sidecar::SidecarStatus& s) { ... });
//   if (auto started = supervisor->Start(); !started) { ... }   // StatusBinaryMissing, teardown_blocked
//   supervisor->WaitForRunning(std::chrono::seconds(30));
//   ...
//   supervisor->Close();                                         // at exit
//
// Thread-safety: every method may be called from any thread, except from inside
// a RestartIf predicate. Notifiers run on tasks of their own, never with the
// supervisor's lock held, so they may call back into the accessors.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/assistantwork/contract.h"
#include "backend/adapters/sidecar/collision.h"
#include "backend/adapters/sidecar/computeruse/contract.h"
#include "backend/adapters/sidecar/computeruse/ports.h"
#include "backend/adapters/sidecar/egress_gateway.h"
#include "backend/adapters/sidecar/gateway_instances.h"
#include "backend/adapters/sidecar/private_channel.h"
#include "backend/adapters/sidecar/spawnenv/hub_env.h"
#include "backend/adapters/sidecar/spawnenv/node_env.h"
#include "backend/adapters/sidecar/status.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::nativehost {
class Authority;
}
namespace zolt::sidecar::lockfiles {
class IMModuleGate;
class SwarmConsentLock;
}  // namespace zolt::sidecar::lockfiles

namespace zolt::sidecar::checkpointrestore {
struct Request;
struct Reply;
}  // namespace zolt::sidecar::checkpointrestore

namespace zolt::sidecar {

// "gateway supervisor closed: the app is shutting down": returned by Start,
// Restart and the version probe after Close. Test with errors::Is.
extern const Error ErrSupervisorClosed;
// The fixed texts of the blocked errors; the returned errors wrap them and
// append ": " and the stored reason when there is one.
extern const Error ErrTeardownBlocked;
extern const Error ErrAppleCalendarRecoveryBlocked;
// "restart refused: previous gateway process tree or supervisor did not exit
// before the safety deadline".
extern const Error ErrRestartRefused;

// Answers whether an application capability switch is on: (name, default).
using PreSwitch = std::function<bool(std::string_view name, bool fallback)>;

struct Record;
struct SupervisorOps;
struct StartupSelfHeal;

// The engine's start lock, held: every Start and Restart waits at its launch
// until the hold ends. Move-only; the destructor (or Release) ends it, on any
// thread, and it keeps the supervisor's record alive until then.
class StartHold {
 public:
  StartHold(StartHold&& other) noexcept = default;
  StartHold& operator=(StartHold&& other) noexcept;
  StartHold(const StartHold&) = delete;
  StartHold& operator=(const StartHold&) = delete;
  ~StartHold();
  // Ends the hold; later calls do nothing.
  void Release();

 private:
  friend class Supervisor;
  explicit StartHold(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::shared_ptr<Record> record_;
};

// One on-demand health probe of the engine.
struct ReadinessResult {
  bool ok = false;          // "/api/health" answered 200.
  std::string endpoint{};   // The base URL probed.
  std::string diagnostic{}; // Why not; empty when ok.
  std::string crate_name{}; // As the engine reported it; empty when none was read.
  int status_code = 0;      // 0 when no HTTP answer arrived.
};

// Whether `status` is StatusRunning or StatusRunningAdopted.
bool DaemonIsRunning(const SidecarStatus& status);

class Supervisor : public assistantwork::Host {
 public:
  // A supervisor for `agent_home`, idle. Starts no task, opens no listener,
  // writes no file; cannot fail.
  static std::unique_ptr<Supervisor> New(std::filesystem::path agent_home);
  // The same with the outside operations given (the supervisor's module and
  // its tests; see supervisor_ops.h).
  static std::unique_ptr<Supervisor> New(std::filesystem::path agent_home, SupervisorOps ops);
  // Lets the supervisor's own tasks end. Call Close first to stop the engine.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // --- Policy inputs, set during start-up ---

  // Called once, right after New, before the supervisor is shared.
  void SetPreSwitch(PreSwitch pre_switch);
  // The boot-phase mark: called with "sidecar_ready" each time an engine
  // becomes ready (the recorder keeps the first), without the supervisor's
  // lock. Set like SetPreSwitch, before the supervisor is shared.
  void SetPhaseMark(std::function<void(std::string_view phase)> mark);
  // Whether capability `name` is on; `fallback` without a switch.
  bool PreSwitchOn(std::string_view name, bool fallback) const;
  void SetSessionDiagLogsDefaultOff(bool off);
  void SetSessionImportExtendedSourcesEnabledReader(std::function<bool()> reader);
  void SetCloudExecutionPolicyReader(std::function<bool()> reader);
  // The readers' answers, for each spawn: false, respectively true, without a
  // reader. The reader runs without the supervisor's lock.
  bool SessionImportExtendedSourcesEnabledForSpawn() const;
  bool CloudExecutionAllowedForSpawn() const;
  // The enterprise agent policy file the engine may read, and the predicate
  // that tells whether an enterprise distribution governs it (empty: never);
  // the predicate runs at each spawn without the supervisor's lock.
  void SetAgentPolicyFile(std::string path);
  void SetAgentPolicyGoverned(std::function<bool()> governed);

  // --- Engine feature inputs (read at each spawn) ---
  // The memory cloud cache state the engine is started with.
  void SetMemoryCloudCache(bool on);
  bool MemoryCloudCache() const;
  // Whether the test-log folding enhancement is on (flag lock only).
  bool TestLogFoldingEnabled() const;
  // The swarm collaboration capability: the pre-switch, unless the flag lock
  // forces it off.
  bool SwarmCollaborationEnabled() const;
  // Whether organisation policy lets the system browser tools run.
  bool SystemBrowserProvidersAllowed() const;
  bool SystemBrowserOrgDenied() const;
  // The hub the runtime report resolved; the next spawn passes its value.
  void SetTollanHubResolution(spawnenv::HubResolution resolution);
  // The ZOLT_HUB_URL of the last spawn that had one; "" before.
  std::string InjectedHubURL() const;
  // The session MCP server's caller identity; an incomplete or invalid set
  // clears it. The secret is never logged.
  void SetDesktopMcpCallerIdentity(std::string_view secret, std::string_view audience,
                                   const std::vector<std::string>& allowlist,
                                   const std::vector<std::string>& context_fields);
  // The engine's telemetry export settings; the headers are never logged.
  void SetDaemonTelemetryEnv(std::string endpoint, std::string headers, std::string sample_ratio);
  // The running engine's Node runtime against what is installed now; none
  // without a running engine. Reads the file system without the lock.
  std::optional<spawnenv::NodeRuntimeStatus> NodeRuntimeStatus() const;

  // --- Online authorization ---
  // The admin base URL the next spawn passes; no restart.
  void SetOnlineAuthzAdminBaseURL(std::string url);
  // Stores the URL and, when the running engine must pick it up, restarts it
  // once (retried after 2, 4, 8, 16 and 32 s when the restart fails before
  // its commit). True when a restart is scheduled or in flight for the
  // current engine generation.
  bool RearmOnlineAuthz(std::string url);

  // --- Policy lock files of the running engine ---
  // The IM module gate and the swarm consent lock legs, for the wiring to
  // install their readers, reporters and policy observers (lockfiles/).
  lockfiles::IMModuleGate& IMModuleGateLeg() const;
  lockfiles::SwarmConsentLock& SwarmConsentLockLeg() const;

  // --- Running engine facts ---
  // The features the running engine announced when it became ready; none
  // before.
  std::optional<std::vector<std::string>> RunningKernelFeatures() const;

  // --- Governed restarts ---

  // The governed settings that would reach the engine differently now because
  // managed policy changed since it was spawned, in a fixed order; empty
  // without a spawned child or for a safe-boot child. Any thread; calls the
  // policy readers without the supervisor's lock.
  std::vector<std::string> GovernedRestartPending() const;

  // --- Egress routing (egress_gateway.cpp) ---

  // The egress policy the router asks and the switch that makes routing
  // active; set once at boot by the egress wiring. Without it routing is off.
  void InstallEgressPolicy(EgressPolicyHooks hooks);
  // The engine's egress policy router (the wiring binds its generations).
  std::shared_ptr<egress::egressPolicyRouter> EgressRouter() const;
  // Active: the managed flag "egressPolicyRouting" is on and so is the
  // policy. Degraded: the running engine failed closed, or its router died.
  // Reads the flag file and the policy's cache.
  sidecar::EgressGatewayStatus EgressGatewayStatus() const;
  // Closes the router and restarts the engine (with routing off, restarts
  // only an engine that still points at a router). Concurrent callers share
  // one restart and its result. Blocks for the engine restart.
  Result<void> RestartEgressGateway();
  // The engine restart used by RestartEgressGateway (empty: Restart), and a
  // hook called whenever a caller joins a restart in progress.
  void SetEgressGatewayDaemonRestartForTest(std::function<Result<void>()> restart);
  void SetEgressGatewayRestartJoinHookForTest(std::function<void()> hook);

  // --- Status, endpoint and events ---

  SidecarStatus Status() const;
  // The engine's base URL ("http://127.0.0.1:9700" until moved).
  std::string EndpointURL() const;
  bool PortRedirected() const;
  // How often the engine became serving under this supervisor.
  std::uint64_t BootEpoch() const;
  bool HeartbeatDegraded() const;
  const std::filesystem::path& AgentHome() const;
  // The newest 200 events, oldest first.
  std::vector<SidecarEvent> Events() const;

  // Blocks until the status is no longer StatusIdle or `timeout` passed.
  void WaitForInitialDecision(std::chrono::nanoseconds timeout) const;
  // Blocks until the engine runs (true), or it is missing, gave up or is
  // incompatible (false at once), or `timeout` passed (false).
  bool WaitForRunning(std::chrono::nanoseconds timeout) const;

  // Notifiers; each replaces the previous one. The status notifier receives
  // the changes in order through a 64-slot queue on one task; when the queue
  // overflows, intermediate changes are dropped and the newest is delivered
  // last. The first call starts that task. The endpoint and restarted
  // notifiers run on a fresh task each time.
  void SetEndpointChangedNotifier(std::function<void(const std::string& url)> fn);
  void SetStatusChangedNotifier(std::function<void(const SidecarStatus& status)> fn);
  void SetRestartedNotifier(std::function<void()> fn);

  // One health probe of the endpoint (the default one when none is set), within
  // 1.5 s; changes nothing. Any thread.
  ReadinessResult ProbeReadiness() const;
  // The diagnostic of the newest failed health probe of the current spawn.
  std::string LastProbeDiagnostic() const;
  // Runs `callback` on task `task_name` when the engine serves, and again for
  // every later engine generation (a new child ready, a new adoption; not a
  // recovery from unresponsive). Generations that come and go while the
  // callback runs are skipped. A panic in the callback is reported and the
  // watch goes on; it ends with this handle. False without a callback.
  bool OnEachServing(std::string task_name, std::function<void()> callback);

  // --- Lifecycle ---

  // Launches supervision; no error when it is already active. Errors:
  // ErrSupervisorClosed; the teardown-blocked error (status StatusGaveUp
  // teardown_blocked); the location error (status StatusBinaryMissing).
  Result<void> Start();
  // Kills the engine and proves it gone; never fails. An unproven teardown
  // leaves StatusGaveUp teardown_blocked and makes Start refuse.
  void Stop();
  // Replaces the engine by a fresh one once the old one is proven gone.
  // Errors: ErrSupervisorClosed; ErrRestartRefused (status teardown_blocked);
  // the location error (status stays StatusIdle).
  Result<void> Restart();
  // Restart when `predicate` (run with the lock held; it must not call back
  // into the supervisor) answers true; (false, no error) otherwise.
  Result<bool> RestartIf(const std::function<bool()>& predicate);
  // Ends the supervisor at application exit: stops the engine; Start and
  // Restart fail with ErrSupervisorClosed from then on.
  void Close();
  // Takes the start lock, waiting while a Start or Restart launches, so no
  // engine launches until the hold ends (Stop does not wait for it). Blocks;
  // any thread. The maintenance window holds it while no engine may serve.
  StartHold HoldStarts();

  // --- Private control channel ---
  // Whether the next spawn gets an assistant-work secret (default false).
  void SetAssistantWorkLaunchAllowed(bool allowed);
  // One private exchange with the running engine (private_channel.h): runs
  // its commit inside the context's operation admission, sends with the
  // exchange's budget, and proves the reply came from the committed spawn.
  std::expected<privatecontrol::PrivateReply, PrivateFailure> RunPrivateExchange(const ctx::Context& context,
                                                                                 const PrivateExchange& exchange);
  // One typed request on the engine's assistant route (assistant_work.cpp):
  // refused before sending when it breaks its kind's rule, unverified once
  // it may have reached the engine and its reply cannot be trusted.
  [[nodiscard]] Result<assistantwork::ControlReply> AssistantWorkExchange(
      const ctx::Context& context, const assistantwork::ControlRequest& request) override;
  // The background context private-channel work is bound to: created on
  // first use, cancelled when the supervisor closes.
  ctx::Context AssistantWorkLifetime();

  // --- Cloud computer access (cloud_access.cpp) ---
  // Installs the reader of whether the signed-in account may use cloud
  // computers; empty turns access off. Read at each spawn.
  void SetCloudComputerAccess(std::function<bool()> reader);
  // Restarts the engine (on a task of its own) when the cloud computer tools
  // it should have differ from the ones it was spawned with; true when a
  // restart was started. Called after every new access verdict.
  bool RearmCloudComputerAccess();

  // --- Computer use (computer_use.cpp) ---
  // Prepares an operation-bound permit with the running engine, or updates
  // the settings of the one this owner holds. Errors: the admission's,
  // unchanged; a ComputerUseHeldError; an uncertain outcome
  // (ComputerUseUnresponsive), the operation then held until its release is
  // proven; or a plain error.
  Result<void> PrepareComputerUse(const computeruse::ComputerUsePrepare& request);
  // Whether host mode is admitted now (the indicator may be offered).
  bool ComputerUsePresentationAllowed();
  // The feature's installations; each changes only consumers made later.
  void SetComputerUseEntryGate(computeruse::ComputerUseEntryGate gate);
  void SetComputerUsePresentation(computeruse::ComputerUsePresentationPort port);
  void SetComputerUseWindowScope(computeruse::ComputerUseWindowScopePort port);
  void SetComputerUseAudit(computeruse::ComputerUseAudit audit);
  // Wakes the held operation's observer, whose admission check runs at once.
  // Registered with the policy-change observers.
  void ComputerUsePolicyChanged();
  // The indicator's stop: revokes the held operation of exactly this owner.
  bool RevokeComputerUsePresentation(const computeruse::ComputerUsePresentationOwner& owner);
  // The emergency stop: revokes the held operation, if not revoked already.
  bool RevokeAnyComputerUse();
  // The page's park (true) or unpark of the held host operation's windows;
  // true when the parked state changed.
  bool ParkComputerUseWindows(const std::string& owner_key, bool park);

  // --- Checkpoint restore (checkpoint_restore.cpp) ---
  // Installs, once, the reader of whether restore is wanted and the trigger
  // `factory` makes from the policy synchronisation; then re-reads the reader.
  void ConfigureCheckpointRestore(std::function<bool()> wanted,
                                  const std::function<std::function<void()>(std::function<void()>)>& factory);
  // Re-reads whether restore is wanted and, when the engine must hear of it,
  // fires the trigger.
  void CheckpointRestorePolicyChanged();
  // Whether restore is allowed now; nothing is published.
  void SetCheckpointRestoreLaunchAllowed(bool allowed);
  // One typed request on the engine's code-restore route, after bringing its
  // host policy up to date. Never fails: a failure is a reply whose error
  // code says what the caller must do.
  [[nodiscard]] checkpointrestore::Reply CheckpointRestoreExchange(const ctx::Context& context,
                                                                   const checkpointrestore::Request& request);

  // --- Native governance host ---

  // Installs the authority of every later spawn: while it governs, each
  // engine gets a launch of its own on its standard input and counts as
  // started only after its signed readiness handshake.
  void SetNativeHostAuthority(std::shared_ptr<nativehost::Authority> authority);
  // Schedules one restart when the running engine is not under recursive
  // governance that is now on; returns at once.
  void ApplyNativeGovernance();
  // Stops the engine and proves its gateway gone. Errors:
  // "gateway_teardown_unverified", "gateway_teardown_superseded".
  Result<void> StopVerified();

  // --- Safe boot ---

  // Whether the current engine (or, after it exited, the last one) was
  // started in safe boot, its optional subsystems skipped.
  bool SafeBootActive() const;
  // The full-boot retry: clears the safe-boot history, so the next spawn is a
  // full boot, and records the event "safe_boot_clear". The running engine is
  // left as it is (SafeBootActive keeps answering for it); Restart replaces it.
  void ClearSafeBoot();

  // --- The engine executable ---

  // The path of the engine executable in use; empty before the first location.
  std::string BinaryPath() const;
  // Locates the executable (the carried engine is unpacked into its slot).
  Result<std::string> PrewarmEmbeddedBinary();
  // Locates the executable and makes it the one in use, for running engine
  // sub-commands.
  Result<std::string> ResolveBinaryForCommand();
  // The engine's version text: `--version` runs once per engine start (within
  // 3 s); later calls answer from memory, also after a failed probe (empty).
  // Empty without an executable in use. ErrSupervisorClosed after Close.
  Result<std::string> BinaryVersion(const ctx::Context& context);

  // --- Engine gateways beyond the supervised one ---

  // The gateways of every known agent home (this one first); costs up to 2 s
  // per home with a valid endpoint file.
  std::vector<GatewayInstance> GatewayInstances() const;
  // The newest automatic repair made at start-up, by the engine (its record
  // under the agent home) or by this supervisor (a moved engine log); none
  // without one. Reads a file; any thread.
  std::optional<StartupSelfHeal> LastStartupSelfHeal() const;

  // A gateway this supervisor did not launch running on its own agent home.
  std::optional<DataDirCollision> DetectDataDirCollision() const;
  // Kills that gateway when it is provably an engine of this agent home and
  // clears its pid file; true when it did.
  bool ResolveDataDirCollision();

  // The managed engine copy when it is the one to run (its version probe runs
  // under this supervisor and ends when it closes).
  std::optional<std::string> ActiveManagedBinary() const;

  // The record, for the rest of the supervisor's own module.
  Record& record() const { return *record_; }

 private:
  explicit Supervisor(std::shared_ptr<Record> record);

  // Shared with the supervisor's tasks, which may outlive this handle.
  std::shared_ptr<Record> record_;
};

// For the installer's crash recovery: stops an engine of ours that the agent
// home's supervisor pidfile records, settles an ownerless calendar recovery
// marker, and answers whether neither record remains (an unreadable one
// counts as remaining). Any thread; may block up to a few seconds.
bool ReapOwnedDaemonForRecovery(const std::filesystem::path& agent_home);

// The version of the engine this program carries, trimmed.
std::string CarriedEngineVersion();

// "sidecar:<base URL without trailing slashes>#<epoch>": a cache scope that
// changes whenever a new engine generation serves.
std::string GatewayCacheScope(std::string_view base_url, std::uint64_t boot_epoch);

// WaitForRunning for at most `limit`, in short slices so the wait holds the
// supervisor only briefly at a time: false once it is gone, the engine cannot
// run (missing, gave up, incompatible, closed) or `until` ended.
bool WaitForRunningUntil(const std::weak_ptr<Supervisor>& supervisor, const ctx::Context& until,
                         std::chrono::nanoseconds limit);

}  // namespace zolt::sidecar
