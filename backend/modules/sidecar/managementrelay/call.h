#pragma once
// What the management relay services share: the refusals they make before
// any request, the one registered call through a domain's relay store, and
// the cancel of a domain's waiting call, each under the service's binding
// guard ("<domain label><operation>") so that a panic comes back as an error.
//
//   return managementrelay::Guard<ModelsListResponse>(kLabel, "ListModels", [&] {
//     return managementrelay::Relay<ModelsListResponse>(store_, request.request_id, 30s, "GET", "/api/models");
//   });
//
// Any thread; calls block on their caller's thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/records.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/primitives/bindingsafe/boundary.h"

namespace zolt::sidecar::managementrelay {

// Empty after trimming white space.
bool Blank(std::string_view text);

// The IntegrationError {code, message, retryable false, request_id trimmed,
// details when not empty}.
Error Refusal(std::string_view code, std::string message, std::string_view request_id,
              integration::JsonObject details = {});
// "invalid_argument" with `message`: the refusal of an input before any request.
Error InvalidArgument(std::string message, std::string_view request_id);

// Runs `body` under the binding guard labelled `label` + `operation`.
template <typename R, typename Fn>
Result<R> Guard(std::string_view label, std::string_view operation, Fn&& body) {
  return bindingsafe::Guarded<R>(std::string(label) + std::string(operation), std::forward<Fn>(body));
}

// Registers the call under `request_id` for `limit` and makes it: `verb`
// `route` with `body` (JSON text) or none.
template <typename R>
Result<R> Relay(kit::RelayStore& store, std::string_view request_id, std::chrono::nanoseconds limit,
                std::string_view verb, const std::string& route, std::optional<std::string> body = std::nullopt) {
  kit::PendingRequest pending = store.Begin(request_id, limit);
  return store.Call<R>(pending.context(), verb, route, std::move(body), request_id);
}

// Ends the call registered under the request's id in `store`, if any; the
// record's domain is not read. Always succeeds.
Result<integration::Empty> Cancel(kit::RelayStore& store, std::string_view label,
                                  const integration::CancelRequest& request);

}  // namespace zolt::sidecar::managementrelay
