#pragma once
// The calendar restart recovery marker: proof that an engine launched under
// the strict recovery requirement, or one whose teardown was not proven, is
// gone before another is started. The marker lives in
// <agent home>/apple-calendar-restart-recovery.json (0600, at most 4096
// bytes). On this platform the migration switch is off and the identity
// probes answer "unknown", so a marker naming a live engine is never
// resolved by signalling it; the platform probes are replaceable so that
// the paths stay testable. Internal to the supervisor's module; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/pidfile.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

// Start and Restart never migrate the settings, never enter the strict
// recovery requirement and never perform a repaired-settings restart here.
inline constexpr bool kAppleCalendarMigrationEnabled = false;

inline constexpr std::string_view kAppleCalendarRecoveryMarkerName = "apple-calendar-restart-recovery.json";
inline constexpr std::size_t kAppleCalendarMarkerBudget = 4096;
inline constexpr std::size_t kAppleCalendarReasonLimit = 1024;

struct AppleCalendarRecoveryMarker {
  bool has_gateway = false;
  SupervisorPidfile gateway{};  // All zero without a gateway.
  std::int64_t owner_pid = 0;
  std::int64_t owner_started_at_nanos = 0;  // Left out of the file when 0.
  std::int64_t expected_port = 0;           // Left out when 0.
  std::string expected_binary_digest{};     // Left out when empty.
  std::string expected_binary_path{};       // Left out when empty.
  std::string reason{};
  std::int64_t recorded_at = 0;  // Unix nanoseconds.

  bool operator==(const AppleCalendarRecoveryMarker&) const = default;
};

// The platform's answers, and the supervisor's pidfile services the
// resolution uses. LinuxAppleCalendarPlatform() fills the platform items; the
// supervisor fills the rest.
struct AppleCalendarPlatform {
  std::function<bool(std::int64_t pid)> process_group_alive;
  std::function<bool(const SupervisorPidfile& record)> process_identity_matches;
  std::function<std::optional<std::int64_t>(std::int64_t pid)> process_started_at_nanos;
  // Ends the process tree rooted at `pid` and waits for it.
  std::function<Result<void>(std::int64_t pid)> stop_gateway_tree;
  std::function<bool(std::int64_t pid)> process_alive;
  std::function<bool(const SupervisorPidfile& record)> owned_by_this_app_family;
  // The image path of a live process, when it can be read.
  std::function<std::optional<std::string>(std::int64_t pid)> image_path;
  std::function<bool(const std::string& path)> is_zolt_executable;
  // Whether a Zolt engine process with this image digest (or, without one,
  // this image path; with neither, any) is running.
  std::function<Result<bool>(const std::string& digest, const std::string& path)> matching_gateway_process_exists;
  // Runs `body` under the pidfile mutation lock and the process owner.
  std::function<Result<void>(const std::function<Result<void>()>& body)> with_pidfile_mutation;
};

// The items of this platform: no process groups, no start-time identity, no
// start times; a plain liveness check.
AppleCalendarPlatform LinuxAppleCalendarPlatform();

std::filesystem::path AppleCalendarRecoveryMarkerPath(const std::filesystem::path& agent_home);

// Errors: the read error (a missing marker matches ErrNotExist), "Apple
// Calendar recovery marker exceeds 4096 byte budget", "parse Apple Calendar
// recovery marker: ...".
Result<AppleCalendarRecoveryMarker> ReadAppleCalendarRecoveryMarker(const std::filesystem::path& agent_home);

// Writes through a temporary file and a rename; the reason is cut to 1024
// bytes first. The caller holds the pidfile mutation lock.
Result<void> WriteAppleCalendarRecoveryMarkerUnlocked(const std::filesystem::path& agent_home,
                                                      AppleCalendarRecoveryMarker marker);

// A launch intent: an engine may be running from this executable. Error
// "Apple Calendar launch intent requires a binary digest or path" when both
// are empty.
Result<void> PersistAppleCalendarLaunchIntent(const std::filesystem::path& agent_home, const AppleCalendarPlatform& p,
                                              std::string_view digest, std::string_view path, std::int64_t port,
                                              std::string_view reason);

// A gateway record marker for `record`; without one, a marker that already
// names a gateway is kept and any other is replaced by a bare one.
Result<void> PersistAppleCalendarRecoveryMarker(const std::filesystem::path& agent_home, const AppleCalendarPlatform& p,
                                                const std::optional<SupervisorPidfile>& record,
                                                std::string_view reason);

// Removes the marker; a missing one counts as removed.
Result<void> ClearAppleCalendarRecoveryMarker(const std::filesystem::path& agent_home);

// Whether the live child `record` names is the recorded engine: identity,
// image and digest must all be proven.
bool AppleCalendarGatewayMatchesPidfile(const AppleCalendarPlatform& p, const SupervisorPidfile& record);

// Proves the engine a marker names gone (stopping it only when its identity
// is proven), then removes the proven pidfile and the marker. Nothing to do
// without a marker.
Result<void> ResolveAppleCalendarRecoveryMarker(const std::filesystem::path& agent_home,
                                                const AppleCalendarPlatform& p);

}  // namespace zolt::sidecar
