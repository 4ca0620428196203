#pragma once
// The checkpoint-restore contract as the engine's code-restore route carries
// it: one typed request, and the typed reply the engine (or a local refusal)
// gives. The engine's own records inside a reply (operation, history,
// storage, cleanup) are carried as the JSON it sent.
//
// Thread-safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::checkpointrestore {

// JSON keys: runtimeKey, runtimeInstanceId, sessionId, workspace,
// workspaceIdentity, generation, runtimeGeneration.
struct Scope {
  std::string runtime_key{};
  std::string runtime_instance_id{};
  std::string session_id{};
  std::string workspace{};
  std::string workspace_identity{};
  std::uint64_t generation = 0;
  std::uint64_t runtime_generation = 0;
  bool operator==(const Scope&) const = default;
};

// JSON keys: version, scope, action, mode, targetEntryId, previewId,
// operationId (the last three left out when absent).
struct Request {
  std::uint32_t version = 0;
  Scope scope{};
  std::string action{};
  std::string mode{};
  std::optional<std::string> target_entry_id{};
  std::optional<std::string> preview_id{};
  std::optional<std::string> operation_id{};

  // Version 1, a known mode and action, the ids the action needs in their
  // forms, and a full scope for every action but "capabilities".
  [[nodiscard]] bool Valid() const;
  // Whether the action only reads: "cancel", "history", "storage",
  // "capabilities".
  [[nodiscard]] bool ReadLane() const;
};

// JSON keys: version, scope, supportedModes, operation, history, storage,
// cleanup, errorCode, operationId.
struct Reply {
  std::uint32_t version = 0;
  Scope scope{};
  std::vector<std::string> supported_modes{};
  nlohmann::json operation = nullptr;
  nlohmann::json history = nlohmann::json::array();
  nlohmann::json storage = nullptr;
  nlohmann::json cleanup = nullptr;
  std::string error_code{};
  std::optional<std::string> operation_id{};
};

// The context key of a read-only recovery request: a context holding the
// boolean true under it asks for one.
extern const char kReadOnlyRecoveryKey;
[[nodiscard]] ctx::Context WithReadOnlyRecovery(const ctx::Context& parent);
[[nodiscard]] bool ReadOnlyRecovery(const ctx::Context& context);

[[nodiscard]] std::string EncodeRequest(const Request& request);

// A refusal made on this side: version 1, the request's scope and operation
// id, no modes, no history, `code` as the error code.
[[nodiscard]] Reply LocalRefusal(const Request& request, std::string code);

// The engine's reply to `request` in `body`, or none when it does not answer
// that request (strict JSON of the reply's keys, version 1, the request's
// scope, lists where lists belong, no error code, and the record the action
// calls for, naming the request's operation).
[[nodiscard]] std::optional<Reply> DecodeReply(std::string_view body, const Request& request);

// The engine's refusal of `request` in `body`, shaped as a local refusal
// carrying the engine's code and operation, or none when it is not one.
[[nodiscard]] std::optional<Reply> DecodeRefusal(std::string_view body, const Request& request);

}  // namespace zolt::sidecar::checkpointrestore
