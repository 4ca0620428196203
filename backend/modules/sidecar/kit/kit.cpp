#include "backend/modules/sidecar/kit/kit.h"

#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/kit/normalize.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/primitives/bindingsafe/held.h"

namespace zolt::sidecar::kit {

const Error ErrRelayNotConfigured = errors::New("integration relay is not configured");

struct PendingRequest::Entry {
  ctx::Canceler cancel;
};

PendingRequest::PendingRequest(RequestRegistry* registry, std::string id, std::shared_ptr<Entry> entry,
                               ctx::Cancelable scope)
    : registry_(registry), id_(std::move(id)), entry_(std::move(entry)), scope_(std::move(scope)) {}

PendingRequest::PendingRequest(PendingRequest&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      entry_(std::move(other.entry_)),
      scope_(other.scope_),
      live_(std::exchange(other.live_, false)) {}

PendingRequest::~PendingRequest() {
  if (!live_) return;  // Moved from: the context now belongs to another handle.
  if (registry_) registry_->Release(id_, entry_);
  // Release always ends the context, so a finished call leaves no timer behind.
  scope_.cancel();
}

PendingRequest RequestRegistry::Begin(std::string_view id, std::chrono::nanoseconds limit) {
  ctx::Cancelable scope = ctx::WithTimeout(ctx::Context::Background(), limit);
  const std::string key(integration::TrimSpace(id));
  if (key.empty()) return PendingRequest(nullptr, "", nullptr, scope);
  auto entry = std::make_shared<PendingRequest::Entry>(PendingRequest::Entry{.cancel = scope.cancel});
  std::shared_ptr<PendingRequest::Entry> previous;
  {
    auto held = bindingsafe::Hold(mu_);
    auto& slot = in_flight_[key];
    previous = std::exchange(slot, entry);
  }
  // Called without the lock: the woken call may release into this registry.
  if (previous) previous->cancel();
  return PendingRequest(this, key, std::move(entry), scope);
}

void RequestRegistry::Cancel(std::string_view id) {
  const std::string_view key = integration::TrimSpace(id);
  if (key.empty()) return;
  std::shared_ptr<PendingRequest::Entry> entry;
  {
    auto held = bindingsafe::Hold(mu_);
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
      entry = std::move(it->second);
      in_flight_.erase(it);
    }
  }
  if (entry) entry->cancel();
}

void RequestRegistry::Release(const std::string& id, const std::shared_ptr<PendingRequest::Entry>& entry) {
  auto held = bindingsafe::Hold(mu_);
  // A newer request under the same id stays registered.
  if (const auto it = in_flight_.find(id); it != in_flight_.end() && it->second == entry) in_flight_.erase(it);
}

Result<relay::RelayResponse> RelayRequest(const ctx::Context& context, relay::GatewayHTTPRelay* relay,
                                          std::string_view method, std::string_view path, relay::HeaderMap headers,
                                          std::optional<std::string> json_body) {
  if (!relay) return Fail(ErrRelayNotConfigured);
  std::string body;
  if (json_body) {
    headers["Content-Type"] = {"application/json"};
    body = std::move(*json_body);
  }
  return relay->Do(context, method, path, headers, std::move(body));
}

Error IntegrationFailure(const std::optional<Error>& cause, int status, std::string_view body,
                         std::string_view request_id) {
  const std::string trimmed_id(integration::TrimSpace(request_id));
  if (cause && errors::Is(*cause, relay::ErrRelayRequestBodyTooLarge)) {
    integration::IntegrationError out;
    out.code = integration::kInvalidArgument;
    out.message = "integration request body exceeds the relay bound";
    out.request_id = trimmed_id;
    return integration::MakeIntegrationError(std::move(out));
  }
  if (cause) {
    if (const auto* own = errors::As<integration::IntegrationError>(*cause)) {
      integration::IntegrationError copy = *own;
      if (copy.request_id.empty()) copy.request_id = trimmed_id;
      return integration::MakeIntegrationError(std::move(copy));
    }
  }
  integration::IntegrationError out = NormalizeError(cause, status, body);
  if (out.request_id.empty()) out.request_id = trimmed_id;
  if (!body.empty()) {
    if (auto parsed = integration::ParseJson(body); parsed && parsed->is_object()) {
      const integration::Json& whole = *parsed;
      if (const auto code = whole.find("code"); out.kernel_code.empty() && code != whole.end() && code->is_string() &&
                                                !integration::TrimSpace(code->get_ref<const std::string&>()).empty()) {
        out.kernel_code = code->get<std::string>();
      }
      integration::Json details = out.details.IsAbsent() ? integration::Json::object() : out.details.Get();
      bool changed = false;
      for (const char* key : {"currentEpoch", "current_epoch"}) {
        if (const auto epoch = whole.find(key); epoch != whole.end() && epoch->is_number()) {
          details[key] = *epoch;
          changed = true;
        }
      }
      if (changed) out.details = integration::JsonObject(std::move(details));
    }
  }
  return integration::MakeIntegrationError(std::move(out));
}

namespace internal {
Error InternalError(std::string message) {
  integration::IntegrationError out;
  out.code = integration::kInternal;
  out.message = std::move(message);
  return integration::MakeIntegrationError(std::move(out));
}

Result<void> DecodeListBody(std::string_view body, const integration::RecordDescriptor& element,
                            const std::function<void*()>& append) {
  if (body.empty()) return Fail(InternalError("integration response body is empty"));
  const auto invalid = [](std::string why) { return InternalError("integration response body is invalid: " + why); };
  auto list = integration::ParseJson(body);
  if (!list) return Fail(invalid(list.error().Text()));
  if (list->is_null()) return Ok();
  if (!list->is_array()) return Fail(invalid("expected a list"));
  for (const integration::Json& value : *list) {
    void* item = append();
    if (!value.is_null()) {
      if (auto decoded = integration::DecodeRecord(element, item, value); !decoded) {
        return Fail(invalid(decoded.error().Text()));
      }
    }
    integration::FillListsRecord(element, item);
  }
  return Ok();
}
}  // namespace internal

}  // namespace zolt::sidecar::kit
