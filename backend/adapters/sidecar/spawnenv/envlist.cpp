#include "backend/adapters/sidecar/spawnenv/envlist.h"

#include <algorithm>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar::spawnenv {
namespace {

// The name of a variable entry without copying it; nullopt for an entry that
// is no variable (no "=" after its first character). The legs run this over
// every entry many times per spawn.
std::optional<std::string_view> NameOf(std::string_view entry) {
  const std::size_t eq = entry.find('=', 1);
  if (entry.empty() || eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

bool Named(std::string_view entry, std::string_view name) {
  const auto key = NameOf(entry);
  return key && envcontract::KeysEqualForPlatform(*key, name, true);
}

bool NamedAny(std::string_view entry, std::span<const std::string_view> names) {
  const auto key = NameOf(entry);
  if (!key) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return envcontract::KeysEqualForPlatform(*key, name, true); });
}

}  // namespace

EnvList SetEnv(EnvList env, std::string_view name, std::string_view value) {
  env = RemoveEnvAssignment(std::move(env), name);
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  env.push_back(std::move(entry));
  return env;
}

std::optional<std::string> EnvAssignment(const EnvList& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (Named(entry, name)) return entry.substr(entry.find('=', 1) + 1);
  }
  return std::nullopt;
}

EnvList RemoveEnvAssignment(EnvList env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) { return Named(entry, name); });
  return env;
}

EnvList WithoutEnvKeys(EnvList env, std::span<const std::string_view> names) {
  std::erase_if(env, [&](const std::string& entry) { return NamedAny(entry, names); });
  return env;
}

EnvList PickEnvKeys(const EnvList& env, std::span<const std::string_view> names) {
  EnvList picked;
  for (const std::string& entry : env) {
    if (NamedAny(entry, names)) picked.push_back(entry);
  }
  return picked;
}

bool KernelEnvTruthy(const EnvList& env, std::string_view name) {
  const auto value = EnvAssignment(env, name);
  if (!value) return false;
  const std::string_view v = ascii::TrimSpace(*value);
  return !v.empty() && v != "0" && !ascii::EqualFold(v, "false");
}

}  // namespace zolt::sidecar::spawnenv
