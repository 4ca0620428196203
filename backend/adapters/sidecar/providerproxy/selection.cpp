#include "backend/adapters/sidecar/providerproxy/selection.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/spawnenv/authkeys.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::providerproxy {
namespace {

using nlohmann::json;

std::atomic<std::uint64_t> global_proxy_generation{0};
std::atomic<std::uint64_t> read_sequence{0};

struct LastGood {
  std::string value{};
  std::uint64_t seq = 0;
  bool failing = false;
};
std::mutex last_good_mu;
std::map<std::filesystem::path, LastGood>& LastGoodRecords() {
  static auto* records = new std::map<std::filesystem::path, LastGood>();  // Guarded by last_good_mu.
  return *records;
}

// settings.json decoded as an object; nullopt for a missing file or blank content.
Result<std::optional<json>> ReadSettingsObject(const std::filesystem::path& agent_home) {
  auto bytes = spawnenv::ReadBoundedConfigFileWith([](const std::filesystem::path& p) { return fsretry::Open(p); },
                                                   agent_home / "settings.json", spawnenv::ConfigStoreByteBudget(),
                                                   "settings.json");
  if (!bytes) {
    if (errors::Is(bytes.error(), errors::ErrNotExist)) return std::optional<json>();
    return std::unexpected(bytes.error());
  }
  if (utf8::TrimUnicodeSpace(*bytes).empty()) return std::optional<json>();
  json doc = json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(Error("settings.json is not a JSON object"));
  TRY(spawnenv::ValidateConfigStoreEntries("settings.json", static_cast<std::int64_t>(doc.size())));
  return std::optional<json>(std::move(doc));
}

std::string TrimmedText(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return std::string(utf8::TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

std::string Scalar(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull() || !node.IsScalar()) return "";
  return node.Scalar();
}

constexpr std::string_view kPinnedNames[] = {"HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY",        "http_proxy",
                                             "https_proxy", "all_proxy",   "ZOLT_PROXY_ORIGIN"};

}  // namespace

Result<netproxy::URL> parseProviderProxyURL(std::string_view text) {
  std::string trimmed(utf8::TrimUnicodeSpace(text));
  if (trimmed.empty()) return std::unexpected(Error("empty proxy url"));
  if (trimmed.find("://") == std::string::npos) trimmed = "http://" + trimmed;
  auto url = netproxy::ParseURL(trimmed);
  if (!url || url->Hostname().empty()) return std::unexpected(Error("invalid proxy url"));
  url->scheme = ascii::Lower(url->scheme);
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" && url->scheme != "socks5h") {
    return std::unexpected(Error("unsupported proxy scheme"));
  }
  return url;
}

Result<std::string> ReadGlobalProxyURL(const std::filesystem::path& agent_home) {
  const std::optional<json> doc = TRY(ReadSettingsObject(agent_home));
  if (!doc) return std::string();
  const auto it = doc->find("globalProxyURL");
  if (it == doc->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(Error("settings.json globalProxyURL is not a string"));
  return std::string(utf8::TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

void MarkGlobalProxyChanged() { global_proxy_generation.fetch_add(1); }
std::uint64_t GlobalProxyGeneration() { return global_proxy_generation.load(); }

std::string readProviderGlobalProxy(const std::filesystem::path& agent_home) {
  const std::uint64_t seq = read_sequence.fetch_add(1) + 1;
  auto read = ReadGlobalProxyURL(agent_home);
  const std::lock_guard lock(last_good_mu);
  LastGood& record = LastGoodRecords()[agent_home];
  if (!read) {
    if (!record.failing) {
      spawnenv::Log().Warn("sidecar: could not read globalProxyURL; keeping the last value read",
                           {{"err", read.error()}});
    }
    record.failing = true;
    return record.value;
  }
  if (seq < record.seq) return record.value;
  record.value = std::move(*read);
  record.seq = seq;
  record.failing = false;
  return record.value;
}

bool FollowSystemProxyEnabled(const std::filesystem::path& agent_home) {
  const auto doc = ReadSettingsObject(agent_home);
  if (!doc || !*doc) return true;
  const auto it = (*doc)->find("followSystemProxy");
  if (it == (*doc)->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

std::pair<std::string, std::string> readUserProviderDefaultSelection(const std::filesystem::path& agent_home) {
  const auto doc = ReadSettingsObject(agent_home);
  if (!doc || !*doc) return {"", "default"};
  std::string instance = TrimmedText(**doc, "defaultInstanceId");
  return {TrimmedText(**doc, "defaultProvider"), instance.empty() ? "default" : instance};
}

std::pair<std::string, std::string> readProviderDefaultSelection(const std::filesystem::path& agent_home) {
  auto selection = readUserProviderDefaultSelection(agent_home);
  if (auto governed = spawnenv::PeekGovernedPolicyString("defaultProvider")) selection.first = *governed;
  return selection;
}

std::optional<Credentials> readProviderProxyAuth(const std::filesystem::path& agent_home) {
  const auto bytes = spawnenv::ReadAuthYAML(agent_home);
  if (!bytes || utf8::TrimUnicodeSpace(*bytes).empty() || !spawnenv::ValidateAuthYAMLEntries("auth.yaml", *bytes)) {
    return std::nullopt;
  }
  try {
    const YAML::Node root = YAML::Load(*bytes);
    if (!root.IsMap()) return std::nullopt;
    Credentials out;
    for (const auto& item : root) {
      const YAML::Node& entry = item.second;
      authYamlCredential credential;
      if (!entry.IsNull()) {
        if (!entry.IsMap()) return std::nullopt;
        credential.Type = Scalar(entry["type"]);
        credential.Key = Scalar(entry["key"]);
        credential.BaseURL = Scalar(entry["base_url"]);
        credential.ProxyURL = Scalar(entry["proxy_url"]);
        if (const YAML::Node use = entry["use_global_proxy"]; use.IsDefined() && !use.IsNull()) {
          credential.UseGlobalProxy = use.as<bool>();
        }
        if (const YAML::Node enabled = entry["proxy_enabled"]; enabled.IsDefined() && !enabled.IsNull()) {
          credential.ProxyEnabled = enabled.as<bool>();
        }
        if (const YAML::Node metadata = entry["metadata"]; metadata.IsDefined() && !metadata.IsNull()) {
          if (!metadata.IsMap()) return std::nullopt;
          for (const auto& field : metadata) credential.Metadata[field.first.as<std::string>()] = Scalar(field.second);
        }
      }
      out[item.first.as<std::string>()] = std::move(credential);
    }
    return out;
  } catch (const YAML::Exception&) {
    // yaml-cpp reports malformed input and mistyped fields only by throwing.
    return std::nullopt;
  }
}

std::string providerProxyURLFromCredential(const std::filesystem::path& agent_home,
                                           const authYamlCredential& credential) {
  if (credential.ProxyEnabled.has_value() && !*credential.ProxyEnabled) return "";
  if (credential.UseGlobalProxy) return readProviderGlobalProxy(agent_home);
  return std::string(utf8::TrimUnicodeSpace(credential.ProxyURL));
}

std::string providerProxyURLForActiveInstance(const std::filesystem::path& agent_home, std::string_view provider) {
  const auto credentials = readProviderProxyAuth(agent_home);
  const auto [default_provider, default_instance] = readProviderDefaultSelection(agent_home);
  if (!credentials) return "";
  if (provider == default_provider) {
    std::string key(provider);
    const std::string_view instance = utf8::TrimUnicodeSpace(default_instance);
    if (!instance.empty() && instance != "default") key += ".instances." + std::string(instance);
    if (const auto it = credentials->find(key); it != credentials->end()) {
      return providerProxyURLFromCredential(agent_home, it->second);
    }
  }
  if (const auto it = credentials->find(std::string(provider)); it != credentials->end()) {
    return providerProxyURLFromCredential(agent_home, it->second);
  }
  return "";
}

bool hasProviderProxyConfig(const std::filesystem::path& agent_home) {
  const std::string global = readProviderGlobalProxy(agent_home);
  const auto credentials = readProviderProxyAuth(agent_home);
  if (!credentials) return false;
  for (const auto& [key, credential] : *credentials) {
    if (credential.ProxyEnabled.has_value() && !*credential.ProxyEnabled) continue;
    if (!utf8::TrimUnicodeSpace(credential.ProxyURL).empty()) return true;
    if (credential.UseGlobalProxy && !global.empty()) return true;
  }
  return false;
}

std::pair<std::string, bool> governedLockedProxy() {
  const auto value = spawnenv::PeekGovernedPolicyString("proxyLocked");
  if (!value || !parseProviderProxyURL(*value)) return {"", false};
  return {std::string(utf8::TrimUnicodeSpace(*value)), true};
}

std::optional<std::string_view> envEntryName(std::string_view entry) {
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return entry.substr(0, eq);
}

spawnenv::EnvList daemonEnvWithPinnedProxy(spawnenv::EnvList env, std::string_view proxy_url,
                                           std::string_view origin) {
  if (utf8::TrimUnicodeSpace(proxy_url).empty()) return env;
  spawnenv::EnvList out;
  out.reserve(env.size() + 7);
  for (auto& entry : env) {
    const auto name = envEntryName(entry);
    bool pinned = false;
    for (const auto candidate : kPinnedNames) pinned = pinned || (name && *name == candidate);
    if (!pinned) out.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i + 1 < std::size(kPinnedNames); ++i) {
    out.push_back(std::string(kPinnedNames[i]) + "=" + std::string(proxy_url));
  }
  out.push_back("ZOLT_PROXY_ORIGIN=" + std::string(origin));
  return out;
}

}  // namespace zolt::sidecar::providerproxy
