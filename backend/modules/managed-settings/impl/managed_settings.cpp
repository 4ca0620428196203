#include "backend/modules/managed-settings/impl/managed_settings.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend/adapters/fsio/budgets.h"
#include "backend/modules/managed-settings/impl/state.h"
#include "backend/modules/managed-settings/service/catalogue.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sys/file.h"

namespace zolt::managedsettings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProfileKeys[] = {"brandingProfile", "identityProfile", "featureProfile"};

std::optional<Json> Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

bool Blank(const std::string& bytes) { return bytes.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

// Two layers with the same shape are the same governing input.
std::string ScopeShape(const ScopeLayer& layer, const Json& values) {
  std::string shape = layer.file.parsed ? "parsed" : (layer.file.exists ? "unparsed" : "absent");
  shape += '\0';
  bool first = true;
  for (const auto& [key, value] : values.items()) {
    if (!first) shape += ',';
    shape += key;
    first = false;
  }
  shape += '\0';
  shape += sha256::Sha256Hex(values.dump());
  return shape;
}

class ManagedSettings::GovernanceSource final : public ScopeSource {
 public:
  explicit GovernanceSource(ManagedSettings& owner) : owner_(owner) {}
  std::optional<Json> EnterpriseDefault(std::string_view key) const override {
    return owner_.EnterpriseValue(false, key);
  }
  std::optional<Json> EnterpriseEnforced(std::string_view key) const override {
    return owner_.EnterpriseValue(true, key);
  }
  std::optional<Json> Managed(std::string_view key) const override {
    return Member(*owner_.ReadShared(true).values, key);
  }

 private:
  ManagedSettings& owner_;
};

ManagedSettings::ManagedSettings(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : clock::System()),
      state_(std::make_unique<State>()),
      source_(std::make_unique<GovernanceSource>(*this)) {
  if (!options_.opener) options_.opener = [](const fs::path& path) { return datafile::Open(path); };
  AddPolicyChangeObserver([this] { InvalidateCaches(); });
  SetReleaseAvailabilityReader(options_.release_availability.report);
}

ManagedSettings::~ManagedSettings() {
  // The watch task uses this object: end it and wait for it.
  {
    const std::lock_guard lock(state_->watch_mu);
    if (state_->watch_stop) (*state_->watch_stop)();
    state_->watch_running = false;
    ++state_->watch_generation;
  }
  state_->watch_tasks.Close();
}

// --- Scope reads ---

ManagedFileStamp ManagedSettings::StampManagedFile(const fs::path& path) const {
  auto info = sys::Stat(path);
  if (!info) {
    if (errors::Is(info.error(), errors::ErrNotExist)) return {};
    return {.exists = true, .size = -1, .mod_nanos = 0};
  }
  return {.exists = true,
          .size = static_cast<std::int64_t>(info->st_size),
          .mod_nanos = static_cast<std::int64_t>(info->st_mtim.tv_sec) * 1'000'000'000 + info->st_mtim.tv_nsec};
}

ManagedSettings::SharedLayer ManagedSettings::ReadScopeUncached(std::string_view scope, const fs::path& path,
                                                               bool writable) {
  ScopeLayer layer;
  layer.file.scope = std::string(scope);
  layer.file.writable = writable;
  Json values = Json::object();
  const auto done = [&] {
    SharedLayer read{.layer = std::move(layer), .values = nullptr, .shape = {}};
    read.shape = ScopeShape(read.layer, values);
    read.values = std::make_shared<const Json>(std::move(values));
    return read;
  };
  layer.file.path = path.string();
  Result<ManagedRead> read =
      scope == "managed"
          ? ReadManagedSettingsFile(path, kManagedSettingsLimit)
          : [&]() -> Result<ManagedRead> {
              return ManagedRead{TRY(boundedread::ReadBoundedFileWith(options_.opener, path, kManagedSettingsLimit,
                                                                      path.filename().string())),
                                 path};
            }();
  if (!read) {
    // A directory or FIFO in the file's place reads as no file.
    if (errors::Is(read.error(), errors::ErrNotExist) || errors::Is(read.error(), datafile::ErrNotDataFile)) {
      return done();
    }
    layer.file.exists = true;
    layer.read_failed = true;
    layer.file.error = read.error().Text();
    return done();
  }
  layer.file.path = read->resolved.string();
  layer.file.exists = true;
  if (Blank(read->bytes)) {
    layer.file.parsed = true;
    layer.blank = true;
    return done();
  }
  Json doc = Json::parse(read->bytes, nullptr, false);
  if (doc.is_discarded()) {
    layer.file.error = "invalid JSON: syntax error";
    return done();
  }
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) {
    layer.file.error = "invalid JSON: the document is not an object";
    return done();
  }
  const auto count = static_cast<std::int64_t>(doc.size());
  const int limit = options_.release ? std::max(512, fsio::ConfigStoreEntryBudget()) : fsio::ConfigStoreEntryBudget();
  if (count > limit) {
    layer.file.error = fsio::ErrTooManyEntries(path.filename().string(), count, limit).Text();
    return done();
  }
  layer.file.parsed = true;
  layer.file.key_count = count;
  values = std::move(doc);
  return done();
}

ManagedSettings::SharedLayer ManagedSettings::ReadShared(bool use_cache) {
  return ReadSharedAt(ResolveManagedSettingsPath(), use_cache);
}

ManagedSettings::SharedLayer ManagedSettings::ReadSharedAt(const fs::path& path, bool use_cache) {
  State& s = *state_;

  ObservationScope* scope = nullptr;
  std::uint64_t read_number = 0;
  {
    const std::lock_guard lock(s.observation_mu);
    auto& slot = s.scopes[path.string()];
    if (!slot) slot = std::make_unique<ObservationScope>();
    scope = slot.get();
    read_number = ++scope->next_read;
  }

  const std::string key = "managed" + std::string(1, '\0') + path.string() + std::string(1, '\0') + "false" +
                          std::string(1, '\0') + (options_.release ? "true" : "false");
  const clock::WallTime now = clock_.Now();
  std::uint64_t generation = 0;
  std::optional<State::CacheEntry> cached;
  {
    const std::lock_guard lock(s.cache_mu);
    generation = s.cache_generation;
    if (auto it = s.cache.find(key); it != s.cache.end()) cached = it->second;
  }
  SharedLayer read;
  if (cached && use_cache && now >= cached->stored_at && now - cached->stored_at < options_.cache_life &&
      StampManagedFile(cached->path) == cached->stamp) {
    read = std::move(cached->read);
  } else {
    const ManagedFileStamp before = StampManagedFile(path);
    read = ReadScopeUncached("managed", path, false);
    const std::int64_t now_nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const bool settled =
        !before.exists || (before.size >= 0 && before.mod_nanos <= now_nanos - options_.settle_time.count());
    if (!read.layer.read_failed && (read.layer.file.path.empty() || read.layer.file.path == path.string()) &&
        settled && StampManagedFile(path) == before) {
      const std::lock_guard lock(s.cache_mu);
      if (s.cache_generation == generation) {
        s.cache.insert_or_assign(
            key, State::CacheEntry{.read = read, .path = path.string(), .stamp = before, .stored_at = now});
      }
    }
  }

  // Take part in module observation.
  {
    const std::lock_guard lock(s.observation_mu);
    if (read_number >= scope->managed_revision) {
      scope->managed_revision = read_number;
      if (!scope->observed || scope->shape != read.shape) {
        scope->managed_values = *read.values;
        scope->shape = read.shape;
        scope->observed = true;
        PublishLocked(*scope);
      }
    }
    read.layer.observation = scope->current;
    read.layer.observation_scope = scope;
  }
  return read;
}

ScopeLayer ManagedSettings::ReadScope(std::string_view scope, const fs::path& path, bool writable) {
  SharedLayer read = ReadScopeUncached(scope, path, writable);
  read.layer.values = *read.values;
  return std::move(read.layer);
}

ScopeLayer ManagedSettings::ReadManagedScopeAt(const fs::path& path, bool use_cache) {
  SharedLayer read = ReadSharedAt(path, use_cache);
  read.layer.values = *read.values;
  return std::move(read.layer);
}

ScopeLayer ManagedSettings::ReadManagedScope(bool use_cache) {
  SharedLayer read = ReadShared(use_cache);
  read.layer.values = *read.values;
  return std::move(read.layer);
}

void ManagedSettings::InvalidateCaches() {
  State& s = *state_;
  {
    const std::lock_guard lock(s.cache_mu);
    s.cache.clear();
    ++s.cache_generation;
  }
  const std::unique_lock lock(s.gate_mu);
  s.answers.reset();
  ++s.gate_epoch;
}

// --- Module observation and gates ---

void ManagedSettings::PublishLocked(ObservationScope& scope) {
  State& s = *state_;
  std::vector<PolicyRow> rows;
  for (const char* key : kProfileKeys) {
    if (auto value = Member(scope.managed_values, key)) rows.push_back({key, *value});
  }
  for (const char* key : kProfileKeys) {
    if (Member(scope.managed_values, key)) continue;
    if (s.observed_enforced) {
      if (auto value = Member(*s.observed_enforced, key)) rows.push_back({key, *value});
    }
  }
  auto next = std::make_shared<ModuleObservation>();
  next->managed_values = scope.managed_values;
  next->enterprise_values = s.observed_enforced;
  next->revision = ++s.revision;
  next->profile = ResolveDistributionProfile(rows).features;
  if (scope.current) next->last_closed = scope.current->last_closed;
  for (std::string_view module : KnownModules()) {
    const bool off_now = !next->profile.ModuleEnabled(module);
    const bool was_on = !scope.current || scope.current->profile.ModuleEnabled(module);
    if (off_now && was_on) next->last_closed.insert_or_assign(std::string(module), next->revision);
  }
  scope.current = std::move(next);
  if (s.published_hook) s.published_hook(scope);
}

void ManagedSettings::WithObservationLock(const std::function<void()>& fn) {
  const std::lock_guard lock(state_->observation_mu);
  fn();
}

std::shared_ptr<const ModuleObservation> ManagedSettings::CurrentObservationLocked(const ObservationScope& scope) {
  return scope.current;
}

void ManagedSettings::SetObservationPublishedHook(std::function<void(const ObservationScope& scope)> hook) {
  const std::lock_guard lock(state_->observation_mu);
  state_->published_hook = std::move(hook);
}

bool ModuleReceipt::Enabled() const { return observation && observation->profile.ModuleEnabled(module); }

bool ModuleReceipt::Continues(const ModuleReceipt& earlier) const {
  if (!IsKnownModule(module) || !Enabled() || !earlier.Enabled()) return false;
  if (module != earlier.module || scope == nullptr || scope != earlier.scope) return false;
  auto it = observation->last_closed.find(module);
  const std::uint64_t closed = it == observation->last_closed.end() ? 0 : it->second;
  return closed <= earlier.observation->revision;
}

ModuleReceipt ManagedSettings::ModuleDecision(std::string_view module) {
  SharedLayer read = ReadShared(true);
  return ModuleReceipt{std::move(read.layer.observation), read.layer.observation_scope, std::string(module)};
}

bool ManagedSettings::ModuleEnabled(std::string_view module) {
  if (module.empty()) return true;
  return ModuleDecision(module).Enabled();
}

bool ManagedSettings::ModuleEnabledCached(std::string_view module) {
  if (module.empty()) return true;
  State& s = *state_;
  const std::string key = ResolveManagedSettingsPath().string() + std::string(1, '\0') +
                          std::to_string(EnterprisePolicyGeneration());
  const clock::SteadyTime now = clock_.Steady();
  std::uint64_t epoch = 0;
  {
    const std::shared_lock lock(s.gate_mu);
    epoch = s.gate_epoch;
    if (s.answers && s.gate_key == key && now - s.gate_start < options_.cache_life) {
      if (auto it = s.answers->find(module); it != s.answers->end()) return it->second;
    }
  }
  const bool answer = ModuleEnabled(module);
  const std::unique_lock lock(s.gate_mu);
  if (s.gate_epoch != epoch) return answer;
  if (!s.answers || s.gate_key != key || now - s.gate_start >= options_.cache_life) {
    s.answers.emplace();
    s.gate_key = key;
    s.gate_start = now;
  }
  s.answers->insert_or_assign(std::string(module), answer);
  return answer;
}

std::string ManagedSettings::ModuleHoldingFlagOff(std::string_view flag) {
  const std::string_view module = FlagModule(flag);
  if (module.empty() || module == "core" || FlagExemptFromModule(flag)) return {};
  if (ModuleEnabled(module)) return {};
  return std::string(module);
}

void ManagedSettings::SetReleaseAvailabilityReader(std::function<ReleaseReport()> reader) {
  std::shared_ptr<const std::function<ReleaseReport()>> next;
  if (reader) next = std::make_shared<const std::function<ReleaseReport()>>(std::move(reader));
  const std::unique_lock lock(state_->release_mu);
  state_->release_reader.swap(next);
}

bool ManagedSettings::RemoteReleaseAvailabilityOn() const {
  const ReleaseAvailabilityPort& port = options_.release_availability;
  return port.remote_release_availability && port.remote_release_availability();
}

std::string ManagedSettings::ReleaseReason(std::string_view feature) {
  const ReleaseAvailabilityPort& port = options_.release_availability;
  if (feature.empty() || !port.remote_release_availability || !port.remote_release_availability()) return {};
  std::shared_ptr<const std::function<ReleaseReport()>> reader;
  {
    const std::shared_lock lock(state_->release_mu);
    reader = state_->release_reader;
  }
  if (reader) {
    const ReleaseReport report = (*reader)();
    if (auto it = report.unavailable_reasons.find(std::string(feature));
        it != report.unavailable_reasons.end() && it->second == "release-closed") {
      return "release-closed";
    }
    auto it = report.features.find(std::string(feature));
    if (report.enabled && it != report.features.end() && it->second) return {};
  }
  return "release-unverified";
}

std::string ManagedSettings::PolicyAxis(std::string_view key) {
  const BoolResolution r = ResolveBool(Source(), key);
  if (!r.found || r.value) return {};
  return r.source == kSourceManaged ? "managed-disabled" : "org-disabled";
}

EntryGateDecision ManagedSettings::ResolveEntryGate(const EntryGateRequest& request) {
  if (std::string reason = ReleaseReason(request.release_feature); !reason.empty()) return {false, reason};
  if (!request.module.empty() && !ModuleEnabled(request.module)) return {false, "module-off"};
  if (!request.policy_key.empty()) {
    if (std::string reason = PolicyAxis(request.policy_key); !reason.empty()) return {false, reason};
  }
  return {};
}

// --- Governed values ---

const ScopeSource& ManagedSettings::Source() const { return *source_; }

std::pair<bool, std::string> ManagedSettings::PolicyBool(std::string_view key, bool fallback) {
  BoolResolution r = ResolveBool(Source(), key);
  if (!r.found) return {fallback, ""};
  return {r.value, std::move(r.source)};
}

BoolResolution ManagedSettings::PolicyBoolSource(std::string_view key) { return ResolveBool(Source(), key); }
std::string ManagedSettings::PolicyString(std::string_view key) { return ResolveString(Source(), key); }
StringResolution ManagedSettings::PolicyStringSource(std::string_view key) {
  return ResolveStringSource(Source(), key);
}

std::vector<std::string> ManagedSettings::PolicyStringList(std::string_view key) {
  return ResolveStringList(Source(), key).values.value_or(std::vector<std::string>{});
}

ListResolution ManagedSettings::PolicyStringListSource(std::string_view key) {
  return ResolveStringList(Source(), key);
}

OutboundURLResult ManagedSettings::PolicyOutboundURL(std::string_view key) { return OutboundURL(PolicyString(key)); }

bool ManagedSettings::TelemetrySignalDisabled(std::string_view signal) {
  return managedsettings::TelemetrySignalDisabled(PolicyStringList("disabledTelemetrySignals"), signal);
}

namespace {
bool HoldsCatalogueKey(const Json& values) {
  for (const PolicyDef& def : PolicyCatalogue()) {
    if (values.contains(def.key)) return true;
  }
  return false;
}
}  // namespace

bool ManagedSettings::GovernancePresent() {
  if (EnterprisePolicyApplied()) return true;
  if (!PolicyString("auditEndpoint").empty()) return true;
  return HoldsCatalogueKey(*ReadShared(true).values);
}

NativeGovernanceReading ManagedSettings::ReadNativeGovernance() {
  const SharedLayer read = ReadShared(true);
  const ScopeLayer& layer = read.layer;
  NativeGovernanceReading reading;
  reading.managed_face = HoldsCatalogueKey(*read.values);
  reading.present = reading.managed_face || EnterprisePolicyApplied();
  if (!layer.file.exists) {
    reading.unsettled = true;
  } else if (layer.read_failed) {
    reading.unsettled = true;
    reading.refusal = "unreadable";
  } else if (!layer.file.parsed) {
    reading.unsettled = true;
    reading.refusal = "parse";
  } else if (layer.blank) {
    reading.unsettled = true;
  }
  if (reading.unsettled && layer.file.exists) {
    const ManagedFileStamp stamp = StampManagedFile(layer.file.path);
    reading.stamp = fmt::format("{}/{}/{}", stamp.exists, stamp.size, stamp.mod_nanos);
  }
  return reading;
}

Result<std::string> ManagedSettings::GovernanceInputDigest() {
  const SharedLayer read = ReadShared(true);
  const EnterpriseSnapshotValues enterprise = EnterprisePolicySnapshotValues();
  nlohmann::ordered_json doc;
  doc["Version"] = "swarm-learning-policy/v1";
  doc["Managed"] = *read.values;
  doc["Enforced"] = enterprise.enforced ? *enterprise.enforced : Json(nullptr);
  doc["Defaults"] = enterprise.defaults ? *enterprise.defaults : Json(nullptr);
  doc["Applied"] = enterprise.applied;
  Json definitions = Json::array();
  for (const PolicyDef& def : PolicyCatalogue()) {
    definitions.push_back(Json{{"key", def.key},
                               {"category", def.category},
                               {"default", def.Default()},
                               {"enforced", def.enforced},
                               {"direction", def.direction},
                               {"governanceRungsOnly", def.governance_rungs_only},
                               {"kernelReadFeature", def.kernel_read_feature},
                               {"hasValueFilter", def.kernel_read_value != nullptr}});
  }
  doc["Definitions"] = std::move(definitions);
  std::string encoded;
  try {
    encoded = doc.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error& e) {  // Text that is not UTF-8.
    return Fail(fmt::format("encode governance input: {}", e.what()));
  }
  return sha256::Sha256Hex(encoded);
}

void ManagedSettings::SetRunningKernelFeatures(std::optional<std::vector<std::string>> features) {
  const std::unique_lock lock(state_->kernel_mu);
  state_->kernel_features = std::move(features);
}

bool ManagedSettings::RunningKernelAdvertises(std::string_view feature) const {
  if (feature.empty()) return false;
  const std::shared_lock lock(state_->kernel_mu);
  if (!state_->kernel_features) return false;
  return std::find(state_->kernel_features->begin(), state_->kernel_features->end(), feature) !=
         state_->kernel_features->end();
}

}  // namespace zolt::managedsettings
