#pragma once
// The computer-use permit exchange with the engine: the page's request, the
// JSON records of the engine's private computer-use route, and the errors
// callers tell apart (held, certain refusal, uncertain outcome).
//
//   auto body = EncodeWire(wire);                          // POST body
//   auto reply = DecodeReply(answer.body);                 // a 200 answer
//   std::string kind = RefusalKind(answer.body);           // any other answer below 500
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar::computeruse {

inline constexpr std::string_view kRoute = "/api/internal/computer-use/v1/control";
inline constexpr std::string_view kCredentialHeader = "x-zolt-computer-use-credential";
inline constexpr std::string_view kSecretEnv = "ZOLT_CU_GOVERNANCE_SECRET";
inline constexpr std::string_view kProducerEnv = "ZOLT_CU_GOVERNANCE_PRODUCER";
// A 200 answer's body is read up to this many bytes; a refusal's first
// kRefusalPrefix bytes name its code.
inline constexpr std::size_t kReplyLimit = 131072;
inline constexpr std::size_t kRefusalPrefix = 4096;

inline constexpr std::string_view kModeHost = "host";
inline constexpr std::string_view kModeSandbox = "sandbox";
inline constexpr std::string_view kModeCloudDesktop = "cloud_desktop";

// What the page submits for one operation of one conversation.
struct ComputerUsePrepare {
  std::string owner_key{};
  std::string session_id{};
  std::string operation_id{};
  std::string mode{};
  std::string revision{};
  std::string workstation_id{};
  std::string presentation_id{};
  std::vector<std::string> apps{};
  bool window_scope = false;
};

struct ComputerUseFact {
  std::uint64_t sequence = 0;
  std::string session_id{};
  std::string operation_id{};
  std::string activation{};
  std::string mode{};
  std::string kind{};
};

struct ComputerUseReply {
  std::string producer_id{};
  std::optional<std::string> activation{};  // None: JSON null or absent.
  bool active = false;
  bool resources_released = false;
  bool gap = false;
  std::vector<ComputerUseFact> facts{};
};

// The body of every request on the route. Which members are sent depends on
// the command: "prepare" sends mode, revision, expected_activation and
// workstation_id when not empty; "exchange" always sends activation,
// renewal_sequence and ack_sequence; "revoke" none of them.
struct WireRecord {
  std::string producer_id{};
  std::string owner_key{};
  std::string session_id{};
  std::string operation_id{};
  std::string command{};
  std::string mode{};
  std::string revision{};
  std::string activation{};
  std::string expected_activation{};
  std::string workstation_id{};
  std::uint64_t renewal = 0;
  std::uint64_t ack = 0;
};

std::string EncodeWire(const WireRecord& wire);
// A 200 answer's body as the reply record; the decoder's error otherwise.
[[nodiscard]] Result<ComputerUseReply> DecodeReply(std::string_view body);

// The refusal code of one JSON value: a text is the code; an object's "code",
// mapped from the engine's "computer-use." names, or for an unmapped one its
// details' "legacyCode"; empty otherwise.
std::string RefusalCode(std::string_view json_value);
// "refused_<code>" for the six codes the desktop knows, else "refused".
std::string RefusalKind(std::string_view body);

// --- Errors ---

// Computer control is held by a consumer the request may not join. Codes:
// "computer_use_busy", "computer_use_releasing".
struct ComputerUseHeldError final : ErrorNode {
  explicit ComputerUseHeldError(std::string code) : code(std::move(code)) {}
  std::string code;
  std::string Text() const override;
};
inline constexpr std::string_view kBusy = "computer_use_busy";
inline constexpr std::string_view kReleasing = "computer_use_releasing";

// One failed exchange: its kind ("owner_changed", "transport", "decode",
// "producer_changed", "server", "refused", "refused_<code>") and the HTTP
// status (0 without one). Text and identity are the cause's.
struct ComputerUseChannelError final : ErrorNode {
  ComputerUseChannelError(Error error, std::string kind, int status)
      : error(std::move(error)), kind(std::move(kind)), status(status) {}
  Error error;
  std::string kind;
  int status = 0;
  std::string Text() const override { return error.Text(); }
  std::span<const Error> Unwrap() const override { return {&error, 1}; }
};

// The engine may or may not have acted on the request.
struct ComputerUseUncertainError final : ErrorNode {
  explicit ComputerUseUncertainError(Error error) : error(std::move(error)) {}
  Error error;
  std::string Text() const override { return error.Text(); }
  std::span<const Error> Unwrap() const override { return {&error, 1}; }
};

Error ChannelError(Error cause, std::string kind, int status);
Error UncertainChannelError(Error cause, std::string kind, int status);

// True when the error's chain holds an uncertain outcome.
bool ComputerUseUnresponsive(const Error& err);

struct FailureKind {
  std::string kind;
  int status = 0;
};
// The first channel error's kind and status, "local" and 0 without one;
// "deadline" (status kept) when the chain holds the exchange's deadline.
FailureKind ComputerUseFailureKind(const Error& err);

inline constexpr std::string_view kStaleOwner = "refused_stale_owner";

}  // namespace zolt::sidecar::computeruse
