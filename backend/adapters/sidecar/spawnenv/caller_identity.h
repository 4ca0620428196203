#pragma once
// The session MCP server's caller identity as the engine learns it: the key
// it signs envelopes with, the audience it signs for, the profile URLs it may
// address and the optional caller context fields. Either complete or empty:
// any invalid part empties the whole configuration. Pure; any thread.
//
// The secret is a key: never log it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/sidecar/spawnenv/envlist.h"

namespace zolt::sidecar::spawnenv {

struct CallerIdentityConfig {
  std::string secret{};
  std::string audience{};
  std::vector<std::string> allowlist{};
  std::vector<std::string> context_fields{};
};

// An absolute http(s) URL with a path, on localhost or a loopback address,
// without user information, query or fragment (the text trimmed first).
bool ValidDesktopMcpCallerIdentityAudience(std::string_view text);
// Trimmed, blank and repeated entries dropped; nullopt when an entry holds ","
// or is not a valid audience, or when none is left.
std::optional<std::vector<std::string>> NormalizeDesktopMcpCallerIdentityAllowlist(
    const std::vector<std::string>& entries);
// Trimmed, blank and repeated entries dropped; each [a-z0-9_]{1,64} without
// "_" at either end; nullopt for an invalid entry or outside 1..32 names.
std::optional<std::vector<std::string>> NormalizeDesktopMcpCallerContextFields(const std::vector<std::string>& entries);
// The configuration trimmed and normalized when complete; else the empty one.
CallerIdentityConfig NormalizedCallerIdentity(std::string_view secret, std::string_view audience,
                                              const std::vector<std::string>& allowlist,
                                              const std::vector<std::string>& context_fields);
// Removes the four variables, then sets them from a complete configuration
// (the context fields only when there are valid ones).
EnvList DaemonEnvWithDesktopMcpCallerIdentity(EnvList env, const CallerIdentityConfig& config);

}  // namespace zolt::sidecar::spawnenv
