#include "backend/modules/sidecar/managementrelay/call.h"

#include "backend/contract/integration/integration_error.h"

namespace zolt::sidecar::managementrelay {

bool Blank(std::string_view text) { return integration::TrimSpace(text).empty(); }

Error Refusal(std::string_view code, std::string message, std::string_view request_id,
              integration::JsonObject details) {
  integration::IntegrationError out;
  out.code = std::string(code);
  out.message = std::move(message);
  out.request_id = std::string(integration::TrimSpace(request_id));
  out.details = std::move(details);
  return integration::MakeIntegrationError(std::move(out));
}

Error InvalidArgument(std::string message, std::string_view request_id) {
  return Refusal(integration::kInvalidArgument, std::move(message), request_id);
}

Result<integration::Empty> Cancel(kit::RelayStore& store, std::string_view label,
                                  const integration::CancelRequest& request) {
  return Guard<integration::Empty>(label, "CancelRequests", [&]() -> Result<integration::Empty> {
    store.Cancel(request.request_id);
    return integration::Empty{};
  });
}

}  // namespace zolt::sidecar::managementrelay
