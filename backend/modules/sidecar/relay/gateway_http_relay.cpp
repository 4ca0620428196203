#include "backend/modules/sidecar/relay/gateway_http_relay.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "backend/contract/errors/panic.h"
#include "backend/modules/sidecar/relay/scope_fence.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::relay {
namespace {

using namespace std::chrono_literals;

// The endpoint as one generation resolved it.
struct Snapshot {
  netproxy::URL base{};
  std::string token{};
  std::uint64_t generation = 0;
  ctx::Context lifecycle = ctx::Context::Background();  // That generation's context.
  bool valid = false;
};

// One resolution handed to the resolve task.
struct Resolution {
  bool posted = false;       // Guarded by State::wait_mu.
  bool panicked = false;     // Guarded by State::wait_mu.
  bool caller_left = false;  // Guarded by State::wait_mu.
  service::Endpoint endpoint{};  // Guarded by State::wait_mu.
};

// Runs a test of the owner's; a panic counts as no and is reported.
bool Ready(const ReadinessTest& test) {
  try {
    return test();
  } catch (...) {
    const CaughtPanic caught = CatchCurrent();
    safego::ReportPanic(caught.value, caught.stack);
    return false;
  }
}

bool BodylessAnswer(std::string_view method, int status) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

struct GatewayHTTPRelay::State : std::enable_shared_from_this<State> {
  GatewayHTTPRelayConfig config;
  HeaderLimits limits;
  EndpointResolver endpoint;
  ReadinessTest cache_ready;
  std::shared_ptr<netproxy::Transport> transport;
  netproxy::Client client;

  std::shared_mutex mu;  // Over the cache, the generation and the closed flags.
  Snapshot cached;                       // Guarded by mu.
  clock::SteadyTime expires{};           // Guarded by mu.
  std::uint64_t generation = 0;          // Guarded by mu.
  ctx::Cancelable generation_ctx = ctx::WithCancel(ctx::Context::Background());  // Guarded by mu.
  bool closed = false;                   // Guarded by mu.

  // Every wait of a caller (for the resolve permit, for a resolution) and of
  // the resolve task sleeps on wait_cv; whatever may end one notifies all.
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  bool permit = true;     // Guarded by wait_mu: the one permit to resolve.
  bool closing = false;   // Guarded by wait_mu: Close has begun.

  State(EndpointResolver endpoint_in, ReadinessTest ready, GatewayHTTPRelayConfig normalized)
      : config(normalized),
        limits{.max_count = normalized.max_header_count, .max_bytes = normalized.max_header_bytes},
        endpoint(std::move(endpoint_in)),
        cache_ready(std::move(ready)),
        transport(NewTransport()),
        client(transport, normalized.request_timeout,
               [](netproxy::Request&, std::span<const netproxy::Request>) -> Result<void> {
                 return Fail(netproxy::ErrUseLastResponse);
               }) {}

  static std::shared_ptr<netproxy::Transport> NewTransport() {
    netproxy::TransportOptions options = netproxy::DefaultTransportOptions();
    options.proxy = nullptr;  // Explicitly none: the engine is on loopback, never behind a proxy.
    options.max_idle_conns = 64;
    options.idle_conn_timeout = 30s;
    return std::make_shared<netproxy::Transport>(std::move(options));
  }

  void Wake() {
    { const std::lock_guard lock(wait_mu); }
    wait_cv.notify_all();
  }

  enum class Woken { kReady, kClosed, kCaller };

  // Waits on wait_cv (holding `lock` on wait_mu) until `ready` holds, the
  // relay closes or `caller` ends.
  template <typename Pred>
  Woken Wait(const ctx::Context& caller, std::unique_lock<std::mutex>& lock, Pred ready) {
    const auto stop = ctx::AfterFunc(caller, [self = shared_from_this()] { self->Wake(); });
    wait_cv.wait(lock, [&] { return ready() || closing || caller.Done(); });
    stop();
    if (ready()) return Woken::kReady;
    return closing ? Woken::kClosed : Woken::kCaller;
  }

  void AdvanceGenerationLocked(const Error& cause) {
    ++generation;
    generation_ctx.cancel(cause);
    generation_ctx = ctx::WithCancel(ctx::Context::Background());
  }

  void InvalidateGeneration(std::uint64_t ended) {
    const std::unique_lock lock(mu);
    if (closed || ended != generation) return;
    AdvanceGenerationLocked(ErrEndpointNotReady);
    cached = {};
  }

  // A usable cached snapshot, none (a miss), or an error.
  Result<std::optional<Snapshot>> ReadCachedSnapshot() {
    Snapshot copy;
    {
      const std::shared_lock lock(mu);
      if (closed) return Fail(ErrRelayClosed);
      if (!cached.valid || config.clock->Steady() >= expires) return std::optional<Snapshot>();
      copy = cached;
    }
    if (cache_ready && !Ready(cache_ready)) {
      InvalidateGeneration(copy.generation);
      return Fail(ErrEndpointNotReady);
    }
    const std::shared_lock lock(mu);
    if (closed) return Fail(ErrRelayClosed);
    if (generation != copy.generation || !cached.valid || config.clock->Steady() >= expires) {
      return std::optional<Snapshot>();
    }
    return std::optional<Snapshot>(std::move(copy));
  }

  // Gives the resolve permit back when dropped, unless it was handed on.
  struct PermitHold {
    State* state;
    bool handed = false;
    ~PermitHold() {
      if (handed) return;
      {
        const std::lock_guard lock(state->wait_mu);
        state->permit = true;
      }
      state->wait_cv.notify_all();
    }
  };

  // Tells the resolve task that its caller is gone.
  struct LeaveOnExit {
    State* state;
    Resolution* resolution;
    ~LeaveOnExit() {
      {
        const std::lock_guard lock(state->wait_mu);
        resolution->caller_left = true;
      }
      state->wait_cv.notify_all();
    }
  };

  Result<Snapshot> TakeSnapshot(const ctx::Context& caller) {
    if (auto hit = TRY(ReadCachedSnapshot())) return std::move(*hit);
    {
      std::unique_lock lock(wait_mu);
      switch (Wait(caller, lock, [&] { return permit; })) {
        case Woken::kReady:
          permit = false;
          break;
        case Woken::kClosed:
          return Fail(ErrRelayClosed);
        case Woken::kCaller:
          return Fail(*caller.Err());
      }
    }
    PermitHold hold{this};
    if (auto hit = TRY(ReadCachedSnapshot())) return std::move(*hit);

    std::uint64_t noted_generation = 0;
    ctx::Context noted_lifecycle = ctx::Context::Background();
    {
      const std::shared_lock lock(mu);
      if (closed) return Fail(ErrRelayClosed);
      noted_generation = generation;
      noted_lifecycle = generation_ctx.context;
    }
    if (!endpoint) return Fail(ErrEndpointNotReady);

    auto resolution = std::make_shared<Resolution>();
    safego::Go("gateway-relay-resolve", [self = shared_from_this(), resolution] {
      service::Endpoint resolved;
      bool panicked = false;
      try {
        resolved = self->endpoint();
      } catch (...) {
        panicked = true;
        const CaughtPanic caught = CatchCurrent();
        safego::ReportPanic(caught.value, caught.stack);
      }
      std::unique_lock lock(self->wait_mu);
      resolution->endpoint = std::move(resolved);
      resolution->panicked = panicked;
      resolution->posted = true;
      self->wait_cv.notify_all();
      // The permit comes back only once the caller has left, so a caller
      // that stopped waiting never lets a second resolution start beside this one.
      self->wait_cv.wait(lock, [&] { return resolution->caller_left; });
      self->permit = true;
      self->wait_cv.notify_all();
    });
    hold.handed = true;
    // The permit stays with the task until this caller has stored what it
    // got, so callers queued behind it find the cache filled.
    LeaveOnExit leave{this, resolution.get()};

    service::Endpoint resolved;
    bool panicked = false;
    {
      std::unique_lock lock(wait_mu);
      const Woken woken = Wait(caller, lock, [&] { return resolution->posted; });
      if (woken == Woken::kClosed) return Fail(ErrRelayClosed);
      if (woken == Woken::kCaller) return Fail(*caller.Err());
      resolved = std::move(resolution->endpoint);
      panicked = resolution->panicked;
    }
    if (auto err = caller.Err()) return Fail(*err);
    if (panicked || !resolved.token) return Fail(ErrEndpointNotReady);
    Snapshot snapshot{.base = TRY(ValidateLoopbackBase(resolved.http_base)),
                      .token = std::string(ascii::TrimSpace(*resolved.token)),
                      .generation = noted_generation,
                      .lifecycle = noted_lifecycle,
                      .valid = true};
    if (cache_ready && !Ready(cache_ready)) {
      InvalidateGeneration(noted_generation);
      return Fail(ErrEndpointNotReady);
    }
    const std::unique_lock lock(mu);
    if (closed) return Fail(ErrRelayClosed);
    if (generation != noted_generation) return Fail(ErrEndpointNotReady);
    cached = snapshot;
    expires = config.clock->Steady() + config.endpoint_ttl;
    return snapshot;
  }
};

namespace {

// A request ready to send, bound to the generation it was prepared under.
// Dropping it stops the watcher and cancels the request's context.
class PreparedRequest {
 public:
  PreparedRequest(netproxy::Request request, ctx::Context lifecycle, ctx::Canceler cancel,
                  std::function<bool()> stop_watch)
      : request_(std::move(request)),
        lifecycle_(std::move(lifecycle)),
        cancel_(std::move(cancel)),
        stop_watch_(std::move(stop_watch)) {}
  PreparedRequest(PreparedRequest&& other) noexcept
      : request_(std::move(other.request_)),
        lifecycle_(other.lifecycle_),
        request_context_(other.request_context_),
        cancel_(std::exchange(other.cancel_, std::nullopt)),
        stop_watch_(std::exchange(other.stop_watch_, nullptr)) {}
  PreparedRequest(const PreparedRequest&) = delete;
  PreparedRequest& operator=(PreparedRequest&&) = delete;
  ~PreparedRequest() {
    if (stop_watch_) stop_watch_();
    if (cancel_) (*cancel_)();
  }

  netproxy::Request TakeRequest() { return std::move(request_); }
  // Why the request was cancelled: the generation's cause when it ended, else
  // the request context's, else none.
  std::optional<Error> Cause() const {
    if (lifecycle_.Done()) return lifecycle_.Cause();
    return request_context_.Cause();
  }
  void KeepContext(ctx::Context context) { request_context_ = std::move(context); }

 private:
  netproxy::Request request_;
  ctx::Context lifecycle_;
  ctx::Context request_context_ = ctx::Context::Background();
  std::optional<ctx::Canceler> cancel_;  // Empty once moved from.
  std::function<bool()> stop_watch_;
};

Result<PreparedRequest> Prepare(GatewayHTTPRelay::State& state, const ctx::Context& context,
                                std::string_view method_in, std::string_view path, const HeaderMap& headers,
                                std::string body) {
  std::string method = TRY(NormalizeRelayMethod(method_in));
  if (static_cast<std::int64_t>(body.size()) > state.config.max_request_bytes) {
    return Fail(ErrRelayRequestBodyTooLarge);
  }
  const RelayPath valid_path = TRY(ValidateRelayPath(path));
  Snapshot snapshot = TRY(state.TakeSnapshot(context));
  netproxy::URL target = snapshot.base;
  target.path = valid_path.escaped_path;
  target.raw_query = valid_path.raw_query;
  netproxy::Headers header = TRY(CopyRequestHeaders(headers, state.limits));
  if (!snapshot.token.empty()) header.Set("Authorization", "Bearer " + snapshot.token);
  if (snapshot.lifecycle.Done()) return Fail(*snapshot.lifecycle.Cause());

  ctx::Cancelable request_context = ctx::WithCancel(context);
  auto stop_watch = ctx::AfterFunc(snapshot.lifecycle, [cancel = request_context.cancel, life = snapshot.lifecycle] {
    cancel(life.Cause().value_or(ErrEndpointNotReady));
  });
  if (snapshot.lifecycle.Done()) {
    stop_watch();
    const Error cause = snapshot.lifecycle.Cause().value_or(ErrEndpointNotReady);
    request_context.cancel(cause);
    return Fail(cause);
  }
  PreparedRequest prepared(netproxy::Request{.method = std::move(method),
                                             .url = std::move(target),
                                             .header = std::move(header),
                                             .body = std::move(body),
                                             .context = request_context.context},
                           snapshot.lifecycle, request_context.cancel, std::move(stop_watch));
  prepared.KeepContext(request_context.context);
  return prepared;
}

}  // namespace

GatewayHTTPRelay::GatewayHTTPRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

GatewayHTTPRelay::~GatewayHTTPRelay() { Close(); }

std::unique_ptr<GatewayHTTPRelay> GatewayHTTPRelay::New(EndpointResolver endpoint, ReadinessTest ready,
                                                        GatewayHTTPRelayConfig config) {
  return std::unique_ptr<GatewayHTTPRelay>(new GatewayHTTPRelay(std::make_shared<State>(
      std::move(endpoint), std::move(ready), NormalizeGatewayHTTPRelayConfig(config))));
}

Result<RelayResponse> GatewayHTTPRelay::Do(const ctx::Context& context, std::string_view method,
                                           std::string_view path, const HeaderMap& headers, std::string body) {
  if (auto err = context.Err()) return Fail(*err);
  PreparedRequest prepared = TRY(Prepare(*state_, context, method, path, headers, std::move(body)));
  // Asked after the endpoint was resolved, so the answer is as fresh as it
  // can be when the request leaves.
  if (!OperationScopeFenceCurrent(context)) return Fail(ErrScopeChangedBeforeDispatch);
  netproxy::Request request = prepared.TakeRequest();
  const std::string sent_method = request.method;
  auto sent = state_->client.Do(std::move(request));
  if (!sent) return Fail(prepared.Cause().value_or(sent.error()));
  netproxy::Response response = std::move(*sent);
  RelayResponse out{.status = response.status};
  out.headers = TRY(CopyResponseHeaders(response.header, state_->limits));
  // Whatever Content-Length says, these answers carry no body: reading one
  // would wait for bytes that never come.
  if (BodylessAnswer(sent_method, response.status)) return out;
  auto body_read = ReadGatewayRelayBody(*response.body, response.content_length, state_->config.max_response_bytes);
  if (!body_read) {
    if (body_read.error().SameAs(ErrRelayResponseBodyTooLarge)) return Fail(body_read.error());
    return Fail(prepared.Cause().value_or(body_read.error()));
  }
  out.body = std::move(*body_read);
  return out;
}

void GatewayHTTPRelay::InvalidateEndpoint() {
  const std::unique_lock lock(state_->mu);
  if (state_->closed) return;
  state_->AdvanceGenerationLocked(ErrEndpointNotReady);
  state_->cached = {};
}

void GatewayHTTPRelay::Close() {
  {
    const std::unique_lock lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    ++state_->generation;
    state_->cached = {};
    state_->generation_ctx.cancel(ErrRelayClosed);
  }
  {
    const std::lock_guard lock(state_->wait_mu);
    state_->closing = true;
  }
  state_->wait_cv.notify_all();
  state_->transport->CloseIdleConnections();
}

std::unique_ptr<GatewayHTTPRelay> NewGatewayHTTPRelayWithEndpointAndReadiness(EndpointResolver endpoint,
                                                                              ReadinessTest ready,
                                                                              GatewayHTTPRelayConfig config) {
  return GatewayHTTPRelay::New(std::move(endpoint), std::move(ready), std::move(config));
}

std::unique_ptr<GatewayHTTPRelay> NewGatewayHTTPRelay(sidecar::Supervisor* supervisor, GatewayHTTPRelayConfig config) {
  config = NormalizeGatewayHTTPRelayConfig(config);
  const service::SupervisorAdapters& adapters = service::RegisteredSupervisorAdapters();
  std::shared_ptr<service::Supervisor> port =
      supervisor != nullptr && adapters.port ? adapters.port(supervisor) : nullptr;
  auto resolve = [port, wait = config.ready_timeout]() -> service::Endpoint {
    if (!port || !port->WaitRunning(wait)) return {};
    return port->Endpoint();
  };
  auto ready = [port] { return port && port->Status().Serving(); };
  return GatewayHTTPRelay::New(std::move(resolve), std::move(ready), config);
}

}  // namespace zolt::sidecar::relay
