#include "backend/adapters/sidecar/spawnenv/caller_identity.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {
namespace {

constexpr std::string_view kSecret = "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET";
constexpr std::string_view kAudience = "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE";
constexpr std::string_view kAllowlist = "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_ALLOWLIST";
constexpr std::string_view kContextFields = "ZOLT_DESKTOP_MCP_CALLER_CONTEXT_FIELDS";

bool ValidContextField(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '_' || name.back() == '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Trimmed, without blanks and repeats; nullopt when `valid` refuses one.
template <typename Valid>
std::optional<std::vector<std::string>> Normalized(const std::vector<std::string>& entries, Valid valid) {
  std::vector<std::string> taken;
  for (const std::string& raw : entries) {
    const std::string entry(utf8::TrimUnicodeSpace(raw));
    if (entry.empty() || std::find(taken.begin(), taken.end(), entry) != taken.end()) continue;
    if (!valid(entry)) return std::nullopt;
    taken.push_back(entry);
  }
  return taken;
}

}  // namespace

bool ValidDesktopMcpCallerIdentityAudience(std::string_view text) {
  const std::string_view trimmed = utf8::TrimUnicodeSpace(text);
  if (trimmed.find_first_of("?#") != std::string_view::npos) return false;
  const auto url = netproxy::ParseURL(trimmed);
  if (!url) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (!url->opaque.empty() || url->user || !url->raw_query.empty() || url->force_query || !url->fragment.empty() ||
      url->path.empty()) {
    return false;
  }
  std::string host = ascii::Lower(url->Hostname());
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost") return true;
  const auto ip = netproxy::ParseIP(host);
  return ip && ip->IsLoopback();
}

std::optional<std::vector<std::string>> NormalizeDesktopMcpCallerIdentityAllowlist(
    const std::vector<std::string>& entries) {
  auto out = Normalized(entries, [](const std::string& e) {
    return e.find(',') == std::string::npos && ValidDesktopMcpCallerIdentityAudience(e);
  });
  if (!out || out->empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> NormalizeDesktopMcpCallerContextFields(
    const std::vector<std::string>& entries) {
  auto out = Normalized(entries, [](const std::string& e) { return ValidContextField(e); });
  if (!out || out->empty() || out->size() > 32) return std::nullopt;
  return out;
}

CallerIdentityConfig NormalizedCallerIdentity(std::string_view secret, std::string_view audience,
                                              const std::vector<std::string>& allowlist,
                                              const std::vector<std::string>& context_fields) {
  CallerIdentityConfig config{.secret = std::string(utf8::TrimUnicodeSpace(secret)),
                              .audience = std::string(utf8::TrimUnicodeSpace(audience))};
  const auto list = NormalizeDesktopMcpCallerIdentityAllowlist(allowlist);
  if (config.secret.empty() || !ValidDesktopMcpCallerIdentityAudience(config.audience) || !list) return {};
  config.allowlist = *list;
  config.context_fields = NormalizeDesktopMcpCallerContextFields(context_fields).value_or(std::vector<std::string>{});
  return config;
}

EnvList DaemonEnvWithDesktopMcpCallerIdentity(EnvList env, const CallerIdentityConfig& config) {
  for (std::string_view name : {kSecret, kAudience, kAllowlist, kContextFields}) {
    env = RemoveEnvAssignment(std::move(env), name);
  }
  const CallerIdentityConfig c =
      NormalizedCallerIdentity(config.secret, config.audience, config.allowlist, config.context_fields);
  if (c.secret.empty()) return env;
  env = SetEnv(std::move(env), kSecret, c.secret);
  env = SetEnv(std::move(env), kAudience, c.audience);
  env = SetEnv(std::move(env), kAllowlist, fmt::format("{}", fmt::join(c.allowlist, ",")));
  if (!c.context_fields.empty())
    env = SetEnv(std::move(env), kContextFields, fmt::format("{}", fmt::join(c.context_fields, ",")));
  return env;
}

}  // namespace zolt::sidecar::spawnenv
