#pragma once
// Which upstream proxy a provider's traffic takes, from the user's settings in
// the agent home: `globalProxyURL`, `followSystemProxy`, `defaultProvider` and
// `defaultInstanceId` of `settings.json`, and the proxy fields of each
// `auth.yaml` entry. Every read goes to the files afresh, so a setting saved in
// the page applies to the next connection. Also pinning one proxy into an
// engine environment.
//
// Thread-safety: any thread, many at once. Nothing here blocks beyond reading
// two small files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::sidecar::providerproxy {

// A proxy URL as stored: trimmed, "http://" put in front when it has no "://".
// Errors: "empty proxy url", "invalid proxy url" (no host or unparsable),
// "unsupported proxy scheme" (other than http, https, socks5, socks5h).
[[nodiscard]] Result<netproxy::URL> parseProviderProxyURL(std::string_view text);

// `globalProxyURL` of settings.json, trimmed; "" when the file is missing,
// blank, or the key is absent or null. Errors: the read error, a document that
// is not an object or has too many entries, and
// "settings.json globalProxyURL is not a string".
[[nodiscard]] Result<std::string> ReadGlobalProxyURL(const std::filesystem::path& agent_home);
// Counts saves of the global proxy so caches see a save within the same second.
void MarkGlobalProxyChanged();
std::uint64_t GlobalProxyGeneration();

// The global proxy for provider routing: a failed read keeps the last value
// read well for this agent home, with one warning per run of failures; of
// reads finishing out of order the newest wins.
std::string readProviderGlobalProxy(const std::filesystem::path& agent_home);

// `followSystemProxy` when it is a JSON boolean; true in every other case.
bool FollowSystemProxyEnabled(const std::filesystem::path& agent_home);

// (provider id, instance id) the user chose; the instance is "default" when
// blank. Any read failure gives ("", "default").
std::pair<std::string, std::string> readUserProviderDefaultSelection(const std::filesystem::path& agent_home);
// The same with the provider replaced by a governed `defaultProvider`.
std::pair<std::string, std::string> readProviderDefaultSelection(const std::filesystem::path& agent_home);

// The proxy fields of one auth.yaml entry.
struct authYamlCredential {
  std::string Type{};
  std::string Key{};
  std::string BaseURL{};
  std::string ProxyURL{};
  bool UseGlobalProxy = false;
  std::optional<bool> ProxyEnabled{};
  std::map<std::string, std::string> Metadata{};
};
using Credentials = std::map<std::string, authYamlCredential>;

// The entries of auth.yaml; nullopt when it cannot be read, is blank, has too
// many entries or does not decode into a map of entries.
std::optional<Credentials> readProviderProxyAuth(const std::filesystem::path& agent_home);
// The proxy of one entry: "" when it switches the proxy off, the global proxy
// when it opts into it, else its own proxy_url trimmed.
std::string providerProxyURLFromCredential(const std::filesystem::path& agent_home,
                                           const authYamlCredential& credential);
// The proxy text for `provider`'s traffic ("" = direct): the selected instance's
// entry when the provider is the default one, else the bare provider entry.
std::string providerProxyURLForActiveInstance(const std::filesystem::path& agent_home, std::string_view provider);
// Whether any entry names a proxy that is switched on.
bool hasProviderProxyConfig(const std::filesystem::path& agent_home);

// The governed locked proxy: (URL text trimmed, true) when policy fixes a
// proxy that parses; ("", false) otherwise.
std::pair<std::string, bool> governedLockedProxy();

// `env` with all six proxy variables set to `proxy_url` and ZOLT_PROXY_ORIGIN
// to `origin`, appended in that order after every old entry of those names
// (compared exactly) is dropped. Unchanged when `proxy_url` is blank.
spawnenv::EnvList daemonEnvWithPinnedProxy(spawnenv::EnvList env, std::string_view proxy_url,
                                           std::string_view origin);

// The name of an "NAME=value" entry, or nullopt when it has no "=" after its
// first character.
std::optional<std::string_view> envEntryName(std::string_view entry);

}  // namespace zolt::sidecar::providerproxy
