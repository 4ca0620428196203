#pragma once
// The gateway event-stream bridge: the desktop's client of the engine's one
// global event stream (server-sent events at /api/agent/events). Each bridge
// keeps one long-lived connection per engine source, checks that the engine
// speaks the global stream protocol, follows a cursor over the stream's
// sequence numbers so that a reconnect resumes where the last connection
// stopped, notices gaps and oversized events, and re-emits every stream event
// to the page as a "zolt:gateway-stream" frame beside state changes, gap
// notices and counters. The page asks for the stream identity again with
// "zolt:gateway-stream:announce".
//
//   gatewaystream::Options options{.supervisor = supervisor, .emit = emit, .listen = listen};
//   std::unique_ptr<gatewaystream::Registry> streams =
//       gatewaystream::StartIfEnabled(ctx, options, {{.name = "local"}}, session::PreSwitchEnabled);
//   ...
//   gatewaystream::Stop(streams.get());
//
// Thread-safety: Start and Stop of a bridge or registry from any thread; each
// bridge runs one task of its own ("gateway-stream") that owns its connection,
// cursor and counters; announce requests run on the page event's task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::sidecar {
class Supervisor;
}

namespace zolt::sidecar::gatewaystream {

// The page events of the bridge.
inline constexpr std::string_view kFrameEvent = "zolt:gateway-stream";
inline constexpr std::string_view kAnnounceEvent = "zolt:gateway-stream:announce";
// The pre-switch that lets the registry exist; off by default.
inline constexpr std::string_view kPreSwitch = "unified-session-event-stream";
// The longest line the reader keeps, line feed included.
inline constexpr std::size_t kLineLimit = 4 * 1024 * 1024;

// Counters of one bridge; they only grow during the bridge's life.
struct Stats {
  std::string state{};  // The last state frame published from the stream task.
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t gaps = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t dropped = 0;
};

// The payload of every "zolt:gateway-stream" event.
struct Frame {
  std::string type{};  // "state", "hello", "event" or "gap".
  std::string state{};
  std::string gateway_id{};
  std::string stream_id{};
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::string event_id{};
  std::string data{};  // Raw JSON, sent on unchanged; empty: none.
  std::optional<Stats> stats{};
};

// The frame's JSON text: "type" always; "state", "gatewayId", "streamId",
// "generation", "seq", "eventId", "data" (inserted as it is) and "stats" only
// when set.
std::string EncodeFrame(const Frame& frame);

struct Endpoint {
  std::string base_url{};
  std::string token{};
  bool usable = false;
};
using EndpointFunc = std::function<Endpoint()>;
// Emits a page event with one payload.
using EmitFunc = std::function<void(std::string_view name, const Frame& frame)>;
// Subscribes to a page event; returns the unsubscribe function.
using ListenFunc = std::function<std::function<void()>(std::string_view name, std::function<void()> handler)>;
// The pre-switch reader: a switch's value, or the default.
using PreSwitchFunc = std::function<bool(std::string_view name, bool fallback)>;

struct Options {
  sidecar::Supervisor* supervisor = nullptr;  // May be null.
  EmitFunc emit{};                            // Empty: nothing is published.
  ListenFunc listen{};                        // Empty: announce requests are not heard.
  // Empty: the supervisor's engine endpoint once proven (usable only while it
  // runs, with a proof and a token that is not blank).
  EndpointFunc endpoint{};
  // None: a loopback-only client with no overall timeout that never follows
  // a redirect.
  std::optional<netproxy::Client> client{};
  std::chrono::nanoseconds retry_min{};  // Not above zero: 1 s.
  std::chrono::nanoseconds retry_max{};  // Below retry_min: 30 s.
};

struct Source {
  std::string name{};        // Only a label.
  EndpointFunc endpoint{};   // Empty: the default endpoint.
};

// The host and port of a URL ("127.0.0.1:9700"); for other text the text
// trimmed of white space and trailing "/"; "" for blank text.
std::string GatewayID(std::string_view url);

class Bridge {
 public:
  explicit Bridge(Options options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts the bridge's task under `context`; nothing when already started.
  void Start(const ctx::Context& context);
  // Ends the task and waits up to 5 s for it; a stopped bridge may start again.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A stopped bridge with the defaults applied.
std::unique_ptr<Bridge> New(Options options);

class Registry {
 public:
  // The bridges in source order.
  std::vector<Bridge*> Bridges() const;
  void Add(std::unique_ptr<Bridge> bridge) { bridges_.push_back(std::move(bridge)); }

 private:
  std::vector<std::unique_ptr<Bridge>> bridges_;
};

// One started bridge per source (an empty list: one source "local" with the
// default endpoint), in order.
std::unique_ptr<Registry> Start(const ctx::Context& context, const Options& options, std::vector<Source> sources);
// Start when the pre-switch "unified-session-event-stream" (default off) reads
// on through `enabled`; null otherwise (and with no reader).
std::unique_ptr<Registry> StartIfEnabled(const ctx::Context& context, const Options& options,
                                         std::vector<Source> sources, const PreSwitchFunc& enabled);
// Stops every bridge of `registry` in parallel and waits for all; null is ignored.
void Stop(Registry* registry);
// The bridges of `registry`; empty for null.
std::vector<Bridge*> Bridges(const Registry* registry);

}  // namespace zolt::sidecar::gatewaystream
