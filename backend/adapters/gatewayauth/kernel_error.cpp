#include "backend/adapters/gatewayauth/kernel_error.h"

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::gatewayauth {
namespace {

using nlohmann::json;

// The standard shape within `object`: text `code` that is not blank, text
// `message`, boolean `retryable`.
std::optional<KernelError> StandardShape(int status, const json& object) {
  const auto code = object.find("code");
  const auto message = object.find("message");
  const auto retryable = object.find("retryable");
  if (code == object.end() || !code->is_string() || ascii::TrimSpace(code->get_ref<const std::string&>()).empty()) {
    return std::nullopt;
  }
  if (message == object.end() || !message->is_string()) return std::nullopt;
  if (retryable == object.end() || !retryable->is_boolean()) return std::nullopt;
  KernelError out;
  out.status_code = status;
  out.code = code->get<std::string>();
  out.message = message->get<std::string>();
  out.retryable = retryable->get<bool>();
  if (const auto details = object.find("details"); details != object.end() && details->is_object()) {
    out.details = *details;
  }
  return out;
}

// The first of `error`, `message` that is a text with non-blank content, as sent.
std::optional<std::string> LegacyMessage(const json& object) {
  for (const char* key : {"error", "message"}) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_string() && !ascii::TrimSpace(it->get_ref<const std::string&>()).empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string KernelError::Text() const { return fmt::format("kernel {} (HTTP {}): {}", code, status_code, message); }

KernelError ParseKernelError(int status, std::string_view body) {
  json top = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!top.is_object()) top = json::object();

  if (auto standard = StandardShape(status, top)) return *std::move(standard);
  if (const auto inner = top.find("error"); inner != top.end() && inner->is_object()) {
    if (auto nested = StandardShape(status, *inner)) return *std::move(nested);
  }

  KernelError legacy;
  legacy.status_code = status;
  legacy.code = "legacy";
  legacy.message = LegacyMessage(top).value_or(fmt::format("HTTP {}", status));
  legacy.retryable = status == 429 || (status >= 500 && status != 501);
  // A body that decoded to nothing leaves the details absent.
  if (!top.empty()) legacy.details = std::move(top);
  return legacy;
}

}  // namespace zolt::gatewayauth
