#include "backend/adapters/sidecar/spawnenv/envlist.h"

#include <algorithm>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar::spawnenv {
namespace {

bool Named(const std::string& entry, std::string_view name) {
  const envcontract::KV kv = envcontract::SplitKV(entry);
  return kv.ok && envcontract::KeysEqualForPlatform(kv.key, name, true);
}

bool NamedAny(const std::string& entry, std::span<const std::string_view> names) {
  const envcontract::KV kv = envcontract::SplitKV(entry);
  if (!kv.ok) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return envcontract::KeysEqualForPlatform(kv.key, name, true); });
}

}  // namespace

EnvList SetEnv(EnvList env, std::string_view name, std::string_view value) {
  return envcontract::SetValueForPlatform(std::move(env), name, value, true);
}

std::optional<std::string> EnvAssignment(const EnvList& env, std::string_view name) {
  for (const std::string& entry : env) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (kv.ok && envcontract::KeysEqualForPlatform(kv.key, name, true)) return kv.value;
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
