// The safe-boot record, its file, and the decisions taken on it.

#include "backend/adapters/sidecar/safe_boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/managed_copy.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/contract/clock/clock.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar {
namespace {

// Writes of the file come from several tasks; the last to take this lock is
// the one left on disk. Process-wide: supervisors of one agent home share the file.
std::mutex& PersistMutex() {
  static std::mutex mu;
  return mu;
}

std::string StripSpace(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

std::optional<long> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

SafeBootState LoadSafeBootState(const std::filesystem::path& agent_home) {
  auto data = datafile::ReadFile(std::filesystem::path(agent_home) / kSafeBootFile);
  if (!data) return {};
  const nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return {};
  try {
    SafeBootState s;
    s.active = j.value("active", false);
    s.consecutive_unhealthy = j.value("consecutive_unhealthy", 0);
    s.cli_version = j.value("cli_version", std::string());
    s.app_version = j.value("app_version", std::string());
    s.entered_at_ms = j.value("entered_at_ms", std::int64_t{0});
    s.updated_at_ms = j.value("updated_at_ms", std::int64_t{0});
    return s;
  } catch (const nlohmann::json::exception&) {
    return {};  // A field of the wrong type: no usable history.
  }
}

std::string EncodeSafeBootState(const SafeBootState& s) {
  nlohmann::ordered_json j;
  j["active"] = s.active;
  j["consecutive_unhealthy"] = s.consecutive_unhealthy;
  j["cli_version"] = s.cli_version;
  j["app_version"] = s.app_version;
  if (s.entered_at_ms != 0) j["entered_at_ms"] = s.entered_at_ms;
  j["updated_at_ms"] = s.updated_at_ms;
  return j.dump(2);
}

void PersistSafeBootState(const std::filesystem::path& agent_home, const SafeBootState& state) {
  const std::filesystem::path path = std::filesystem::path(agent_home) / kSafeBootFile;
  const std::lock_guard lock(PersistMutex());
  if (auto written = fsio::AtomicWrite(path, EncodeSafeBootState(state), {.fsync = true, .private_file = true});
      !written) {
    // The history in memory still decides this run; only the next start
    // begins from the older file.
    Log().Warn("safe boot state not saved", {{"path", path.string()}, {"err", written.error()}});
  }
}

// Not the general version order: at 1.1.0 only the betas from 20 on
// understand safe boot, and an rc or any other pre-release of it does not.
bool SafeBootReceptorSupported(std::string_view version) {
  std::string_view v = ascii::TrimSpace(version);
  if (v.empty()) return false;
  if (v.front() == 'v') v.remove_prefix(1);
  const std::size_t dash = v.find('-');
  const std::string_view core = v.substr(0, dash);
  std::optional<std::string_view> pre;
  if (dash != std::string_view::npos) pre = v.substr(dash + 1);
  long parts[3] = {0, 0, 0};
  std::string_view rest = core;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    const auto n = ParseDecimal(rest.substr(0, dot));
    if (!n) return false;
    parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (parts[0] != 1) return parts[0] > 1;
  if (parts[1] != 1) return parts[1] > 1;
  if (parts[2] != 0) return parts[2] > 0;
  if (!pre) return true;
  const std::size_t dot = pre->find('.');
  if (dot == std::string_view::npos || pre->substr(0, dot) != "beta") return false;
  const auto n = ParseDecimal(pre->substr(dot + 1));
  return n && *n >= 20;
}

// --- The supervisor's side ---

bool Supervisor::SafeBootActive() const {
  const std::lock_guard lock(record().mu);
  return record().safe_boot_round;
}

void Supervisor::ClearSafeBoot() {
  Record& r = record();
  SafeBootState cleared;
  {
    const std::lock_guard lock(r.mu);
    r.safe_boot = SafeBootState{.updated_at_ms = clock::UnixMillis(clock::System().Now())};
    r.RecordEventLocked("safe_boot_clear", "explicit full-boot retry requested; safe-boot state cleared");
    cleared = r.safe_boot;
  }
  PersistSafeBootState(r.agent_home, cleared);
}

// --- The record's side ---

bool Record::ClosingLocked() const { return closed; }

std::string Record::EffectiveCliVersionForSafeBoot(const std::string& binary) {
  if (const auto managed = executable.ActiveManagedCopy(); managed && *managed == binary) {
    return ManagedBinaryVersion(DefaultManagedCopyEnv(agent_home));
  }
  return StripSpace(kCarriedEngineVersion);
}

SafeBootDecision Record::SafeBootDecideNextSpawnLocked(const std::string& version) {
  if (ClosingLocked()) return {};
  const std::string app = StripSpace(app_version);
  if ((!safe_boot.cli_version.empty() || !safe_boot.app_version.empty()) &&
      (safe_boot.cli_version != version || safe_boot.app_version != app)) {
    Log().Info("safe boot state cleared (version change)", {{"fromCli", safe_boot.cli_version}, {"toCli", version}});
    safe_boot = SafeBootState{.updated_at_ms = clock::UnixMillis(clock::System().Now())};
    safe_boot_round = false;
    return {.safe_boot = false, .persist = safe_boot};
  }
  safe_boot_round =
      safe_boot.active || (safe_boot.consecutive_unhealthy >= kSafeBootThreshold && SafeBootReceptorSupported(version));
  return {.safe_boot = safe_boot_round};
}

std::optional<SafeBootState> Record::SafeBootRecordOutcomeLocked(const std::string& version) {
  const bool healthy =
      last_ready_at && std::chrono::steady_clock::now() - *last_ready_at >= tunables.safe_boot_stable_period;
  if (ClosingLocked()) return std::nullopt;
  safe_boot.consecutive_unhealthy = healthy ? 1 : safe_boot.consecutive_unhealthy + 1;
  safe_boot.cli_version = version;
  safe_boot.app_version = StripSpace(app_version);
  safe_boot.updated_at_ms = clock::UnixMillis(clock::System().Now());
  return safe_boot;
}

std::optional<SafeBootState> Record::SafeBootMarkRescuedLocked(const std::string& version) {
  if (!safe_boot_round || safe_boot.active || ClosingLocked()) return std::nullopt;
  safe_boot.active = true;
  safe_boot.entered_at_ms = clock::UnixMillis(clock::System().Now());
  safe_boot.updated_at_ms = safe_boot.entered_at_ms;
  safe_boot.cli_version = version;
  safe_boot.app_version = StripSpace(app_version);
  return safe_boot;
}

void Record::ScheduleSafeBootStableCheck(std::uint64_t gen) {
  safego::Go("sidecar-safe-boot-stable", [self = weak_from_this(), gen, period = tunables.safe_boot_stable_period] {
    auto r = self.lock();
    if (!r) return;
    {
      std::unique_lock lock(r->mu);
      // Ends early when the generation is over; the record's own lifetime ends it too.
      r->cond.wait_for(lock, period, [&] { return r->retired || r->SupersededOrStoppedLocked(gen); });
      if (r->retired || r->SupersededOrStoppedLocked(gen) || !r->last_ready_at ||
          std::chrono::steady_clock::now() - *r->last_ready_at < period || r->safe_boot.consecutive_unhealthy == 0) {
        return;
      }
      r->safe_boot.consecutive_unhealthy = 0;
      r->safe_boot.updated_at_ms = clock::UnixMillis(clock::System().Now());
    }
    SafeBootState copy;
    {
      const std::lock_guard lock(r->mu);
      copy = r->safe_boot;
    }
    PersistSafeBootState(r->agent_home, copy);
  });
}

}  // namespace zolt::sidecar
