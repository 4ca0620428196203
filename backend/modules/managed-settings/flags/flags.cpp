#include "backend/modules/managed-settings/flags/flags.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/file.h"

namespace zolt::featureflags {
namespace {

namespace fs = std::filesystem;

constexpr std::array<FlagRow, 53> kFlags{{
    {"larkKnowledgeSources", true},
    {"assistantContinuity", false},
    {"assistantDutyEventsTokens", false},
    {"assistantRunHistoryData", false},
    {"assistantCloudWakeQueue", false},
    {"assistantTakeAnywhereChat", false},
    {"assistantGroupCollab", false},
    {"assistantMemoryCloud", false},
    {"codeCheckpointRestore", false},
    {"experimentalVuruva", true},
    {"computerUse", true},
    {"experimentalVuruvaSites", false},
    {"experimentalExtensions", true},
    {"experimentalEvolution", true},
    {"experimentalTollan", true},
    {"experimentalMemory", true},
    {"experimentalSwarmView", true},
    {"experimentalA2ANetwork", false},
    {"marketRecall", false},
    {"scheduledTasks", true},
    {"autoresearchDaily", false},
    {"frequentHubConsult", false},
    {"tollanAutoUpload", true},
    {"experimentalCodeViews", false},
    {"experimentalImTargets", true},
    {"imAgentPresence", false},
    {"experimentalVirtualTranscript", false},
    {"onboardingQuestionnaire", true},
    {"onboardingIntro", true},
    {"starterTaskOnboarding", true},
    {"bugReport", false},
    {"sessionDiagLogs", true},
    {"sessionImport", true},
    {"sessionImportExtendedSources", true},
    {"taskTransferEnabled", false},
    {"feishuOneClickConnection", true},
    {"vuruvaRuntimeForceLegacy", false},
    {"vuruvaAppRunner", false},
    {"vuruvaAppRunnerShadow", false},
    {"vuruvaWorkspacePrimaryRead", false},
    {"vuruvaTaskIdentity", false},
    {"envContractKernelTelemetry", false},
    {"egressPolicyRouting", false},
    {"mcpbBundleTier", false},
    {"browserPane", true},
    {"artifactObservedAdmission", true},
    {"artifactDirectoryScan", true},
    {"contextLedger", true},
    {"cloudExecutionLocation", false},
    {"experimentalUno", false},
    {"experimentalGroupChat", false},
    {"streamingWidgetPreview", false},
    {"zoltInviteSignInHandOff", true},
}};

const applog::Logger& Log() {
  static const applog::Logger log = applog::For("feature_flags");
  return log;
}

const FlagRow* Row(std::string_view name) {
  for (const FlagRow& row : kFlags) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

class MemoryStoreImpl final : public Store {
 public:
  std::optional<StoredFlags> Load() override { return std::nullopt; }
  fs::path Path() const override { return {}; }
  Result<void> Reset(const std::function<Result<void>()>& persist) override { return persist(); }
  Result<void> Save(std::int64_t version, const FlagValues& overrides) override {
    const std::lock_guard lock(mu_);
    saved_ = StoredFlags{version, overrides};
    return Ok();
  }
  Result<void> Writable() const override { return Ok(); }

 private:
  std::mutex mu_;
  std::optional<StoredFlags> saved_;  // Guarded by mu_.
};

class OpenPolicyImpl final : public Policy {
 public:
  Lock FlagLock() override { return {}; }
  std::string ModuleHoldingFlagOff(std::string_view) override { return {}; }
};

// The member of `object` whose name matches `key` in any letter case, the
// exact spelling first.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ascii::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace

const Error ErrFlagLocked = errors::New("feature flag is locked by managed policy");

std::span<const FlagRow> FlagTable() { return kFlags; }

bool IsFlag(std::string_view name) { return Row(name) != nullptr; }

Lock LockFromLists(std::span<const std::string> off_names, std::string off_scope,
                   std::span<const std::string> on_names, const std::function<bool(std::string_view)>& eligible) {
  return Lock(std::move(off_scope), flaglock::FromLists(off_names, on_names, eligible));
}

std::shared_ptr<Store> MemoryStore() { return std::make_shared<MemoryStoreImpl>(); }
std::shared_ptr<Policy> OpenPolicy() { return std::make_shared<OpenPolicyImpl>(); }

// --- The service ---

Flags::Flags(std::shared_ptr<Store> store, std::shared_ptr<Policy> policy, std::shared_ptr<Audit> audit,
             OwnValuesHook own_values_hook)
    : store_(store ? std::move(store) : MemoryStore()),
      policy_(policy ? std::move(policy) : OpenPolicy()),
      audit_(std::move(audit)),
      publish_own_values_(std::move(own_values_hook)) {
  LoadInitial();
}

void Flags::LoadInitial() {
  std::optional<StoredFlags> stored = store_->Load();
  const std::unique_lock lock(mu_);
  version_ = kFlagFileVersion;
  if (!stored) {
    PublishLocked();
    return;
  }
  FlagValues flags = std::move(stored->overrides);
  const std::int64_t from = stored->version;
  bool changed = false;
  auto drop_false = [&](std::string_view name) {
    if (auto it = flags.find(name); it != flags.end() && !it->second) {
      flags.erase(it);
      changed = true;
    }
  };
  if (from < 2) {
    for (const FlagRow& row : kFlags) {
      if (row.default_on) drop_false(row.name);
    }
  }
  if (from < 3) drop_false("experimentalImTargets");
  if (from < 4) drop_false("feishuOneClickConnection");
  if (from < 5) {
    // The retired swarm switch folds into its successor.
    if (auto it = flags.find("swarmEnabled"); it != flags.end()) {
      const bool was = it->second;
      flags.erase(it);
      changed = true;
      if (!was && !flags.contains("experimentalSwarmView")) flags.emplace("experimentalSwarmView", false);
    }
  }
  overrides_ = std::move(flags);
  if (changed) {
    if (Result<void> saved = store_->Save(kFlagFileVersion, overrides_); !saved) {
      Log().Warn("persist migration failed", {{"version", kFlagFileVersion}, {"err", saved.error()}});
    } else {
      Log().Info("migrated feature flag defaults",
                 {{"path", store_->Path().string()}, {"from", from}, {"to", kFlagFileVersion}});
    }
  }
  PublishLocked();
}

bool Flags::EffectiveLocked(std::string_view name, const Lock& lock) const {
  const flaglock::Resolution forced = lock.Resolve(name);
  if (forced.locked) return forced.value;
  if (auto it = overrides_.find(name); it != overrides_.end()) return it->second;
  if (auto it = default_overrides_.find(name); it != default_overrides_.end()) return it->second;
  const FlagRow* row = Row(name);
  return row != nullptr && row->default_on;
}

FlagValues Flags::OwnValuesLocked() const {
  FlagValues values;
  const Lock none;
  for (const FlagRow& row : kFlags) values.emplace(row.name, EffectiveLocked(row.name, none));
  return values;
}

void Flags::PublishLocked() const {
  if (publish_own_values_) publish_own_values_(OwnValuesLocked());
}

bool Flags::Get(std::string_view name) {
  const Lock lock = policy_->FlagLock();
  return DecisionWith(name, lock.OffScope(), lock).value;
}

Decision Flags::DecisionWith(std::string_view name, std::string_view off_scope, const Lock& lock) {
  bool value = false;
  {
    const std::shared_lock read(mu_);
    value = EffectiveLocked(name, lock);
  }
  if (!policy_->ModuleHoldingFlagOff(name).empty()) return {false, "module-off"};
  if (value) return {true, {}};
  const flaglock::Resolution forced = lock.Resolve(name);
  if (forced.locked && !forced.value) return {false, off_scope == "enterprise" ? "org-disabled" : "managed-disabled"};
  return {false, "user-off"};
}

FlagValues Flags::All() {
  const Lock lock = policy_->FlagLock();
  const std::shared_lock read(mu_);
  FlagValues values;
  for (const FlagRow& row : kFlags) values.emplace(row.name, EffectiveLocked(row.name, lock));
  return values;
}

FlagValues Flags::OwnValues() {
  const std::shared_lock read(mu_);
  return OwnValuesLocked();
}

Result<void> Flags::Set(std::string_view name, bool value) {
  if (!IsFlag(name)) {
    Log().Warn("feature flag set rejected: unknown key", {{"key", std::string(name)}});
    return Fail(fmt::format("[feature_flags] unknown flag {}", quote::Quote(name)));
  }
  const Lock lock = policy_->FlagLock();
  if (const flaglock::Resolution forced = lock.Resolve(name); forced.locked) {
    Log().Warn("feature flag set refused: locked by managed policy",
               {{"key", std::string(name)}, {"requested", value}, {"pinned_to", forced.value}});
    if (audit_) audit_->Refused(name, lock.Source(name));
    return Fail(errors::WrapText(fmt::format("[feature_flags] {} is pinned to {}: {}", quote::Quote(name),
                                             forced.value, ErrFlagLocked.Text()),
                                 ErrFlagLocked));
  }
  bool before = false;
  {
    const std::unique_lock lock_w(mu_);
    before = EffectiveLocked(name, lock);
    std::optional<bool> previous;
    if (auto it = overrides_.find(name); it != overrides_.end()) previous = it->second;
    overrides_.insert_or_assign(std::string(name), value);
    if (Result<void> saved = store_->Save(kFlagFileVersion, overrides_); !saved) {
      Log().Error("feature flag persist failed", {{"key", std::string(name)}, {"value", value}, {"err", saved.error()}});
      if (previous) {
        overrides_.insert_or_assign(std::string(name), *previous);
      } else {
        overrides_.erase(std::string(name));
      }
      return saved;
    }
    PublishLocked();
    Log().Info("feature flag set", {{"key", std::string(name)}, {"value", value}});
    if (value != before && on_change_) notify_q_.push_back({std::string(name), value});
  }
  if (value != before && audit_) audit_->Changed(name, before, value);
  DrainNotify();
  return Ok();
}

Result<void> Flags::ResetToDefaults() {
  const Lock lock = policy_->FlagLock();
  {
    const std::unique_lock lock_w(mu_);
    if (overrides_.empty() && store_->Writable()) return Ok();
    FlagValues before;
    for (const FlagRow& row : kFlags) before.emplace(row.name, EffectiveLocked(row.name, lock));
    FlagValues previous = std::exchange(overrides_, {});
    Result<void> reset = store_->Reset([this] { return store_->Save(kFlagFileVersion, overrides_); });
    if (!reset) {
      overrides_ = std::move(previous);
      return reset;
    }
    PublishLocked();
    if (on_change_) {
      for (const FlagRow& row : kFlags) {
        const bool now = EffectiveLocked(row.name, lock);
        if (now != before[std::string(row.name)]) notify_q_.push_back({std::string(row.name), now});
      }
    }
  }
  DrainNotify();
  return Ok();
}

void Flags::OverrideDefault(std::string_view name, bool value) {
  if (!IsFlag(name)) {
    Log().Warn("feature flag default override rejected: unknown key", {{"key", std::string(name)}});
    return;
  }
  const std::unique_lock lock(mu_);
  default_overrides_.insert_or_assign(std::string(name), value);
  PublishLocked();
}

void Flags::SetChangeHook(ChangeHook hook) {
  const std::unique_lock lock(mu_);
  on_change_ = std::move(hook);
}

void Flags::SetOwnValuesHook(OwnValuesHook hook) {
  const std::unique_lock lock(mu_);
  publish_own_values_ = std::move(hook);
}

void Flags::PublishOwnValues() {
  const std::shared_lock lock(mu_);
  PublishLocked();
}

void Flags::DrainNotify() {
  const std::lock_guard drain(notify_mu_);
  for (;;) {
    FlagChange change;
    ChangeHook hook;
    {
      const std::unique_lock lock(mu_);
      if (notify_q_.empty()) return;
      change = std::move(notify_q_.front());
      notify_q_.pop_front();
      hook = on_change_;
    }
    if (hook) hook(change.key, change.value);
  }
}

// --- The file store ---

Result<std::string> EncodeFlagFile(std::int64_t version, const FlagValues& overrides) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = version;
  nlohmann::ordered_json flags = nlohmann::ordered_json::object();
  for (const auto& [name, on] : overrides) flags[name] = on;
  doc["flags"] = std::move(flags);
  // Names come from a map, so the flags are already in ascending order.
  return canonjson::Encode(doc, {.key_order = canonjson::KeyOrder::kAsStored, .indent = canonjson::Indent{}});
}

std::optional<StoredFlags> FileStore::Load() {
  const std::lock_guard lock(mu_);
  std::optional<StoredFlags> taken;
  std::optional<Error> newer;
  const fsio::StateFileLoad outcome =
      guard_.Load(path_, kFlagFileLimit, "feature_flags.json", [&](std::string_view data) -> Result<void> {
        nlohmann::json doc = nlohmann::json::parse(data, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return Fail("feature_flags.json holds no JSON object");
        StoredFlags stored;
        if (const nlohmann::json* version = Member(doc, "version"); version != nullptr && !version->is_null()) {
          if (!version->is_number_integer()) return Fail("feature_flags.json: version is not an integer");
          stored.version = version->get<std::int64_t>();
        }
        if (const nlohmann::json* flags = Member(doc, "flags"); flags != nullptr && !flags->is_null()) {
          if (!flags->is_object()) return Fail("feature_flags.json: flags is not an object");
          for (auto it = flags->begin(); it != flags->end(); ++it) {
            if (!it->is_boolean()) return Fail(fmt::format("feature_flags.json: flag {} is not a boolean", quote::Quote(it.key())));
            stored.overrides.insert_or_assign(it.key(), it->get<bool>());
          }
        }
        taken = std::move(stored);
        if (taken->version > kFlagFileVersion) {
          // Taken in for this run, but never written over: the newer program
          // may keep more in it than this one understands.
          newer = errors::WrapText(fmt::format("feature_flags.json version {} is newer than {}: {}", taken->version,
                                               kFlagFileVersion, fsio::ErrStateFileNewer.Text()),
                                   fsio::ErrStateFileNewer);
          return Fail(*newer);
        }
        return Ok();
      });
  if (newer) {
    newer_ = *newer;
    Log().Warn("feature flags of a newer version taken in; the file is never written over this run",
               {{"path", path_.string()}, {"version", taken->version}});
    return taken;
  }
  outcome.Log([](std::string_view message, std::span<const std::string> kv) {
    std::string detail;
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) detail += " " + kv[i] + "=" + kv[i + 1];
    Log().Warn(message, {{"detail", detail}});
  });
  if (outcome.err.has_value()) return std::nullopt;
  return taken;
}

Result<void> FileStore::Writable() const {
  const std::lock_guard lock(mu_);
  if (newer_) return Fail(*newer_);
  return guard_.Writable();
}

Result<void> FileStore::Reset(const std::function<Result<void>()>& persist) {
  // `persist` saves through this store again, on this thread.
  const std::lock_guard lock(mu_);
  if (newer_) return Fail(errors::Wrap(*newer_, "[feature_flags] atomic write"));
  return guard_.Reset(persist);
}

Result<void> FileStore::Save(std::int64_t version, const FlagValues& overrides) {
  const std::lock_guard lock(mu_);
  if (newer_) return Fail(errors::Wrap(*newer_, "[feature_flags] atomic write"));
  Result<std::string> data = EncodeFlagFile(version, overrides);
  if (!data) return Fail(errors::Wrap(data.error(), "[feature_flags] marshal"));
  if (Result<void> made = sys::MkdirAll(path_.parent_path(), 0700); !made) {
    return Fail(errors::Wrap(made.error(), "[feature_flags] mkdir parent"));
  }
  Result<void> written = guard_.AtomicWrite(path_, *data, {.perm = 0600, .fsync = true, .private_file = true});
  if (!written && errors::As<atomicfile::PublishedError>(written.error()) == nullptr) {
    return Fail(errors::Wrap(written.error(), "[feature_flags] atomic write"));
  }
  return Ok();
}

// --- The audit sink ---

void Sink::Changed(std::string_view name, bool from, bool to) {
  auditport::Emit("flag_changed", "core",
                  {auditport::Plain("key", std::string(name)), auditport::Plain("from", from),
                   auditport::Plain("to", to), auditport::Plain("source", std::string("user"))});
}

void Sink::Refused(std::string_view name, std::string_view lock_source) {
  auditport::Emit("flag_change_refused", "core",
                  {auditport::Plain("key", std::string(name)), auditport::Plain("lock_source", std::string(lock_source))});
}

}  // namespace zolt::featureflags
