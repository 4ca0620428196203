#pragma once
// The error of every integration call. Its text is its own JSON encoding (the
// bound-method bridge hands errors to the page as their text, and the page
// parses it):
//
//   {"code":"not_found","message":"HTTP 404","retryable":false,"status":404}
//
// Backend callers match it with errors::As<IntegrationError>. Plain value;
// any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"
#include "backend/contract/integration/codec.h"

namespace zolt::integration {

// The codes that normalization produces; services use them for their own
// refusals too.
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kInternal = "internal";

struct IntegrationError final : ErrorNode {
  std::string code{};
  std::string message{};
  bool retryable = false;
  std::string request_id{};  // Left out when empty.
  std::int64_t status = 0;   // The engine's HTTP status; left out when 0.
  std::string kernel_code{};  // The engine's own code; left out when empty.
  JsonObject details{};       // Left out when empty.

  // The JSON encoding: the members in the order above, empty optional ones
  // left out.
  std::string Text() const override;
  static const RecordDescriptor& Descriptor();
};

// The record as an Error.
Error MakeIntegrationError(IntegrationError record);

}  // namespace zolt::integration
