#include <algorithm>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/state.h"
#include "backend/primitives/auditport/auditport.h"

namespace zolt::managedsettings {
namespace {

constexpr std::size_t kAuditedKeys = 64;

std::vector<std::string> SortedKeys(const std::optional<Json>& layer) {
  std::vector<std::string> keys;
  if (!layer || !layer->is_object()) return keys;
  for (const auto& [key, value] : layer->items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

SyncPeriods SyncConfig(const Json* enterprise) {
  using Seconds = std::chrono::duration<double>;
  SyncPeriods periods{Seconds(300), Seconds(7200)};
  if (enterprise == nullptr || !enterprise->is_object()) return periods;
  if (auto it = enterprise->find("policy_poll_interval_seconds"); it != enterprise->end() && it->is_number()) {
    if (const double v = it->get<double>(); v > 0) periods.poll_interval = Seconds(std::clamp(v, 30.0, 3600.0));
  }
  if (auto it = enterprise->find("policy_confirm_timeout_seconds"); it != enterprise->end() && it->is_number()) {
    if (const double v = it->get<double>(); v > 0) periods.confirm_timeout = Seconds(std::clamp(v, 600.0, 604800.0));
  }
  return periods;
}

std::optional<Json> ManagedSettings::EnterpriseValue(bool enforced, std::string_view key) const {
  const std::shared_lock lock(state_->enterprise_mu);
  if (!state_->applied) return std::nullopt;
  const std::optional<Json>& layer = enforced ? state_->enforced : state_->defaults;
  if (!layer || !layer->is_object()) return std::nullopt;
  auto it = layer->find(key);
  if (it == layer->end()) return std::nullopt;
  return *it;
}

void ManagedSettings::PublishEnterprisePolicy(std::optional<Json> enforced, std::optional<Json> defaults,
                                              std::int64_t generation) {
  State& s = *state_;
  std::uint64_t noted_revision = 0;
  bool audited = false;
  {
    const std::unique_lock lock(s.enterprise_mu);
    const bool same = s.applied && s.generation == generation && s.enforced == enforced;
    if (!same || s.defaults != defaults) {
      ++s.enterprise_revision;
      s.audited = false;
    }
    s.enforced = enforced;
    s.defaults = std::move(defaults);
    s.generation = generation;
    s.applied = true;
    noted_revision = s.enterprise_revision;
    audited = s.audited;
    const std::lock_guard observation(s.observation_mu);
    s.observed_enforced = s.enforced;
    for (auto& [path, scope] : s.scopes) {
      if (scope->observed) PublishLocked(*scope);
    }
  }
  if (audited) return;

  std::vector<std::string> keys;
  for (std::string& key : SortedKeys(enforced)) {
    if (!key.empty()) keys.push_back(std::move(key));
  }
  const bool truncated = enforced && enforced->size() > kAuditedKeys;
  if (keys.size() > kAuditedKeys) keys.resize(kAuditedKeys);
  const bool confirmed = auditport::EmitConfirmed(
      "policy_applied", "core",
      {auditport::Plain("generation", generation), auditport::Plain("keys", Json(keys).dump()),
       auditport::Plain("keys_truncated", truncated)});
  if (!confirmed) return;
  const std::unique_lock lock(s.enterprise_mu);
  if (s.enterprise_revision == noted_revision) s.audited = true;
}

void ManagedSettings::ClearEnterprisePolicy() {
  State& s = *state_;
  bool was_applied = false;
  {
    const std::unique_lock lock(s.enterprise_mu);
    was_applied = s.applied;
    s.enforced.reset();
    s.defaults.reset();
    s.generation = 0;
    s.applied = false;
    ++s.enterprise_revision;
    s.audited = false;
    const std::lock_guard observation(s.observation_mu);
    s.observed_enforced.reset();
    for (auto& [path, scope] : s.scopes) {
      if (scope->observed) PublishLocked(*scope);
    }
  }
  if (was_applied) auditport::Emit("policy_cleared", "core", {});
}

void ManagedSettings::SetEnterprisePolicyStatusProvider(EnterpriseStatusProvider provider) {
  const std::unique_lock lock(state_->provider_mu);
  if (!state_->provider) state_->provider = std::move(provider);
}

bool ManagedSettings::EnterprisePolicyApplied() const {
  const std::shared_lock lock(state_->enterprise_mu);
  return state_->applied;
}

std::int64_t ManagedSettings::EnterprisePolicyGeneration() const {
  const std::shared_lock lock(state_->enterprise_mu);
  return state_->applied ? state_->generation : -1;
}

std::uint64_t ManagedSettings::EnterprisePolicyRevision() const {
  const std::shared_lock lock(state_->enterprise_mu);
  return state_->enterprise_revision;
}

EnterpriseSnapshotValues ManagedSettings::EnterprisePolicySnapshotValues() const {
  const std::shared_lock lock(state_->enterprise_mu);
  if (!state_->applied) return {};
  return {state_->enforced, state_->defaults, true};
}

bool ManagedSettings::EnterpriseSessionHeld() const {
  const std::shared_lock lock(state_->provider_mu);
  return state_->provider && state_->provider().session;
}

std::optional<PolicyEnterpriseSnapshot> ManagedSettings::EnterpriseSnapshotForReport() const {
  EnterprisePolicyStatus status;
  {
    const std::shared_lock lock(state_->provider_mu);
    if (!state_->provider) return std::nullopt;
    status = state_->provider();
  }
  if (!status.session) return std::nullopt;
  const EnterpriseSnapshotValues values = EnterprisePolicySnapshotValues();
  const auto millis = [](clock::WallTime t) {
    return t == clock::WallTime{} ? std::int64_t{0} : clock::UnixMillis(t);
  };
  return PolicyEnterpriseSnapshot{.session = status.session,
                                  .state = status.state,
                                  .generation = status.generation,
                                  .held_keys = SortedKeys(values.enforced),
                                  .default_keys = SortedKeys(values.defaults),
                                  .confirmed_at_ms = millis(status.confirmed_at),
                                  .confirm_timeout_ms = status.confirm_timeout.count(),
                                  .contact_error = status.contact_error,
                                  .invalid_reason = status.invalid_reason};
}

const Json* ManagedSettings::EnterpriseObject(const Json& values) const {
  auto it = values.find("enterprise");
  if (it == values.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string ManagedSettings::ManagedEnterpriseDiscoveryURL() {
  const SharedLayer read = ReadShared(true);
  const Json* enterprise = EnterpriseObject(*read.values);
  if (enterprise == nullptr) return {};
  auto it = enterprise->find("discovery_url");
  if (it == enterprise->end() || !it->is_string()) return {};
  return TrimText(it->get_ref<const std::string&>());
}

SyncPeriods ManagedSettings::EnterprisePolicySyncConfig() {
  const SharedLayer read = ReadShared(true);
  return SyncConfig(EnterpriseObject(*read.values));
}

bool ManagedSettings::PolicyLongPollEnabled() {
  {
    const SharedLayer read = ReadShared(true);
    if (const Json* enterprise = EnterpriseObject(*read.values)) {
      auto it = enterprise->find("policy_long_poll_enabled");
      if (it != enterprise->end() && it->is_boolean()) return it->get<bool>();
    }
  }
  return EnterpriseScopeFromUserConnection();
}

std::int64_t ManagedSettings::PolicyWaitSeconds() {
  const SharedLayer read = ReadShared(true);
  const Json* enterprise = EnterpriseObject(*read.values);
  if (enterprise == nullptr) return 50;
  auto it = enterprise->find("policy_wait_seconds");
  if (it == enterprise->end() || !it->is_number()) return 50;
  const double whole = std::trunc(it->get<double>());
  return static_cast<std::int64_t>(std::clamp(whole, 10.0, 3600.0));
}

void ManagedSettings::SetUserConnectionEnterpriseScope(std::string_view discovery_url) {
  const std::string url = TrimText(discovery_url);
  const std::lock_guard lock(state_->user_mu);
  if (state_->user_url == url) return;
  state_->user_url = url;
  ++state_->user_generation;
}

std::uint64_t ManagedSettings::UserConnectionScopeGeneration() const {
  const std::lock_guard lock(state_->user_mu);
  return state_->user_generation;
}

std::string ManagedSettings::EnterpriseScopeDiscoveryURL() {
  std::string managed = ManagedEnterpriseDiscoveryURL();
  if (!managed.empty()) return managed;
  const std::lock_guard lock(state_->user_mu);
  return state_->user_url;
}

bool ManagedSettings::EnterpriseScopeActive() { return !EnterpriseScopeDiscoveryURL().empty(); }

bool ManagedSettings::EnterpriseScopeFromUserConnection() {
  if (!ManagedEnterpriseDiscoveryURL().empty()) return false;
  const std::lock_guard lock(state_->user_mu);
  return !state_->user_url.empty();
}

bool ManagedSettings::EnterpriseScopeExpected() { return !ManagedEnterpriseDiscoveryURL().empty(); }

}  // namespace zolt::managedsettings
