#pragma once
// The engine's own error, as parsed from the body of a failed answer. A caller
// that wants the engine's code matches the error chain with
// errors::As<KernelError> rather than reading texts:
//
//   if (const auto* kernel = errors::As<gatewayauth::KernelError>(err); kernel && kernel->retryable) { ... }
//
// Plain values; any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/error.h"

namespace zolt::gatewayauth {

// Text: "kernel <code> (HTTP <status>): <message>".
struct KernelError final : ErrorNode {
  int status_code = 0;
  // As the engine sent it, or "legacy" for a body without the standard shape.
  std::string code{};
  // May be empty in the standard shape.
  std::string message{};
  bool retryable = false;
  // The engine's `details` object; for a legacy body the whole decoded body
  // (absent when nothing decoded).
  std::optional<nlohmann::json> details{};

  std::string Text() const override;
};

// Parses an engine error body; never fails. The standard shape is an object
// with a text `code` that is not blank, a text `message` and a boolean
// `retryable` (exactly these types), at the top level or as the object
// `error`. Anything else is "legacy": its message is the first non-blank text
// of `error` or `message`, else "HTTP <status>"; it is retryable for 429 and
// every status from 500 up except 501.
KernelError ParseKernelError(int status, std::string_view body);

}  // namespace zolt::gatewayauth
