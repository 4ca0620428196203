#pragma once
// Operations on an engine environment list (entries "NAME=value"; an entry
// without "=" after its first character is no variable and passes through).
// Names compare without regard to case here; the few legs that compare them
// exactly say so and use their own loops. Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/primitives/envcontract/envcontract.h"

namespace zolt::sidecar::spawnenv {

using EnvList = envcontract::EnvList;

// Drops every variable named `name`, then appends "name=value": the last leg
// that sets a name wins and its entry moves to the end.
EnvList SetEnv(EnvList env, std::string_view name, std::string_view value);
// The value of the first variable named `name`; present with an empty value
// is found.
std::optional<std::string> EnvAssignment(const EnvList& env, std::string_view name);
// `env` without any variable named `name`, the rest in order.
EnvList RemoveEnvAssignment(EnvList env, std::string_view name);
// `env` without any variable named like one of `names`.
EnvList WithoutEnvKeys(EnvList env, std::span<const std::string_view> names);
// The variables named like one of `names`, in list order.
EnvList PickEnvKeys(const EnvList& env, std::span<const std::string_view> names);
// False when `name` is absent or its trimmed value is empty, "0" or "false"
// (any case); true otherwise.
bool KernelEnvTruthy(const EnvList& env, std::string_view name);

}  // namespace zolt::sidecar::spawnenv
