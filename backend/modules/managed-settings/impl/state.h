#pragma once
// The private state of ManagedSettings, shared by its implementation files.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>
#include <functional>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::managedsettings {

struct ObservationScope {
  std::uint64_t managed_revision = 0;  // Newest accepted read.
  std::uint64_t next_read = 0;         // Last read begun.
  bool observed = false;
  std::string shape;
  Json managed_values = Json::object();
  std::shared_ptr<const ModuleObservation> current;
};

struct ManagedSettings::State {
  applog::Logger log = applog::For("managed_settings");

  // The machine-level override, computed on first use.
  std::once_flag machine_once;
  std::string machine_value;    // The cleaned path, or empty.
  std::string machine_path;     // The value when it differs from the default path.
  std::string machine_refusal;  // Why the value is not used, or empty.

  // Each warning once per distinct condition.
  std::mutex notes_mu;
  std::map<std::string, std::string> notes;  // Guarded by notes_mu.

  // Refusal audits: retried until one emit is confirmed, at most once per
  // audit_retry.
  struct AuditRow {
    std::string condition;
    bool written = false;
    std::optional<clock::SteadyTime> tried;
  };
  std::mutex audit_mu;
  std::map<std::string, AuditRow> audits;  // Guarded by audit_mu.

  // The scope read cache.
  struct CacheEntry {
    SharedLayer read;
    std::string path;
    ManagedFileStamp stamp;
    clock::WallTime stored_at;
  };
  std::mutex cache_mu;
  std::map<std::string, CacheEntry> cache;  // Guarded by cache_mu.
  std::uint64_t cache_generation = 0;       // Guarded by cache_mu.

  // Module observation (the observation lock).
  std::mutex observation_mu;
  std::map<std::string, std::unique_ptr<ObservationScope>> scopes;  // Guarded by observation_mu.
  std::optional<Json> observed_enforced;                            // Guarded by observation_mu.
  std::uint64_t revision = 0;                                       // Guarded by observation_mu.
  std::function<void(const ObservationScope&)> published_hook;     // Guarded by observation_mu.

  // The module gate cache.
  std::shared_mutex gate_mu;
  std::string gate_key;                                        // Guarded by gate_mu.
  clock::SteadyTime gate_start{};                              // Guarded by gate_mu.
  std::optional<std::map<std::string, bool, std::less<>>> answers;  // Guarded by gate_mu.
  std::uint64_t gate_epoch = 0;                                // Guarded by gate_mu.

  // The enterprise layer (the enterprise lock, taken before the observation lock).
  mutable std::shared_mutex enterprise_mu;
  std::optional<Json> enforced;   // Guarded by enterprise_mu.
  std::optional<Json> defaults;   // Guarded by enterprise_mu.
  std::int64_t generation = 0;    // Guarded by enterprise_mu.
  bool applied = false;           // Guarded by enterprise_mu.
  std::uint64_t enterprise_revision = 0;  // Guarded by enterprise_mu.
  bool audited = false;           // Guarded by enterprise_mu.

  mutable std::shared_mutex provider_mu;
  EnterpriseStatusProvider provider;  // Guarded by provider_mu; set once.

  mutable std::mutex user_mu;
  std::string user_url;            // Guarded by user_mu.
  std::uint64_t user_generation = 0;  // Guarded by user_mu.

  // Policy change observers, only ever appended to.
  mutable std::shared_mutex observers_mu;
  std::vector<std::function<void()>> observers;  // Guarded by observers_mu.
  // The last shape observed per managed path (guarded by observation_mu).
  std::map<std::string, std::string> last_shapes;

  // The managed settings watch (the watch lock).
  mutable std::mutex watch_mu;
  bool watch_registered = false;                     // Guarded by watch_mu.
  bool watch_stopped = false;                        // Guarded by watch_mu.
  bool watch_running = false;                        // Guarded by watch_mu.
  std::optional<ctx::Canceler> watch_stop;           // Guarded by watch_mu.
  std::uint64_t watch_generation = 0;                // Guarded by watch_mu.
  std::string watched_path;                          // Guarded by watch_mu.
  std::string resolved_path;                         // Guarded by watch_mu.
  ManagedFileStamp last_observed_stamp;              // Guarded by watch_mu.
  std::optional<clock::SteadyTime> last_observed_at; // Guarded by watch_mu.
  ManagedFileStamp last_stamp;                       // Guarded by watch_mu.
  std::optional<clock::SteadyTime> absent_since;     // Guarded by watch_mu.
  safego::TaskGroup watch_tasks;

  // The release availability reader slot.
  mutable std::shared_mutex release_mu;
  std::shared_ptr<const std::function<ReleaseReport()>> release_reader;  // Guarded by release_mu.

  mutable std::shared_mutex kernel_mu;
  std::optional<std::vector<std::string>> kernel_features;  // Guarded by kernel_mu.
};

// Two layers with the same shape are the same governing input: whether the
// file was parsed, its keys in order and a digest of its values.
std::string ScopeShape(const ScopeLayer& layer, const Json& values);

// Text with surrounding white space removed.
std::string TrimText(std::string_view text);

}  // namespace zolt::managedsettings
