#include "backend/adapters/cfgyaml/config_store.h"

#include "backend/adapters/cfgyaml/internal.h"
#include "backend/adapters/cfgyaml/yaml_file.h"
#include "backend/adapters/fsio/maintenance_files.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/settingslock/settingslock.h"

namespace zolt::cfgyaml {

const Error ErrAgentDirNotConfigured = errors::New("agent directory is not configured; cannot save config");
const Error ErrRecallAgentDirNotConfigured =
    errors::New("agent directory is not configured; cannot publish the recall ceiling");
const Error ErrConfigSectionNotObject = errors::New("settings.json config section must be an object");
const Error ErrInvalidBindingMetadata = errors::New("invalid knowledge binding metadata");
const Error ErrInvalidBindingRevisions = errors::New("invalid knowledge binding revisions");
const Error ErrInvalidRevisionChannel = errors::New("invalid binding revision channel");
const Error ErrInvalidBindingRevision = errors::New("invalid knowledge binding revision");
const Error ErrRevisionAncestorsNeedOwner = errors::New("binding revision ancestors require the config owner");
const Error ErrRevisionsNeedOwner = errors::New("binding revisions require the config owner");
const Error ErrRevisionExhausted = errors::New("knowledge binding revision exhausted");

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr mode_t kAgentHomePerm = 0700;

// The root of settings.json for a reader. A missing file is an empty object.
Result<Json> ReadRoot(const fs::path& agent_home) {
  auto body = settingslock::ReadLocked(agent_home / "settings.json", internal::ByteBudget(), "settings.json");
  if (!body.has_value()) {
    if (errors::Is(body.error(), errors::ErrNotExist)) return Json::object();
    return Fail(body.error());
  }
  return TRY_CTX(internal::DecodeRoot(*body), "parse settings.json");
}

// The "config" value of `root` when it is an object, else null (absent).
Json SettingsConfig(const Json& root) {
  const auto it = root.find("config");
  return it != root.end() && it->is_object() ? *it : Json();
}

bool HasNonObjectConfig(const Json& root) {
  const auto it = root.find("config");
  return it != root.end() && !it->is_null() && !it->is_object();
}

Json DeepMergeMaps(const Json& base, const Json& overlay) {
  Json merged = base;
  for (const auto& [key, value] : overlay.items()) {
    const auto existing = merged.find(key);
    if (value.is_object() && existing != merged.end() && existing->is_object()) {
      *existing = DeepMergeMaps(*existing, value);
    } else {
      merged[key] = value;
    }
  }
  return merged;
}

// `settings_config` (null: absent) merged over config.yaml; null when both are
// absent. Revisions written into config.yaml are never used.
Json ConfigStoreOver(const fs::path& agent_home, const Json& settings_config) {
  std::optional<Json> yaml = ReadYAMLFile(agent_home / "config.yaml");
  if (!yaml) return settings_config;
  internal::HideBindingRevisions(*yaml);
  if (settings_config.is_null()) return *yaml;
  return DeepMergeMaps(*yaml, settings_config);
}

// The store as readers see it: always an object, revisions hidden.
Json VisibleStore(const fs::path& agent_home, const Json& settings_config) {
  Json store = ConfigStoreOver(agent_home, settings_config);
  if (!store.is_object()) return Json::object();
  internal::HideBindingRevisions(store);
  return store;
}

Result<void> PrepareAgentHome(const fs::path& agent_home, const Error& not_configured) {
  if (internal::Blank(agent_home.native())) return Fail(not_configured);
  return fsio::MaintenanceFiles{}.MkdirAll(agent_home, kAgentHomePerm);
}

Result<void> MutateStore(const fs::path& agent_home, const MutateFunc& mutate, bool checked) {
  const std::lock_guard lock(ConfigLock());
  TRY(PrepareAgentHome(agent_home, ErrAgentDirNotConfigured));
  return MutateSettingsRoot(agent_home, [&](Json& root) -> Result<void> {
    if (checked && HasNonObjectConfig(root)) return Fail(ErrConfigSectionNotObject);
    Json store = ConfigStoreOver(agent_home, SettingsConfig(root));
    if (store.is_null()) store = Json::object();
    const internal::BindingHistory history = TRY(internal::CaptureBindingHistory(store));
    internal::HideBindingRevisions(store);
    TRY(mutate(store));
    ZOLT_CHECK(store.is_object());
    TRY(internal::MaintainBindingHistory(history, store));
    if (store.empty()) {
      root.erase("config");
    } else {
      root["config"] = std::move(store);
    }
    return Ok();
  });
}

// Moves provider entries still kept under "config"."providers" into
// `providers`, where an entry of the same name wins.
void FoldLegacyConfigProviders(Json& root, Json& providers) {
  const auto config = root.find("config");
  if (config == root.end() || !config->is_object()) return;
  const auto legacy = config->find("providers");
  if (legacy == config->end()) return;
  if (legacy->is_object()) {
    for (const auto& [name, entry] : legacy->items()) {
      if (!providers.contains(name)) providers[name] = entry;
    }
  }
  config->erase(legacy);
  if (config->empty()) root.erase(config);
}

}  // namespace

// One per process: every in-process writer of the config store meets here.
std::mutex& ConfigLock() {
  static std::mutex mu;
  return mu;
}

Json ReadConfigStore(const fs::path& agent_home) {
  auto root = ReadRoot(agent_home);
  return VisibleStore(agent_home, root.has_value() ? SettingsConfig(*root) : Json());
}

Result<Json> ReadConfigStoreChecked(const fs::path& agent_home) {
  const Json root = TRY(ReadRoot(agent_home));
  if (HasNonObjectConfig(root)) return Fail(ErrConfigSectionNotObject);
  return VisibleStore(agent_home, SettingsConfig(root));
}

Result<void> MutateConfigStore(const fs::path& agent_home, const MutateFunc& mutate) {
  return MutateStore(agent_home, mutate, /*checked=*/false);
}

Result<void> MutateConfigYAML(const fs::path& agent_home, const MutateFunc& mutate) {
  return MutateStore(agent_home, mutate, /*checked=*/false);
}

Result<void> MutateConfigStoreChecked(const fs::path& agent_home, const MutateFunc& mutate) {
  return MutateStore(agent_home, mutate, /*checked=*/true);
}

Result<void> MutateSettingsProviders(const fs::path& agent_home, const MutateFunc& mutate) {
  const std::lock_guard lock(ConfigLock());
  TRY(PrepareAgentHome(agent_home, ErrAgentDirNotConfigured));
  return MutateSettingsRoot(agent_home, [&](Json& root) -> Result<void> {
    const auto existing = root.find("providers");
    Json providers = existing != root.end() && existing->is_object() ? *existing : Json::object();
    FoldLegacyConfigProviders(root, providers);
    TRY(mutate(providers));
    ZOLT_CHECK(providers.is_object());
    if (providers.empty()) {
      root.erase("providers");
    } else {
      root["providers"] = std::move(providers);
    }
    return Ok();
  });
}

Result<void> WriteRecallDisabledWorlds(const fs::path& agent_home, std::span<const std::string> worlds) {
  const std::lock_guard lock(ConfigLock());
  TRY(PrepareAgentHome(agent_home, ErrRecallAgentDirNotConfigured));
  return MutateSettingsRoot(agent_home, [&](Json& root) -> Result<void> {
    const auto existing = root.find("recall");
    Json recall = existing != root.end() && existing->is_object() ? *existing : Json::object();
    if (worlds.empty()) {
      recall.erase("disabledWorlds");
    } else {
      Json list = Json::array();
      for (const std::string& world : worlds) list.push_back(world);
      recall["disabledWorlds"] = std::move(list);
    }
    if (recall.empty()) {
      root.erase("recall");
    } else {
      root["recall"] = std::move(recall);
    }
    return Ok();
  });
}

Result<std::string> SettingsResetBody(std::string_view current) {
  static constexpr std::string_view kEmptyBody = "{}\n";
  auto root = internal::DecodeRoot(current);
  if (!root.has_value()) return std::string(kEmptyBody);
  Json config = SettingsConfig(*root);
  if (config.is_null()) config = Json::object();
  auto history = internal::CaptureBindingHistory(config);
  if (!history.has_value()) return std::string(kEmptyBody);
  Json store = Json::object();
  TRY(internal::MaintainBindingHistory(*history, store));
  Json body = Json::object();
  if (!store.empty()) body["config"] = std::move(store);
  return internal::EncodeIndented(body);
}

}  // namespace zolt::cfgyaml
