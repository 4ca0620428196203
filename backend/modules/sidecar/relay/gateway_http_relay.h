#pragma once
// The gateway HTTP relay: carries one HTTP request at a time from a backend
// module to the engine's loopback API and brings the answer back, under strict
// limits. It resolves and caches the engine's endpoint and token (the caller
// never sees the token and never chooses the host), accepts only API paths and
// seven methods, refuses hop-by-hop and credential headers from the caller,
// adds the bearer token itself, asks the context's operation scope fence right
// before dispatch, bounds the sizes of everything it reads, and cancels the
// requests in flight when the endpoint they were sent to is no longer valid.
//
//   auto relay = relay::NewGatewayHTTPRelay(&supervisor, {.request_timeout = 20s});
//   relay::RelayResponse answer = TRY(relay->Do(context, "GET", "/api/sessions", {}, ""));
//   ...
//   relay->Close();   // at shutdown; requests in flight fail, later ones too
//
// Endpoint generations: every resolved endpoint belongs to the generation that
// was current when its resolution began. InvalidateEndpoint, a failed
// readiness test or Close ends the generation, which cancels every request
// prepared under it and drops the cached endpoint. At most one resolution runs
// at a time, on the named task "gateway-relay-resolve"; a caller waits for it
// only as long as its own context allows.
//
// The HTTP client is the relay's own: no proxy (never the environment's), no
// cookies, redirects never followed (a 3xx answer is returned as the answer),
// a private connection pool (at most 64 idle connections, closed after 30 s
// idle and on Close).
//
// Thread-safety: Do from any number of threads at once; InvalidateEndpoint
// and Close from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/modules/sidecar/relay/config.h"
#include "backend/modules/sidecar/relay/filters.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::relay {

// The engine's answer as the caller may see it.
struct RelayResponse {
  int status = 0;
  HeaderMap headers{};  // Filtered (see CopyResponseHeaders).
  std::string body{};   // Empty for HEAD, 1xx, 204 and 304 answers.
};

// Gives the engine's endpoint; a null token means none can be given (not
// ready), an empty one an engine without authentication. Runs on the relay's
// resolve task; may block. A panic counts as not ready.
using EndpointResolver = std::function<service::Endpoint()>;
// Whether a cached endpoint may still be used; a panic counts as no. Called
// without the relay's lock on the calling thread.
using ReadinessTest = std::function<bool()>;

class GatewayHTTPRelay {
 public:
  // A relay over `endpoint` (may be empty: never ready) and `ready` (may be
  // empty: always ready), with `config` normalized.
  static std::unique_ptr<GatewayHTTPRelay> New(EndpointResolver endpoint, ReadinessTest ready,
                                               GatewayHTTPRelayConfig config);
  // Closes the relay.
  ~GatewayHTTPRelay();
  GatewayHTTPRelay(const GatewayHTTPRelay&) = delete;
  GatewayHTTPRelay& operator=(const GatewayHTTPRelay&) = delete;

  // Sends `method` `path` (with its query) with the caller's `headers` and
  // `body` to the engine, with the engine's bearer token, and returns the
  // answer, whatever its status. Fails, with nothing sent, with the error of
  // a refused method, path, header or body (relay_errors.h), the endpoint's
  // errors (not ready, not trusted loopback, closed), the context's error when
  // it is done, or ErrScopeChangedBeforeDispatch when the context's operation
  // scope fence says no. Once sent: the generation's cause (not ready, closed)
  // when it ended meanwhile, the client's error, or the answer's errors
  // (response invalid, headers or body too large). Blocks until the whole
  // answer is read.
  Result<RelayResponse> Do(const ctx::Context& context, std::string_view method, std::string_view path,
                           const HeaderMap& headers, std::string body);

  // Ends the current endpoint generation ("gateway endpoint is not ready")
  // and drops the cached endpoint; requests in flight on it fail at once. No
  // effect once closed.
  void InvalidateEndpoint();

  // Closes the relay: waiters and requests in flight fail with
  // ErrRelayClosed, and so does every later call; idle connections are
  // closed. Later calls do nothing. Never fails.
  void Close();

  struct State;

 private:
  explicit GatewayHTTPRelay(std::shared_ptr<State> state);
  // Shared with the resolve task and the generation watchers, which may
  // outlive this handle.
  std::shared_ptr<State> state_;
};

// A relay whose endpoint is the supervisor's, through the registered port:
// it waits up to the configuration's ready timeout for a running engine, then
// takes the port's endpoint; a missing port or supervisor, or no running
// engine in time, is not ready. A cached endpoint is used only while the
// supervisor reports a running (or adopted) engine.
std::unique_ptr<GatewayHTTPRelay> NewGatewayHTTPRelay(sidecar::Supervisor* supervisor,
                                                      GatewayHTTPRelayConfig config);

// A relay over a resolver and readiness test of the caller's.
std::unique_ptr<GatewayHTTPRelay> NewGatewayHTTPRelayWithEndpointAndReadiness(EndpointResolver endpoint,
                                                                              ReadinessTest ready,
                                                                              GatewayHTTPRelayConfig config);

}  // namespace zolt::sidecar::relay
