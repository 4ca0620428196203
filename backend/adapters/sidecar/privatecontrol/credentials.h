#pragma once
// The per-spawn credentials of the engine's private control routes, and the
// environment edits that hand them to a new engine child. A credential lives
// in memory and in the child's environment only; it is never logged.
// Pure apart from the random source; any thread.

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/envcontract/envcontract.h"

namespace zolt::sidecar::privatecontrol {

inline constexpr std::string_view kAssistantControlSecretEnv = "ZOLT_ASSISTANT_CONTROL_SECRET";
inline constexpr std::string_view kCodeRestoreHostPolicyTokenEnv = "ZOLT_CODE_RESTORE_HOST_POLICY_TOKEN";
// Never set: an inherited value is only removed.
inline constexpr std::string_view kCodeRestoreControlTokenEnv = "ZOLT_CODE_RESTORE_CONTROL_TOKEN";

// 26 random base32 characters (A-Z, 2-7), 130 bits. Error: "getrandom".
[[nodiscard]] Result<std::string> RandomText();
// Two random texts joined: 52 characters.
[[nodiscard]] Result<std::string> DrawSecret();

// `env` without any assistant-work secret (names compared without regard to
// case), then with `secret` when it is not empty.
envcontract::EnvList AssistantWorkSpawnEnv(envcontract::EnvList env, std::string_view secret);
// `env` without either checkpoint-restore token, then with the host policy
// token set to `secret`.
envcontract::EnvList CheckpointRestoreSpawnEnv(envcontract::EnvList env, std::string_view secret);

}  // namespace zolt::sidecar::privatecontrol
