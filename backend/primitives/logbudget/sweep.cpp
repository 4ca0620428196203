#include "backend/primitives/logbudget/sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/logbudget/budgets.h"
#include "backend/primitives/logbudget/capped.h"
#include "backend/primitives/logbudget/internal.h"
#include "backend/primitives/sys/file.h"

namespace zolt::logbudget {
namespace {

constexpr std::int64_t kStdoutCaptureCap = 2 * 1024 * 1024;

struct BackupFile {
  std::string name;
  std::string family;
  std::string stamp;  // YYYYMMDD-HHMMSS
  std::uint64_t ordinal = 0;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mod{};
};

bool Digits(std::string_view text, std::size_t count) {
  if (text.size() < count) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Matches <base>-YYYYMMDD-HHMMSS[-<digits>].log for the first base (in the
// configured order) that fits the whole name.
std::optional<BackupFile> MatchBackup(const std::string& name, const std::vector<std::string>& bases) {
  for (const std::string& base : bases) {
    if (base.empty() || !name.starts_with(base + "-")) continue;
    std::string_view rest = std::string_view(name).substr(base.size() + 1);
    if (!Digits(rest, 8) || rest.size() < 15 || rest[8] != '-' || !Digits(rest.substr(9), 6)) continue;
    const std::string_view stamp = rest.substr(0, 15);
    rest.remove_prefix(15);
    std::uint64_t ordinal = 0;
    if (rest.starts_with("-")) {
      rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      if (n == 0) continue;
      // An ordinal too large to read counts as none.
      if (std::from_chars(rest.data(), rest.data() + n, ordinal).ec != std::errc()) ordinal = 0;
      rest.remove_prefix(n);
    }
    if (rest != ".log") continue;
    return BackupFile{.name = name, .family = base, .stamp = std::string(stamp), .ordinal = ordinal};
  }
  return std::nullopt;
}

// Oldest first. Backups of one family and second keep their ordinal order;
// others with equal times go by name (by family and stamp, which orders the
// names the same way and keeps the ordering strict).
bool Older(const BackupFile& a, const BackupFile& b) {
  if (a.mod != b.mod) return a.mod < b.mod;
  if (a.family == b.family && a.stamp == b.stamp) return a.ordinal < b.ordinal;
  const std::string key_a = a.family + "-" + a.stamp;
  const std::string key_b = b.family + "-" + b.stamp;
  return key_a < key_b;
}

std::mutex& SweepMutex() {
  // One sweep at a time in the whole process: the writers of one directory
  // would otherwise count and remove the same files at once.
  static std::mutex mu;
  return mu;
}

}  // namespace

SweepConfig DefaultSweepConfig() {
  const std::int64_t max_file = MaxFileBytesFromEnv();
  return SweepConfig{
      .max_total_bytes = MaxDirBytesFromEnv(),
      .max_backup_age = MaxBackupAgeFromEnv(),
      .max_backups_per_base = kMaxBackupsPerBase,
      .bases = {"desktop", "sidecar", "sidecar-fallback", "weixin-bridge", "whatsapp-baileys-bridge"},
      // The launchd files are another platform's service output; they are
      // only trimmed when they happen to exist.
      .trim_targets = {{"desktop-stdout.log", kStdoutCaptureCap},
                       {"launchd.out.log", max_file},
                       {"launchd.err.log", max_file}},
      .now = nullptr,
  };
}

void SweepDir(const std::filesystem::path& dir, const SweepConfig& config) {
  internal::SweepDirWithRemover(dir, config, [](const std::filesystem::path& path) { return sys::Remove(path); });
}

namespace internal {

void SweepDirWithRemover(const std::filesystem::path& dir, const SweepConfig& config, const Remover& remove) {
  const std::lock_guard lock(SweepMutex());
  for (const auto& [name, cap] : config.trim_targets) {
    if (cap > 0) (void)TrimFile(dir / name, cap);
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::int64_t total = 0;
  std::vector<BackupFile> backups;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    auto info = sys::Lstat(it->path());
    if (!info.has_value() || S_ISDIR(info->st_mode)) continue;
    total += info->st_size;
    if (auto backup = MatchBackup(name, config.bases)) {
      backup->size = info->st_size;
      backup->mod = ModTime(info->st_mtim);
      backups.push_back(std::move(*backup));
    }
  }
  if (ec) return;
  std::sort(backups.begin(), backups.end(), Older);

  std::set<std::string> failed_families;
  // Removes `backup`; false when it stays (its family is then left alone).
  const auto remove_one = [&](const BackupFile& backup) {
    if (failed_families.contains(backup.family)) return false;
    if (!remove(dir / backup.name).has_value()) {
      failed_families.insert(backup.family);
      return false;
    }
    total -= backup.size;
    return true;
  };

  if (config.max_backup_age.count() > 0) {
    const clock::Clock& now = config.now != nullptr ? *config.now : clock::System();
    const auto cutoff = now.Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        config.max_backup_age);
    std::vector<BackupFile> kept;
    for (BackupFile& backup : backups) {
      if (backup.mod < cutoff && remove_one(backup)) continue;
      kept.push_back(std::move(backup));
    }
    backups = std::move(kept);
  }
  if (config.max_backups_per_base > 0) {
    std::map<std::string, std::int64_t> counts;
    for (const BackupFile& backup : backups) ++counts[backup.family];
    std::vector<BackupFile> kept;
    for (BackupFile& backup : backups) {
      std::int64_t& count = counts[backup.family];
      if (count > config.max_backups_per_base && remove_one(backup)) {
        --count;
        continue;
      }
      kept.push_back(std::move(backup));
    }
    backups = std::move(kept);
  }
  if (config.max_total_bytes > 0) {
    for (const BackupFile& backup : backups) {
      if (total <= config.max_total_bytes) break;
      remove_one(backup);
    }
  }
}

}  // namespace internal
}  // namespace zolt::logbudget
