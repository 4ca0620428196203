#pragma once
// The policy layer every feature consults: the administrator's managed
// settings file (where it is, whether root controls it, how it is read), the
// stamp-checked read cache of its scope, the module observations behind the
// module and entry gates, governed values, and the organisation's enterprise
// layer.
//
//   ManagedSettings policy({.release = buildIsRelease});        // wiring, once
//   if (!policy.ModuleEnabled("im")) return;                     // a feature
//   auto [on, source] = policy.PolicyBool("computerUseAllowed", true);
//   policy.PublishEnterprisePolicy(enforced, defaults, 7);      // admin connection
//   policy.AddPolicyChangeObserver([&] { Reconverge(); });       // a holder of derived state
//   policy.StartManagedSettingsWatch();                          // last boot step
//
// Thread-safety: every method may be called from any thread. Lock order: the
// enterprise lock, then the observation lock; the read cache lock, the gate
// cache lock, the observer lock and the watch lock are never held while
// another lock is taken, a file is read or an observer runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/modules/managed-settings/service/profile.h"
#include "backend/modules/managed-settings/service/resolve.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::managedsettings {

inline constexpr std::int64_t kManagedSettingsLimit = 262144;

// A managed file that root does not control. Its text names the reason and,
// when a command repairs it, the commands. Find it with errors::As.
struct UntrustedManagedSettingsError final : ErrorNode {
  UntrustedManagedSettingsError(std::string reason, std::string fix, bool acl)
      : reason(std::move(reason)), fix(std::move(fix)), acl(acl) {}
  std::string reason;
  std::string fix;
  bool acl;
  std::string Text() const override;
};

// "it holds no JSON object": an override file that is not one JSON object
// within the limits. Longer forms wrap it; test with errors::Is.
extern const Error ErrNoJSONObject;

// The status of one read of the managed file.
struct PolicyScopeFile {
  std::string scope = "managed";
  std::string path;  // The file actually read.
  bool exists = false;
  bool parsed = false;
  bool writable = false;
  std::int64_t key_count = 0;
  std::string error;
};

struct ManagedFileStamp {
  bool exists = false;
  std::int64_t size = 0;      // -1 when the file exists but its status is unreadable.
  std::int64_t mod_nanos = 0;
  bool operator==(const ManagedFileStamp&) const = default;
};

// An immutable snapshot of what governs the modules, numbered by a revision
// that grows with every publication.
struct ModuleObservation {
  Json managed_values = Json::object();
  std::optional<Json> enterprise_values;
  std::uint64_t revision = 0;
  FeatureProfile profile;
  // For each known module, the revision at which it last went from on to off.
  std::map<std::string, std::uint64_t, std::less<>> last_closed;
};

struct ObservationScope;  // One per managed settings path; lives as long as its ManagedSettings.

// One read of the managed scope.
struct ScopeLayer {
  PolicyScopeFile file;
  Json values = Json::object();  // The caller's own copy.
  bool blank = false;
  bool read_failed = false;
  std::shared_ptr<const ModuleObservation> observation;
  const ObservationScope* observation_scope = nullptr;
};

// A module decision. A long operation keeps the receipt it took when it
// started and asks Continues with a newer one.
struct ModuleReceipt {
  std::shared_ptr<const ModuleObservation> observation;
  const ObservationScope* scope = nullptr;
  std::string module;

  bool Enabled() const;
  // True when this (newer) receipt and `earlier` both have the module on, name
  // the same known module and observation scope, and the module has not been
  // switched off since `earlier` was taken.
  bool Continues(const ModuleReceipt& earlier) const;
};

struct EntryGateRequest {
  std::string release_feature;
  std::string module;
  std::string policy_key;
};
// "release-closed", "release-unverified", "module-off", "managed-disabled",
// "org-disabled"; empty when allowed.
struct EntryGateDecision {
  bool allowed = true;
  std::string reason;
};

// What the release availability owner reports for its features.
struct ReleaseReport {
  bool enabled = false;
  std::map<std::string, bool> features;
  std::map<std::string, std::string> unavailable_reasons;
};
// The release availability owner as the gates see it. A missing function is
// an absent port: the pre-switch then reads off, and no reader is installed.
struct ReleaseAvailabilityPort {
  std::function<bool()> remote_release_availability;  // The pre-switch.
  std::function<ReleaseReport()> report;
};

struct EnterprisePolicyStatus {
  bool session = false;
  std::string state;
  std::int64_t generation = -1;
  clock::WallTime confirmed_at{};
  std::chrono::milliseconds confirm_timeout{0};
  std::string contact_error;
  std::string invalid_reason;
};
using EnterpriseStatusProvider = std::function<EnterprisePolicyStatus()>;

struct PolicyEnterpriseSnapshot {
  bool session = false;
  std::string state;
  std::int64_t generation = -1;
  std::vector<std::string> held_keys;
  std::vector<std::string> default_keys;
  std::int64_t confirmed_at_ms = 0;
  std::int64_t confirm_timeout_ms = 0;
  std::string contact_error;
  std::string invalid_reason;
};

struct EnterpriseSnapshotValues {
  std::optional<Json> enforced;
  std::optional<Json> defaults;
  bool applied = false;
};

struct SyncPeriods {
  std::chrono::duration<double> poll_interval;
  std::chrono::duration<double> confirm_timeout;
};
// The enterprise synchronisation periods from the managed file's "enterprise"
// object: poll 300 s (a value above 0 clamped into 30..3600 s), confirm 7200 s
// (clamped into 600..604800 s).
SyncPeriods SyncConfig(const Json* enterprise);

// The period source of the managed settings watch: Wait blocks until the next
// tick and answers true, or answers false once `stop` is done. Used by the
// watch task alone.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(const ctx::Context& stop) = 0;
};
using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds period)>;

struct NativeGovernanceReading {
  bool present = false;
  bool managed_face = false;
  bool unsettled = false;
  std::string refusal;  // "unreadable", "parse" or empty.
  std::string stamp;    // "true/<size>/<mtime ns>" when unsettled and the file exists.
};

class ManagedSettings {
 public:
  struct Options {
    std::filesystem::path default_path = "/etc/zolt/managed-settings.json";
    // Release builds take the location override only from here, and only
    // when root controls it.
    std::filesystem::path machine_environment = "/etc/environment";
    // Release builds refuse a managed file root does not control; local
    // builds log the refusal and read the file anyway.
    bool release = false;
    const clock::Clock* clock = nullptr;  // The system clock when null.
    boundedread::Opener opener = {};      // datafile::Open when empty.
    std::chrono::nanoseconds cache_life = std::chrono::seconds(5);
    std::chrono::nanoseconds settle_time = std::chrono::seconds(2);
    std::chrono::nanoseconds audit_retry = std::chrono::seconds(30);
    ReleaseAvailabilityPort release_availability = {};
    // The managed settings watch: a step every period; a changed file is read
    // once it has settled, an unchanged one after settled_reread, an unsettled
    // one after forced_reread; the task ends after absence_limit without
    // governance. A real ticker when `ticker` is empty.
    TickerFactory ticker = {};
    std::chrono::nanoseconds watch_period = std::chrono::seconds(5);
    std::chrono::nanoseconds settled_reread = std::chrono::seconds(30);
    std::chrono::nanoseconds forced_reread = std::chrono::seconds(60);
    std::chrono::nanoseconds absence_limit = std::chrono::seconds(5);
  };

  explicit ManagedSettings(Options options);
  ~ManagedSettings();
  ManagedSettings(const ManagedSettings&) = delete;
  ManagedSettings& operator=(const ManagedSettings&) = delete;

  // --- The managed file ---
  // The file this process reads: the selected enterprise identity's file;
  // else in a release build the trusted machine-level override, in a local
  // build ZOLT_MANAGED_SETTINGS from the process environment when set; else
  // the default path. Resolved anew on each call.
  std::filesystem::path ResolveManagedSettingsPath();
  struct ManagedRead {
    std::string bytes;
    std::filesystem::path resolved;  // The file really read (the default when an override was unusable).
  };
  // Opens (trust-checked in a release build) and reads at most `limit` bytes.
  // Errors: not-exist for a missing file (a directory or FIFO reads as
  // missing), UntrustedManagedSettingsError, boundedread::TooLargeError.
  Result<ManagedRead> ReadManagedSettingsFile(const std::filesystem::path& path, std::int64_t limit);

  // --- Scope reads ---
  // The managed scope of the current path; with `use_cache`, an entry under
  // 5 s old whose file stamp is unchanged is served without opening the file.
  ScopeLayer ReadManagedScope(bool use_cache = true);
  // The same read of the managed scope at a path fixed by the caller.
  ScopeLayer ReadManagedScopeAt(const std::filesystem::path& path, bool use_cache = true);
  // A settings file of another scope ("project", "user"), read afresh and
  // parsed like the managed one; problems show in its status.
  ScopeLayer ReadScope(std::string_view scope, const std::filesystem::path& path, bool writable);
  // Empties the read cache and the gate cache; registered as a policy change
  // observer.
  void InvalidateCaches();

  // --- Policy change observation ---
  // Appends `observer` (an empty one is ignored). Observers are called in
  // registration order on the notifying thread whenever the managed file's
  // content or the enterprise policy changes; several notifications may run
  // at once. They must not add observers from within a call. The read cache
  // and gate cache invalidation is the first observer of every object.
  void AddPolicyChangeObserver(std::function<void()> observer);
  // Calls every observer. An observer that throws is logged and reported as a
  // panic; the later ones still run and the caller goes on.
  void NotifyPolicyChanged();
  // For the enterprise admin connection, after it publishes, clears or
  // re-scopes the enterprise policy.
  void NotifyEnterprisePolicyChanged();
  // Records the shape of `layer` as the last one of `path` and answers whether
  // an earlier shape existed and differed (the first one never does).
  bool ManagedScopeShapeChanged(const std::filesystem::path& path, const ScopeLayer& layer);
  // Reads the managed scope at `path` afresh (storing into the read cache and
  // taking part in module observation) and notifies the observers when its
  // shape changed. Answers the path the read actually used.
  std::filesystem::path ObserveManagedScope(const std::filesystem::path& path);
  // ObserveManagedScope of the current managed settings path.
  void ObserveGovernance();
  // The file's stamp, following links: missing -> all zero; any other error
  // -> exists with size -1.
  ManagedFileStamp StampManagedFile(const std::filesystem::path& path) const;

  // --- The managed settings watch ---
  // The first call registers the watch's reconsideration as an observer;
  // every call reconsiders: while governance is present a task
  // "managed-settings-watch" polls the managed file and observes it when it
  // changed and settled, restarting when the path changes; without governance
  // no task runs (a running one ends after absence_limit).
  void StartManagedSettingsWatch();
  // Ends the task for the rest of the object's life; later policy changes
  // start none.
  void StopManagedSettingsWatch();
  bool WatchRunningForTest() const;

  // Whether the pre-switch of remotely released features is on (off without
  // a release availability port).
  bool RemoteReleaseAvailabilityOn() const;

  // --- Module and entry gates ---
  ModuleReceipt ModuleDecision(std::string_view module);
  bool ModuleEnabled(std::string_view module);
  // ModuleEnabled with answers kept for up to 5 s per managed path and
  // enterprise generation; emptied by InvalidateCaches.
  bool ModuleEnabledCached(std::string_view module);
  // The module that holds `flag` off, or empty.
  std::string ModuleHoldingFlagOff(std::string_view flag);
  EntryGateDecision ResolveEntryGate(const EntryGateRequest& request);
  // Replaces the function the entry gate asks for the release availability
  // report (at first the port's).
  void SetReleaseAvailabilityReader(std::function<ReleaseReport()> reader);
  // Refusal reason of a governed boolean set to false, or empty.
  std::string PolicyAxis(std::string_view key);

  // --- For operation admission, which shares the observation lock ---
  // Runs `fn` under the observation lock; `fn` must not call anything that
  // takes it (module decisions, governed value reads).
  void WithObservationLock(const std::function<void()>& fn);
  // The newest observation of `scope`. Call only under the observation lock.
  static std::shared_ptr<const ModuleObservation> CurrentObservationLocked(const ObservationScope& scope);
  // Called under the observation lock after each observation published for a
  // scope; an empty function removes it.
  void SetObservationPublishedHook(std::function<void(const ObservationScope& scope)> hook);

  // --- Governed values ---
  // Managed file, then the enterprise enforced layer, then (text only) the
  // enterprise defaults.
  const ScopeSource& Source() const;
  std::pair<bool, std::string> PolicyBool(std::string_view key, bool fallback);
  BoolResolution PolicyBoolSource(std::string_view key);
  std::string PolicyString(std::string_view key);
  StringResolution PolicyStringSource(std::string_view key);
  std::vector<std::string> PolicyStringList(std::string_view key);
  ListResolution PolicyStringListSource(std::string_view key);
  // OutboundURL of the governed text of `key` (update feed, crash reports).
  OutboundURLResult PolicyOutboundURL(std::string_view key);
  // Whether the governed list "disabledTelemetrySignals" names `signal`.
  bool TelemetrySignalDisabled(std::string_view signal);
  bool GovernancePresent();
  NativeGovernanceReading ReadNativeGovernance();
  // Lowercase hex SHA-256 of everything that governs (managed values,
  // enterprise layers, the catalogue).
  Result<std::string> GovernanceInputDigest();
  void SetRunningKernelFeatures(std::optional<std::vector<std::string>> features);
  bool RunningKernelAdvertises(std::string_view feature) const;

  // --- The enterprise layer ---
  // Installs the organisation's layers. "policy_applied" is audited once per
  // change of content and retried at later publications until the audit
  // confirms it. Does not notify observers.
  void PublishEnterprisePolicy(std::optional<Json> enforced, std::optional<Json> defaults, std::int64_t generation);
  void ClearEnterprisePolicy();
  // Installs the provider once; later calls are ignored.
  void SetEnterprisePolicyStatusProvider(EnterpriseStatusProvider provider);
  bool EnterprisePolicyApplied() const;
  std::int64_t EnterprisePolicyGeneration() const;  // -1 while none is applied.
  std::uint64_t EnterprisePolicyRevision() const;
  EnterpriseSnapshotValues EnterprisePolicySnapshotValues() const;
  bool EnterpriseSessionHeld() const;
  std::optional<PolicyEnterpriseSnapshot> EnterpriseSnapshotForReport() const;
  std::string ManagedEnterpriseDiscoveryURL();
  SyncPeriods EnterprisePolicySyncConfig();
  bool PolicyLongPollEnabled();
  std::int64_t PolicyWaitSeconds();
  void SetUserConnectionEnterpriseScope(std::string_view discovery_url);
  std::uint64_t UserConnectionScopeGeneration() const;
  std::string EnterpriseScopeDiscoveryURL();
  bool EnterpriseScopeActive();
  bool EnterpriseScopeFromUserConnection();
  bool EnterpriseScopeExpected();

 private:
  struct State;
  class GovernanceSource;
  // A read of the managed scope whose values are shared with the cache, not
  // copied: what the gates and governed values use internally.
  struct SharedLayer {
    ScopeLayer layer;  // Its values stay empty.
    std::shared_ptr<const Json> values;
    std::string shape;
  };
  SharedLayer ReadShared(bool use_cache);
  SharedLayer ReadSharedAt(const std::filesystem::path& path, bool use_cache);
  bool ShapeChanged(const std::string& path, const std::string& shape);
  void ReconsiderManagedFileWatch();
  void WatchLoop(std::uint64_t generation, const ctx::Context& stop);
  bool WatchStep(std::uint64_t generation);

  std::optional<Json> EnterpriseValue(bool enforced, std::string_view key) const;
  SharedLayer ReadScopeUncached(std::string_view scope, const std::filesystem::path& path, bool writable);
  Result<ManagedRead> ReadVouched(const std::filesystem::path& path, std::int64_t limit, bool require_object);
  std::string ManagedSettingsOverride();
  void NoteAndAudit(const std::string& key, const std::string& condition, const std::function<void()>& log,
                    std::string_view leg, std::string_view cause);
  void NoteManagedFileRefusal(const std::filesystem::path& path, const Result<ManagedRead>& outcome);
  void PublishLocked(ObservationScope& scope);
  std::string ReleaseReason(std::string_view feature);
  const Json* EnterpriseObject(const Json& values) const;

  Options options_;
  const clock::Clock& clock_;
  std::unique_ptr<State> state_;
  std::unique_ptr<GovernanceSource> source_;
};

}  // namespace zolt::managedsettings
