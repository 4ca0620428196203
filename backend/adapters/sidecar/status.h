#pragma once
// The engine's status as the supervisor reports it, the entries of its event
// log, and the texts with which failures reach the user. Pure values and
// functions; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/contract/errors/error.h"

namespace zolt::sidecar {

using WallTime = std::chrono::system_clock::time_point;

// Why supervision gave up (StatusGaveUp::code).
using SidecarFailureCode = std::string;
// Why an attempt is being retried (StatusBackoff::cause).
using BackoffCause = std::string;

inline constexpr std::string_view kFailureReadinessTimeout = "readiness_timeout";
inline constexpr std::string_view kFailureNativeHandshakeIncomplete = "native_handshake_incomplete";
inline constexpr std::string_view kFailureKernelRuntimeMissing = "kernel_runtime_missing";
inline constexpr std::string_view kFailureDataNewerThanKernel = "data_newer_than_kernel";
inline constexpr std::string_view kFailurePortAllocFailed = "port_alloc_failed";
inline constexpr std::string_view kFailureReclaimBlocked = "reclaim_blocked";
inline constexpr std::string_view kFailureNativeLaunchUnverified = "native_launch_unverified";
inline constexpr std::string_view kFailureInternalPanic = "internal_panic";
inline constexpr std::string_view kFailureTeardownBlocked = "teardown_blocked";
inline constexpr std::string_view kFailureAppleCalendarRecovery = "apple_calendar_recovery";
// The spawn classes of ClassifySpawnFailure.
inline constexpr std::string_view kFailureKernelExecDenied = "kernel_exec_denied";
inline constexpr std::string_view kFailureKernelNoContact = "kernel_no_contact";
inline constexpr std::string_view kFailureSpawnFailed = "spawn_failed";

inline constexpr std::string_view kCauseReadinessNeverListened = "readiness_never_listened";
inline constexpr std::string_view kCauseReadinessListenedButUnhealthy = "readiness_listened_but_unhealthy";
inline constexpr std::string_view kCausePreExec = "pre_exec";
inline constexpr std::string_view kCauseExited = "exited";

// No engine is supervised: before Start, after Stop, during a restart.
struct StatusIdle {};
// A child was spawned and readiness is awaited.
struct StatusStarting {
  int pid = 0;
};
// The engine answers health from its boot shell; its REST API has not taken over.
struct StatusBootShell {
  int pid = 0;
  WallTime since{};
};
// The supervised child serves.
struct StatusRunning {
  int pid = 0;
};
// An engine of ours that already served was adopted instead of spawning.
struct StatusRunningAdopted {};
// Liveness probes fail while the process is alive.
struct StatusUnresponsive {
  int pid = 0;
  WallTime since{};
};
// An attempt failed; a retry follows after the back-off delay. self_heal is
// set while the hub heartbeat is switched off for the engine.
struct StatusBackoff {
  int attempts = 0;
  std::string reason{};
  BackoffCause cause{};
  std::optional<int> exit_code{};
  bool self_heal = false;
};
// Supervision stopped on a failure; `reason` is the text for the user.
struct StatusGaveUp {
  SidecarFailureCode code{};
  std::string detail{};
  std::string endpoint{};
  std::string timeout{};
  std::string diagnostic{};
  std::string listen_note{};
  std::string log_tail{};
  std::string reason{};
};
// The endpoint answers without the expected build signature; it is left
// running for degraded use.
struct StatusIncompatible {
  std::string reason{};
};
// No usable engine executable could be located.
struct StatusBinaryMissing {};

using SidecarStatus =
    std::variant<StatusIdle, StatusStarting, StatusBootShell, StatusRunning, StatusRunningAdopted, StatusUnresponsive,
                 StatusBackoff, StatusGaveUp, StatusIncompatible, StatusBinaryMissing>;

// The label of a status: what event details show, and what decides whether a
// new status differs from the current one ("idle", "starting (pid 7)",
// "backoff #2: <first line of reason>", ...).
std::string StatusEventLabel(const SidecarStatus& status);

// One entry of the supervisor's event log.
struct SidecarEvent {
  WallTime at{};
  std::string kind{};
  std::string detail{};  // At most 400 code points, then "…".
};

// The event kinds the supervisor records.
inline constexpr std::string_view kEventTransition = "transition";
inline constexpr std::string_view kEventNotifyDropped = "notify_dropped";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventRestart = "restart";

// --- Failure texts ---

// "启动后台服务失败: <cause>", followed by the log tail under a heading when
// there is one.
std::string ComposeFailureReason(std::string_view cause, std::string_view log_tail);

// The reason shown when a spawned engine never became ready within `timeout`
// on `endpoint`; the diagnostic, listen note and log tail follow when non-empty.
std::string ComposeReadinessFailureReason(std::string_view endpoint, std::chrono::nanoseconds timeout,
                                          std::string_view diagnostic, std::string_view listen_note,
                                          std::string_view log_tail);

// The code of the last boot failure marker the engine wrote to its log, when
// it is one of the four codes the engine may report; otherwise none.
std::optional<std::string> KernelBootFailureCode(std::string_view log_text);

// Whether the spawn failed before the child ran because the system refused to
// execute the engine (a permission error inside a pre-exec spawn error).
bool IsExecRefusal(const Error& spawn_err);

// The failure code of a failed spawn: the boot failure code from the log,
// else kernel_exec_denied, kernel_no_contact or spawn_failed.
SidecarFailureCode ClassifySpawnFailure(const Error& spawn_err, std::string_view log_since_spawn, bool no_contact);

// The engine's refusal line saying its data was written by a newer version:
// only for a failed spawn of an engine that was never ready, searched line by
// line in the log since the spawn, returned trimmed.
std::optional<std::string> DataNewerThanKernelFailure(const std::optional<Error>& spawn_err,
                                                      std::string_view log_since_spawn, bool ever_ready);

// The reason shown for that refusal, with the engine's exit code and the
// refusal line when known.
std::string ComposeDataNewerThanKernelReason(std::string_view refusal_line, const std::optional<Error>& spawn_err);

struct BackoffCauseResult {
  BackoffCause cause{};
  std::optional<int> exit_code{};
};
// Why an attempt failed, for StatusBackoff. `listen_verdict` is the readiness
// wait's verdict ("never_listened", ...).
BackoffCauseResult BackoffCauseFor(bool readiness_killed, std::string_view listen_verdict, bool pre_exec,
                                   const std::optional<Error>& spawn_err);

}  // namespace zolt::sidecar
