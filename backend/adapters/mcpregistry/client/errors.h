#pragma once
// The engine's refusals of registry calls and their classes: a capability
// the user has not granted, an engine still booting, an engine not serving
// yet. Callers classify through the predicates, which look through wrapping.
//
// Plain values; any thread.

#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace zolt::mcpregistry {

// An engine answer outside 2xx (or a 202 delete). Its text is `message` alone.
struct GatewayHTTPStatusError final : ErrorNode {
  GatewayHTTPStatusError(int status, std::string code, std::string message)
      : status_code(status), code(std::move(code)), message(std::move(message)) {}
  int status_code = 0;
  std::string code{};  // The engine's machine code; may be empty.
  std::string message{};
  std::string Text() const override { return message; }
};

// A request that never got an answer (refused, reset, timed out, cut short).
// Its text is the cause's; the cause stays matchable.
struct NetworkError final : ErrorNode {
  explicit NetworkError(Error cause) : cause(std::move(cause)) {}
  Error cause;
  std::string Text() const override { return cause.Text(); }
  std::span<const Error> Unwrap() const override { return {&cause, 1}; }
};

// A GatewayHTTPStatusError of `status` with `message`; its code is the body's
// {"code"} trimmed. For "extensions.capability_missing" the engine's parsed
// error ("kernel <code> (HTTP <status>): <message>") is appended after ": ".
Error NewGatewayResponseError(int status, std::string_view body, std::string message);

// 403 with code "capability_not_granted" or "policy_locked".
bool GatewayCapabilityDenied(const Error& err);
// 503 whose code is not "extensions.capability_missing".
bool GatewayStillBooting(const Error& err);
// A request that got no answer: a network failure, a time-out, a deadline,
// an end of stream. False for a cancelled context.
bool GatewayNotServingYet(const Error& err);
// Still booting or not serving yet.
bool GatewayInsideBootWindow(const Error& err);

}  // namespace zolt::mcpregistry
