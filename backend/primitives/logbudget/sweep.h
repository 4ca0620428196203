#pragma once
// The sweep that keeps a log directory within its age limit, its count of
// backups per base and its byte budget. It removes only backups of the listed
// bases
//   <base>-YYYYMMDD-HHMMSS.log, <base>-YYYYMMDD-HHMMSS-<n>.log
// oldest first (by modification time), never active files or foreign files,
// although every file in the directory counts toward the budget.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zolt::clock {
class Clock;
}

namespace zolt::logbudget {

// The backups each base keeps at most in the default sweep. A tiny file limit
// within a large byte budget would otherwise let backups pile up by the
// thousand, each sweep listing them all.
inline constexpr std::int64_t kMaxBackupsPerBase = 1000;

struct SweepConfig {
  // Budget for the sum of all file sizes in the directory; 0 or less: none.
  std::int64_t max_total_bytes = 0;
  // Backups modified longer ago than this are removed; 0 or less: no limit.
  std::chrono::nanoseconds max_backup_age{0};
  // Each base keeps at most this many backups, its newest; 0 or less: no bound.
  std::int64_t max_backups_per_base = 0;
  // The stems whose backups may be removed.
  std::vector<std::string> bases;
  // Files of the directory trimmed to their tail (by name) before sizes are
  // counted; a cap of 0 or less is skipped.
  std::map<std::string, std::int64_t> trim_targets;
  // Not owned; null: the system clock.
  const clock::Clock* now = nullptr;
};

// Limits from the environment (budgets.h), kMaxBackupsPerBase, the bases
// "desktop", "sidecar", "sidecar-fallback", "weixin-bridge",
// "whatsapp-baileys-bridge", and "desktop-stdout.log" capped at 2 MiB
// ("launchd.out.log" and "launchd.err.log" at the file size limit). Logs
// invalid environment values.
SweepConfig DefaultSweepConfig();

// Sweeps `dir`: trims the trim targets, then removes backups older than the
// age limit, then the oldest backups of each base past its count, then, while
// the directory is over budget, the oldest remaining backups. A family whose
// removal failed is left alone for the rest of the sweep, so its newer backups
// never go before an older one. Errors are ignored. All sweeps of the process
// run one at a time. Blocks; any thread.
void SweepDir(const std::filesystem::path& dir, const SweepConfig& config);

}  // namespace zolt::logbudget
