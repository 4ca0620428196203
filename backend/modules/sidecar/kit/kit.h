#pragma once
// The integration request kit: what every domain's relay service is built
// from. A service method registers the page's request id for its time limit,
// makes one call through its relay store, and hands back the typed reply or an
// IntegrationError:
//
//   Result<SessionReadResponse> SessionService::GetSession(const GetSessionRequest& request) {
//     auto pending = store_.Begin(request.request_id, 15s);
//     return store_.Call<SessionReadResponse>(pending.context(), "GET", route, std::nullopt, request.request_id);
//   }
//
// A request id is known only in its own store's registry: a newer request
// under the same id cancels the older one, and Cancel reaches at most that one
// request of that one domain. Ids are trimmed before they key a registry; a
// blank id registers nothing.
//
// The kit starts no tasks: calls run on their caller's thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/contract/integration/records.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar::kit {

// "integration relay is not configured"
extern const Error ErrRelayNotConfigured;

class RequestRegistry;

// One registered request. Its context ends at the time limit, at Cancel of
// its id, when a newer request takes its id, or when this handle is
// destroyed; destroying it also unregisters it unless a newer request holds
// the id by then. Move-only; the registry must outlive it.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&& other) noexcept;
  PendingRequest& operator=(PendingRequest&&) = delete;
  ~PendingRequest();

  const ctx::Context& context() const { return scope_.context; }

  struct Entry;

 private:
  friend class RequestRegistry;
  PendingRequest(RequestRegistry* registry, std::string id, std::shared_ptr<Entry> entry, ctx::Cancelable scope);

  RequestRegistry* registry_;  // Null once moved from, or when nothing was registered.
  std::string id_;
  std::shared_ptr<Entry> entry_;
  ctx::Cancelable scope_;
  bool live_ = true;
};

// The requests in flight of one domain. Thread-safety: any thread; Begin,
// the release of a PendingRequest and Cancel may race for the same id.
class RequestRegistry {
 public:
  // A context ending after `limit`, derived from no caller's context, registered
  // under the trimmed `id` (not at all when it is blank). A request already
  // registered under the id is cancelled.
  PendingRequest Begin(std::string_view id, std::chrono::nanoseconds limit);
  // Cancels the request registered under the trimmed `id`, if any. A blank or
  // unknown id does nothing.
  void Cancel(std::string_view id);

 private:
  friend class PendingRequest;
  void Release(const std::string& id, const std::shared_ptr<PendingRequest::Entry>& entry);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PendingRequest::Entry>, std::less<>> in_flight_;  // Guarded by mu_.
};

// Sends one request through `relay` (null: fails with ErrRelayNotConfigured).
// With a body, it is sent as is with the one header "Content-Type:
// application/json"; without, nothing is added. Statuses are not read here:
// any answer is returned; only a failure to get one is an error.
Result<relay::RelayResponse> RelayRequest(const ctx::Context& context, relay::GatewayHTTPRelay* relay,
                                          std::string_view method, std::string_view path, relay::HeaderMap headers,
                                          std::optional<std::string> json_body);

// The IntegrationError for a failed call (always one): a request body over the
// relay's bound is "invalid_argument"; an IntegrationError cause is kept (its
// empty request id filled); anything else is normalized (normalize.h), and the
// body's top-level `code`, `currentEpoch` and `current_epoch` are kept. The
// trimmed `request_id` fills an empty request id.
Error IntegrationFailure(const std::optional<Error>& cause, int status, std::string_view body,
                         std::string_view request_id);

namespace internal {
Error InternalError(std::string message);
// Decodes a JSON list of `element` records, appending each to the storage
// `append` hands out; see the list DecodeBody.
Result<void> DecodeListBody(std::string_view body, const integration::RecordDescriptor& element,
                            const std::function<void*()>& append);
}  // namespace internal

// Decodes a 2xx reply into `target` and fills its absent lists with empty
// ones (free JSON keeps its nulls). An empty body is a success only for
// Empty; otherwise "internal" "integration response body is empty". A body
// the record refuses is "internal" "integration response body is invalid:
// <decoder's text>".
template <typename R>
Result<void> DecodeBody(std::string_view body, R& target) {
  if (body.empty()) {
    if constexpr (std::is_same_v<R, integration::Empty>) return Ok();
    return Fail(internal::InternalError("integration response body is empty"));
  }
  auto decoded = integration::Decode<R>(body);
  if (!decoded) return Fail(internal::InternalError("integration response body is invalid: " + decoded.error().Text()));
  target = std::move(*decoded);
  integration::FillAbsentLists(target);
  return Ok();
}

// Decodes a 2xx reply that is a JSON list of records: null is the empty list,
// a null element the element's empty record, and every element's absent lists
// are filled. An empty body is "integration response body is empty"; anything
// else that is no such list is "integration response body is invalid: ...".
template <typename T>
Result<void> DecodeBody(std::string_view body, std::vector<T>& target) {
  std::vector<T> out;
  TRY(internal::DecodeListBody(body, T::Descriptor(), [&]() -> void* { return &out.emplace_back(); }));
  target = std::move(out);
  return Ok();
}

// One domain's road to the engine: the shared relay (may be null) and the
// domain's own registry. Lives as long as the program; thread-safety as its
// parts.
class RelayStore {
 public:
  explicit RelayStore(relay::GatewayHTTPRelay* relay) : relay_(relay) {}

  PendingRequest Begin(std::string_view id, std::chrono::nanoseconds limit) { return requests_.Begin(id, limit); }
  void Cancel(std::string_view id) { requests_.Cancel(id); }

  // Sends `verb` `route` with the encoded `body` (or none) and decodes a 2xx
  // answer into an R; every failure is an IntegrationError carrying
  // `request_id`. Blocks until the answer is read or `context` ends.
  template <typename R>
  Result<R> Call(const ctx::Context& context, std::string_view verb, std::string_view route,
                 std::optional<std::string> body, std::string_view request_id) {
    auto answer = RelayRequest(context, relay_, verb, route, {}, std::move(body));
    if (!answer) return Fail(IntegrationFailure(answer.error(), 0, "", request_id));
    if (answer->status < 200 || answer->status > 299) {
      return Fail(IntegrationFailure(std::nullopt, answer->status, answer->body, request_id));
    }
    R reply{};
    if (auto decoded = DecodeBody(answer->body, reply); !decoded) {
      return Fail(IntegrationFailure(decoded.error(), 0, "", request_id));
    }
    return reply;
  }

 private:
  relay::GatewayHTTPRelay* relay_;
  RequestRegistry requests_;
};

}  // namespace zolt::sidecar::kit
