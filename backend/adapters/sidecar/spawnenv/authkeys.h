#pragma once
// Provider keys for the engine: the keys the user configured in the app
// (`auth.yaml` in the agent home) replace inherited ones under the provider's
// usual variable name; and the bounded reads of configuration files the
// engine shares, with their byte and entry budgets.
//
// The keys travel to the engine in its environment, as the engine expects
// them; only variable names are ever logged. Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/boundedread/boundedread.h"

namespace zolt::sidecar::spawnenv {

// The engine environment with the app's provider keys: every variable named
// exactly (with case) like one of them is replaced. Unchanged when the file is
// missing, unreadable, too large, has too many entries or does not parse.
EnvList DaemonEnvWithAuthKeys(EnvList env, const std::filesystem::path& agent_home);

// Variable name -> value from `auth.yaml`; empty when there is none.
std::map<std::string, std::string> AuthKeyOverrides(const std::filesystem::path& agent_home);

// `auth.yaml` of the agent home, read within the byte budget, label "auth.yaml".
Result<std::string> ReadAuthYAML(const std::filesystem::path& agent_home);

// The entry count of an `auth.yaml` (top-level entries plus their
// instances) held to the entry budget.
Result<void> ValidateAuthYAMLEntries(std::string_view label, std::string_view bytes);

// 1 MiB, or ZOLT_CONFIG_STORE_MAX_BYTES when it is a positive integer.
std::int64_t ConfigStoreByteBudget();
// 512, or the first of ZOLT_MAX_CONFIG_STORE_ENTRIES and
// ZOLT_CONFIG_STORE_MAX_ENTRIES that is a positive integer.
std::int64_t ConfigStoreEntryBudget();
// "<label> has too many entries: <count> exceeds <budget> entry limit" when
// the count is over the budget.
Result<void> ValidateConfigStoreEntries(std::string_view label, std::int64_t count);

// The whole file, opened with `opener` and kept only when it is a regular
// file, or the too-large error of boundedread, or the opener's or reader's.
Result<std::string> ReadBoundedConfigFileWith(const boundedread::Opener& opener, const std::filesystem::path& path,
                                              std::int64_t limit, std::string_view label);

// Receives (leg, source) for each governed value an environment leg injected.
using DaemonEnvAuditEmitter = std::function<void(std::string_view leg, std::string_view source)>;
// Installs the emitter; an empty one removes it.
void SetDaemonEnvAuditEmitter(DaemonEnvAuditEmitter emitter);
// Calls the installed emitter with (leg, "policy"); nothing without one.
void AuditDaemonEnvInjected(std::string_view leg);
// The emitter the boot wiring installs: the audit event
// "daemon_env_injected" in the module "core" with the fields "leg" and
// "source", through the audit emit port.
void EmitDaemonEnvInjected(std::string_view leg, std::string_view source);

}  // namespace zolt::sidecar::spawnenv
