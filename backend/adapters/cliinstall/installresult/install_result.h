#pragma once
// The records an install run reports: StageEvent, one progress record per
// emitted event, and Result, the run's outcome. The coordinator turns events
// into journal records and maps the Result to the operation's final state.
//
// `Result` is this namespace's record: code in other namespaces keeps using
// zolt::Result<T> for fallible returns and names this one
// installresult::Result.
//
// Thread-safety: plain values; the functions are pure, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::cliinstall::installresult {

// A point in time as the install records store it (UTC, nanoseconds). Unset is
// the zero time: "not given" for an event's time (the coordinator stamps its
// own clock then), and it is written as "0001-01-01T00:00:00Z".
using Time = std::optional<timetext::TimePoint>;

// The zero time's text.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped,
// zone "Z"; the zero time as kZeroTimeText.
std::string FormatTime(const Time& time);

// Parses an RFC 3339 time in any zone (kept as the instant); kZeroTimeText
// gives the zero time. Errors: timetext's parse errors.
zolt::Result<Time> ParseTime(std::string_view text);

using StageTier = std::string;
inline constexpr std::string_view kTierInfo = "info";
inline constexpr std::string_view kTierWarn = "warn";
inline constexpr std::string_view kTierError = "error";

using TaskState = std::string;
inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskCancelled = "cancelled";
inline constexpr std::string_view kTaskDonePostCommitError = "done_post_commit_error";

// One progress record of a run.
struct StageEvent {
  StageID stage{};
  StageTier tier{};        // info or warn.
  std::string message{};   // Human-readable line.
  int percent = 0;       // 0..100; -1 when no total is reported.
  int64_t bytes = 0;     // Bytes done.
  int64_t total = 0;     // Bytes expected.
  int64_t eta_ms = 0;    // Estimated milliseconds left.
  ErrorCode code{};        // Code of a warning.
  Time at{};               // When it happened; unset: not given.
};

// The outcome of an install run.
struct Result {
  TaskState state{};
  std::string generation_id{};
  std::string generation_root{};
  int64_t placement_seq = 0;
  std::string profile_id{};
  std::string version{};
  std::string bin_path{};
  std::string dest_dir{};
  std::string source_used{};
  std::string strategy{};
  bool force_update = false;
  bool committed = false;       // The new generation is active.
  ErrorCode post_commit_code{};   // A failure after the commit.
  ErrorCode code{};
  StageID stage{};
  std::string err{};              // Text of the failure.
  std::string ledger{};           // Path of the task's ledger file.
  Time adopted_at{};
};

// True when the result exists and is committed, or its state is done or
// done_post_commit_error.
bool Installed(const Result* result);
inline bool Installed(const std::optional<Result>& result) {
  return Installed(result ? &*result : nullptr);
}

// Compact JSON of an event: keys stage, tier, message, percent, bytes, total,
// eta_ms, code, at in this order; bytes, total and eta_ms are left out when 0,
// code when empty. Errors: only the canonical encoder's (none for these values).
zolt::Result<std::string> EncodeStageEvent(const StageEvent& event);

// Compact JSON of a result, keys in field order: state, generation_id*,
// generation_root*, placement_seq*, profile_id, version, bin_path, dest_dir,
// source_used*, strategy*, force_update*, committed*, post_commit_code*, code*,
// stage*, err*, ledger, adopted_at (* left out when empty, 0 or false).
zolt::Result<std::string> EncodeResult(const Result& result);

}  // namespace zolt::cliinstall::installresult
