#include "backend/adapters/sidecar/spawnenv/authkeys.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/authyaml/authyaml.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {
namespace {

constexpr std::int64_t kDefaultByteBudget = 1048576;
constexpr std::int64_t kDefaultEntryBudget = 512;

struct ProviderKey {
  std::string_view provider;
  std::string_view variable;
};
constexpr std::array<ProviderKey, 25> kProviderKeys = {{
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"tollan", "TOLLAN_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"moonshot", "MOONSHOT_API_KEY"},
    {"zhipu", "ZHIPU_API_KEY"},
    {"stepfun", "STEPFUN_API_KEY"},
    {"dashscope", "DASHSCOPE_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"zai", "ZAI_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"minimax-cn", "MINIMAX_CN_API_KEY"},
    {"minimax-global", "MINIMAX_GLOBAL_API_KEY"},
    {"baidu-qianfan", "QIANFAN_API_KEY"},
    {"volcengine-ark", "ARK_API_KEY"},
    {"huggingface", "HF_TOKEN"},
    {"vercel-ai-gateway", "AI_GATEWAY_API_KEY"},
    {"azure-openai-responses", "AZURE_OPENAI_API_KEY"},
    {"azureOpenai", "AZURE_OPENAI_API_KEY"},
    {"custom", "CUSTOM_API_KEY"},
    {"google-vertex", "GOOGLE_CLOUD_API_KEY"},
}};

struct ProviderMetadata {
  std::string_view provider;
  std::vector<std::string_view> variables;
};
const std::vector<ProviderMetadata>& MetadataTable() {
  static const auto* const table = new std::vector<ProviderMetadata>{
      {"google-vertex", {"GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION", "GOOGLE_APPLICATION_CREDENTIALS"}},
      {"amazon-bedrock", {"AWS_REGION"}},
      {"azure-openai-responses", {"AZURE_OPENAI_BASE_URL", "AZURE_OPENAI_API_VERSION"}},
  };
  return *table;
}

struct Credential {
  std::string type;
  std::string key;
  std::map<std::string, std::string> metadata;
};

std::optional<std::int64_t> PositiveInteger(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text = utf8::TrimUnicodeSpace(raw);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::string Scalar(const YAML::Node& node) { return node.IsDefined() && !node.IsNull() ? node.as<std::string>() : ""; }

// The provider credentials of the file, or nullopt when it does not decode as
// a mapping from provider id to credential.
std::optional<std::map<std::string, Credential>> ParseCredentials(const std::string& bytes) {
  try {
    const YAML::Node root = YAML::Load(bytes);
    std::map<std::string, Credential> out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return std::nullopt;
    for (const auto& item : root) {
      const YAML::Node& entry = item.second;
      Credential credential;
      if (!entry.IsNull()) {
        if (!entry.IsMap()) return std::nullopt;
        credential.type = Scalar(entry["type"]);
        credential.key = Scalar(entry["key"]);
        if (const YAML::Node metadata = entry["metadata"]; metadata.IsDefined() && !metadata.IsNull()) {
          if (!metadata.IsMap()) return std::nullopt;
          for (const auto& field : metadata) credential.metadata[field.first.as<std::string>()] = Scalar(field.second);
        }
      }
      out[item.first.as<std::string>()] = std::move(credential);
    }
    return out;
  } catch (const YAML::Exception&) {
    // yaml-cpp reports malformed input only by throwing.
    return std::nullopt;
  }
}

std::atomic<std::shared_ptr<const DaemonEnvAuditEmitter>>& AuditSlot() {
  static auto* const slot = new std::atomic<std::shared_ptr<const DaemonEnvAuditEmitter>>();
  return *slot;
}

}  // namespace

std::int64_t ConfigStoreByteBudget() { return PositiveInteger("ZOLT_CONFIG_STORE_MAX_BYTES").value_or(kDefaultByteBudget); }

std::int64_t ConfigStoreEntryBudget() {
  if (auto n = PositiveInteger("ZOLT_MAX_CONFIG_STORE_ENTRIES")) return *n;
  return PositiveInteger("ZOLT_CONFIG_STORE_MAX_ENTRIES").value_or(kDefaultEntryBudget);
}

Result<void> ValidateConfigStoreEntries(std::string_view label, std::int64_t count) {
  const std::int64_t budget = ConfigStoreEntryBudget();
  if (count > budget) {
    return Fail(fmt::format("{} has too many entries: {} exceeds {} entry limit", label, count, budget));
  }
  return Ok();
}

Result<std::string> ReadBoundedConfigFileWith(const boundedread::Opener& opener, const std::filesystem::path& path,
                                              std::int64_t limit, std::string_view label) {
  return boundedread::ReadBoundedFileWith(
      [&](const std::filesystem::path& p) -> Result<sys::File> {
        sys::File file = TRY(opener(p));
        return datafile::Only(std::move(file), p);
      },
      path, limit, label);
}

Result<std::string> ReadAuthYAML(const std::filesystem::path& agent_home) {
  return ReadBoundedConfigFileWith([](const std::filesystem::path& p) { return fsretry::Open(p); },
                                   agent_home / "auth.yaml", ConfigStoreByteBudget(), "auth.yaml");
}

Result<void> ValidateAuthYAMLEntries(std::string_view label, std::string_view bytes) {
  const std::size_t count = TRY(authyaml::EntryCountYAML(bytes));
  return ValidateConfigStoreEntries(label, static_cast<std::int64_t>(count));
}

std::map<std::string, std::string> AuthKeyOverrides(const std::filesystem::path& agent_home) {
  const auto bytes = ReadAuthYAML(agent_home);
  if (!bytes || utf8::TrimUnicodeSpace(*bytes).empty() || !ValidateAuthYAMLEntries("auth.yaml", *bytes)) return {};
  const auto credentials = ParseCredentials(*bytes);
  if (!credentials) return {};
  std::map<std::string, std::string> overrides;
  // std::map visits provider ids in byte order: the first provider wins a
  // variable that two providers share.
  for (const auto& [provider, credential] : *credentials) {
    const auto row = std::find_if(kProviderKeys.begin(), kProviderKeys.end(),
                                  [&](const ProviderKey& k) { return k.provider == provider; });
    if ((credential.type == "api_key" || credential.type.empty()) && !credential.key.empty() &&
        row != kProviderKeys.end()) {
      overrides.emplace(std::string(row->variable), credential.key);
    }
    for (const ProviderMetadata& meta : MetadataTable()) {
      if (meta.provider != provider) continue;
      for (const auto& [name, raw] : credential.metadata) {
        if (std::find(meta.variables.begin(), meta.variables.end(), name) == meta.variables.end()) continue;
        const std::string_view value = utf8::TrimUnicodeSpace(raw);
        if (!value.empty()) overrides.emplace(name, std::string(value));
      }
    }
  }
  return overrides;
}

EnvList DaemonEnvWithAuthKeys(EnvList env, const std::filesystem::path& agent_home) {
  const std::map<std::string, std::string> overrides = AuthKeyOverrides(agent_home);
  if (overrides.empty()) return env;
  EnvList out;
  out.reserve(env.size() + overrides.size());
  for (std::string& entry : env) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (kv.ok) {
      if (auto it = overrides.find(kv.key); it != overrides.end()) {
        if (!kv.value.empty() && kv.value != it->second) {
          Log().Info("overriding ambient provider key with app-configured key", {{"env", kv.key}});
        }
        continue;
      }
    }
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

void SetDaemonEnvAuditEmitter(DaemonEnvAuditEmitter emitter) {
  AuditSlot().store(emitter ? std::make_shared<const DaemonEnvAuditEmitter>(std::move(emitter)) : nullptr);
}

void AuditDaemonEnvInjected(std::string_view leg) {
  if (const auto emitter = AuditSlot().load()) (*emitter)(leg, "policy");
}

void EmitDaemonEnvInjected(std::string_view leg, std::string_view source) {
  auditport::Emit("daemon_env_injected", "core",
                  {auditport::Plain("leg", std::string(leg)), auditport::Plain("source", std::string(source))});
}

}  // namespace zolt::sidecar::spawnenv
