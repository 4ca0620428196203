#include "backend/adapters/mcpregistry/client/errors.h"

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::mcpregistry {
namespace {

constexpr std::string_view kCapabilityMissing = "extensions.capability_missing";

}  // namespace

Error NewGatewayResponseError(int status, std::string_view body, std::string message) {
  std::string code;
  if (!body.empty()) {
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("code") && parsed["code"].is_string()) {
      code = std::string(ascii::TrimSpace(parsed["code"].get<std::string>()));
    }
  }
  if (code == kCapabilityMissing) {
    message += ": " + gatewayauth::ParseKernelError(status, body).Text();
  }
  return errors::Make<GatewayHTTPStatusError>(status, std::move(code), std::move(message));
}

bool GatewayCapabilityDenied(const Error& err) {
  const auto* status = errors::As<GatewayHTTPStatusError>(err);
  return status != nullptr && status->status_code == 403 &&
         (status->code == "capability_not_granted" || status->code == "policy_locked");
}

bool GatewayStillBooting(const Error& err) {
  const auto* status = errors::As<GatewayHTTPStatusError>(err);
  return status != nullptr && status->status_code == 503 && status->code != kCapabilityMissing;
}

bool GatewayNotServingYet(const Error& err) {
  if (errors::Is(err, ctx::ErrCanceled)) return false;
  if (errors::Is(err, ctx::ErrDeadlineExceeded) || errors::Is(err, errors::ErrIOTimeout)) return true;
  return errors::As<NetworkError>(err) != nullptr;
}

bool GatewayInsideBootWindow(const Error& err) { return GatewayStillBooting(err) || GatewayNotServingYet(err); }

}  // namespace zolt::mcpregistry
