#pragma once
// Safe boot: after repeated unhealthy engine runs the engine is started with
// its optional subsystems skipped (ZOLT_SAFE_BOOT=1); once such an engine
// became ready, every later spawn is a safe-boot spawn until the engine or
// the desktop program changes version, or a full boot is asked for. The
// record lives in <agent home>/safe-boot-state.json. Internal to the
// supervisor's module; the functions here are pure or touch only that file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::sidecar {

inline constexpr std::string_view kSafeBootFile = "safe-boot-state.json";
// The engine version this program carries.
inline constexpr std::string_view kCarriedEngineVersion = "1.1.0-beta.65";
// Consecutive unhealthy runs after which safe boot is tried.
inline constexpr int kSafeBootThreshold = 2;

struct SafeBootState {
  bool active = false;
  int consecutive_unhealthy = 0;
  std::string cli_version{};
  std::string app_version{};
  std::int64_t entered_at_ms = 0;  // Left out of the file when 0.
  std::int64_t updated_at_ms = 0;
  bool operator==(const SafeBootState&) const = default;
};

struct SafeBootDecision {
  bool safe_boot = false;
  std::optional<SafeBootState> persist{};
};

// The record in `agent_home`; the zero record on any failure.
SafeBootState LoadSafeBootState(const std::filesystem::path& agent_home);
// Replaces the file whole (owner-only, flushed, renamed into place); a
// failure is logged and leaves the previous file.
void PersistSafeBootState(const std::filesystem::path& agent_home, const SafeBootState& state);
// The file's JSON text (two-space indentation, no final newline).
std::string EncodeSafeBootState(const SafeBootState& state);
// Whether engine `version` understands safe boot (1.1.0-beta.20 and later).
bool SafeBootReceptorSupported(std::string_view version);

}  // namespace zolt::sidecar
