#include "backend/adapters/sidecar/privatecontrol/credentials.h"

#include <array>
#include <cstdint>

#include "backend/adapters/sidecar/spawnenv/envlist.h"
#include "backend/primitives/sys/random.h"

namespace zolt::sidecar::privatecontrol {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kTextLength = 26;

}  // namespace

Result<std::string> RandomText() {
  std::array<unsigned char, kTextLength> bytes{};
  TRY(sys::RandomBytes(bytes));
  std::string text(kTextLength, '\0');
  for (std::size_t i = 0; i < kTextLength; ++i) text[i] = kBase32[bytes[i] & 0x1F];
  return text;
}

Result<std::string> DrawSecret() {
  std::string first = TRY(RandomText());
  return first + TRY(RandomText());
}

envcontract::EnvList AssistantWorkSpawnEnv(envcontract::EnvList env, std::string_view secret) {
  env = spawnenv::RemoveEnvAssignment(std::move(env), kAssistantControlSecretEnv);
  if (secret.empty()) return env;
  return spawnenv::SetEnv(std::move(env), kAssistantControlSecretEnv, secret);
}

envcontract::EnvList CheckpointRestoreSpawnEnv(envcontract::EnvList env, std::string_view secret) {
  constexpr std::array<std::string_view, 2> kRemoved = {kCodeRestoreControlTokenEnv, kCodeRestoreHostPolicyTokenEnv};
  env = spawnenv::WithoutEnvKeys(std::move(env), kRemoved);
  return spawnenv::SetEnv(std::move(env), kCodeRestoreHostPolicyTokenEnv, secret);
}

}  // namespace zolt::sidecar::privatecontrol
