#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/modules/sidecar/gatewaystream/gatewaystream.h"
#include "backend/modules/sidecar/gatewaystream/identity.h"
#include "backend/modules/sidecar/gatewaystream/sse.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/service/port.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::gatewaystream {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCapability = "global_stream_v1";
constexpr std::string_view kLimit = "2000";
constexpr auto kStopWait = 5s;
constexpr auto kDefaultIdle = 30s;

// Results of one connection.
enum ConnectResult { kEndedAfterHello = 0, kTransient = 1, kUnsupported = 2, kUnauthorized = 3, kStopping = 4 };

const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("gateway_stream");
  return logger;
}

struct Cursor {
  std::string stream_id;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  bool valid = false;
};

struct Hello {
  std::int64_t schema_version = 0;
  std::string stream_id;
  std::uint64_t generation = 0;
  std::string boot_id;
  std::uint64_t oldest_seq = 0;
  std::uint64_t newest_seq = 0;
  std::uint64_t retained_from_seq = 0;
  std::int64_t heartbeat_ms = 0;
  std::vector<std::string> capabilities;
};

std::string HelloJSON(const Hello& hello) {
  return ordered_json{{"schemaVersion", hello.schema_version}, {"streamId", hello.stream_id},
                      {"generation", hello.generation},        {"bootId", hello.boot_id},
                      {"oldestSeq", hello.oldest_seq},         {"newestSeq", hello.newest_seq},
                      {"retainedFromSeq", hello.retained_from_seq}, {"heartbeatMs", hello.heartbeat_ms},
                      {"capabilities", hello.capabilities}}
      .dump();
}

// Reads `key` of `object` into `out` when present and not null; a value of
// another type fails the parse.
template <typename T>
void Field(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it != object.end() && !it->is_null()) out = it->get<T>();
}

std::optional<Hello> ParseHello(std::string_view data) {
  try {
    const json object = json::parse(data);
    if (!object.is_object()) return std::nullopt;
    Hello hello;
    Field(object, "schemaVersion", hello.schema_version);
    Field(object, "streamId", hello.stream_id);
    Field(object, "generation", hello.generation);
    Field(object, "bootId", hello.boot_id);
    Field(object, "oldestSeq", hello.oldest_seq);
    Field(object, "newestSeq", hello.newest_seq);
    Field(object, "retainedFromSeq", hello.retained_from_seq);
    Field(object, "heartbeatMs", hello.heartbeat_ms);
    Field(object, "capabilities", hello.capabilities);
    return hello;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

struct Gap {
  std::string stream_id;
  std::uint64_t generation = 0;
  std::string reason;
  std::optional<std::uint64_t> oldest_available_seq;
};

std::optional<Gap> ParseGap(std::string_view data) {
  try {
    const json object = json::parse(data);
    if (!object.is_object()) return std::nullopt;
    Gap gap;
    Field(object, "streamId", gap.stream_id);
    Field(object, "generation", gap.generation);
    Field(object, "reason", gap.reason);
    std::uint64_t oldest = 0;
    if (const auto it = object.find("oldestAvailableSeq"); it != object.end() && !it->is_null()) {
      oldest = it->get<std::uint64_t>();
      gap.oldest_available_seq = oldest;
    }
    return gap;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool IsValidJSON(std::string_view text) { return json::accept(text); }

// Form encoding of one query value: unreserved characters stay, a space
// becomes "+", everything else "%XX".
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Route(const Cursor& cursor) {
  if (!cursor.valid) return "/api/agent/events";
  return fmt::format("/api/agent/events?after={}&limit={}",
                     QueryEscape(fmt::format("{}:{}:{}", cursor.stream_id, cursor.generation, cursor.seq)), kLimit);
}

// The refusal key and sequence number of an oversized event's id.
std::pair<std::string, std::uint64_t> EventRefusal(std::string_view id) {
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front())) != 0) id.remove_prefix(1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())) != 0) id.remove_suffix(1);
  if (id.empty()) return {"no-id", 0};
  const auto colon = id.rfind(':');
  std::uint64_t seq = 0;
  if (colon != std::string_view::npos) {
    const std::string_view tail = id.substr(colon + 1);
    std::uint64_t value = 0;
    bool ok = !tail.empty();
    for (const char c : tail) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) seq = value;
  }
  return {std::string(id), seq};
}

// Cancels its connection when no line arrived for the timeout. One timer is
// pending at a time; a touch only moves the deadline, and the timer, when it
// fires early, waits again for the rest.
class IdleWatchdog : public std::enable_shared_from_this<IdleWatchdog> {
 public:
  IdleWatchdog(ctx::Canceler cancel, std::chrono::nanoseconds timeout) : cancel_(std::move(cancel)), timeout_(timeout) {}

  void Arm() {
    std::lock_guard lock(mu_);
    deadline_ = SteadyClock::now() + timeout_;
    ArmLocked(timeout_);
  }
  void Touch() {
    std::lock_guard lock(mu_);
    if (!closed_) deadline_ = SteadyClock::now() + timeout_;
  }
  void Set(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    timeout_ = timeout;
    deadline_ = SteadyClock::now() + timeout_;
    if (stop_timer_) stop_timer_();
    ArmLocked(timeout_);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (stop_timer_) stop_timer_();
    stop_timer_ = nullptr;
  }

 private:
  // mu_ held.
  void ArmLocked(std::chrono::nanoseconds delay) {
    stop_timer_ = ctx::AfterDelay(delay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
  }
  void Fire() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto now = SteadyClock::now();
    if (now < deadline_) {
      ArmLocked(deadline_ - now);
      return;
    }
    closed_ = true;
    Log().Warn("stream heartbeat missed", {{"disposition", "reconnect"}});
    cancel_();
  }

  std::mutex mu_;
  ctx::Canceler cancel_;
  std::chrono::nanoseconds timeout_;
  SteadyClock::time_point deadline_{};
  bool closed_ = false;
  std::function<void()> stop_timer_;
};

Endpoint DefaultEndpoint(sidecar::Supervisor* supervisor) {
  if (supervisor == nullptr) return {};
  const auto& adapters = service::RegisteredSupervisorAdapters();
  if (!adapters.port) return {};
  const std::shared_ptr<service::Supervisor> port = adapters.port(supervisor);
  if (!port) return {};
  const std::string kind = port->Status().kind;
  if (kind != service::kKindRunning && kind != service::kKindRunningAdopted) return {};
  relay::VerifiedBase verified = relay::VerifiedEndpoint(supervisor);
  return {.base_url = std::move(verified.base_url), .token = std::move(verified.token), .usable = verified.ok};
}

// The end of a bridge's task.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Close() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return done; });
  }
};

void AppendStats(std::string& out, const Stats& stats) {
  ordered_json object;
  if (!stats.state.empty()) object["state"] = stats.state;
  object["received"] = stats.received;
  object["forwarded"] = stats.forwarded;
  object["gaps"] = stats.gaps;
  object["reconnects"] = stats.reconnects;
  object["dropped"] = stats.dropped;
  out += object.dump();
}

}  // namespace

std::string EncodeFrame(const Frame& frame) {
  std::string out = "{\"type\":" + json(frame.type).dump();
  const auto text = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out += fmt::format(",\"{}\":{}", key, json(value).dump());
  };
  const auto number = [&out](std::string_view key, std::uint64_t value) {
    if (value != 0) out += fmt::format(",\"{}\":{}", key, value);
  };
  text("state", frame.state);
  text("gatewayId", frame.gateway_id);
  text("streamId", frame.stream_id);
  number("generation", frame.generation);
  number("seq", frame.seq);
  text("eventId", frame.event_id);
  if (!frame.data.empty()) out += ",\"data\":" + frame.data;
  if (frame.stats) {
    out += ",\"stats\":";
    AppendStats(out, *frame.stats);
  }
  out += '}';
  return out;
}

std::string GatewayID(std::string_view url) { return gatewayauth::EndpointID(url); }

struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  Options opts;

  std::mutex mu;  // Guards cancel, done and unlisten.
  std::optional<ctx::Canceler> cancel;
  std::shared_ptr<Done> done;
  std::function<void()> unlisten;

  std::mutex hello_mu;  // Guards announced.
  std::optional<Hello> announced;

  std::mutex gateway_mu;  // Guards gateway_id.
  std::string gateway_id;

  // Touched only by the bridge's task.
  Cursor cursor;
  std::string refused;
  Stats stats;

  std::atomic<bool> announce_pending{false};
  std::atomic<std::uint64_t> announce_epoch{0};
  std::atomic<std::uint64_t> refusal_epoch{0};

  void Publish(Frame frame, bool with_stats) {
    if (!opts.emit) return;
    if (frame.gateway_id.empty()) {
      std::lock_guard lock(gateway_mu);
      frame.gateway_id = gateway_id;
    }
    if (with_stats) frame.stats = stats;
    opts.emit(kFrameEvent, frame);
  }

  // A state frame from the stream task.
  void PublishState(std::string_view state) {
    stats.state = std::string(state);
    Publish(Frame{.type = "state", .state = std::string(state)}, true);
  }

  Frame HelloFrame(const Hello& hello) const {
    return Frame{.type = "hello", .stream_id = hello.stream_id, .generation = hello.generation, .data = HelloJSON(hello)};
  }

  void Announce() {
    announce_epoch.store(refusal_epoch.load());
    announce_pending.store(true);
    std::optional<Frame> hello;
    {
      std::lock_guard lock(hello_mu);
      if (announced) hello = HelloFrame(*announced);
    }
    Publish(hello ? std::move(*hello) : Frame{.type = "state", .state = "connecting"}, false);
    Publish(Frame{.type = "state", .state = "ready"}, false);
  }

  void EmitGap(std::string_view reason, std::uint64_t last_applied) {
    ++stats.gaps;
    Publish(Frame{.type = "gap",
                  .stream_id = cursor.stream_id,
                  .generation = cursor.generation,
                  .data = json{{"lastAppliedSeq", last_applied}, {"reason", reason}}.dump()},
            true);
  }

  void Loop(const ctx::Context& context) {
    const std::chrono::nanoseconds retry_min = opts.retry_min;
    const std::chrono::nanoseconds retry_max = opts.retry_max;
    std::chrono::nanoseconds delay = retry_min;
    while (!context.Done()) {
      bool expected = true;
      if (announce_pending.compare_exchange_strong(expected, false) &&
          refusal_epoch.load() == announce_epoch.load()) {
        refused.clear();
      }
      const Endpoint endpoint = opts.endpoint();
      if (!endpoint.usable) {
        PublishState("connecting");
      } else {
        {
          std::lock_guard lock(gateway_mu);
          gateway_id = GatewayID(endpoint.base_url);
        }
        const int result = Connect(context, endpoint.base_url, endpoint.token);
        if (result == kUnsupported || result == kUnauthorized || result == kStopping) return;
        if (result == kEndedAfterHello) delay = retry_min;
        ++stats.reconnects;
        PublishState("reconnecting");
      }
      if (context.WaitFor(delay)) return;
      delay = std::min(delay * 2, retry_max);
    }
  }

  int Connect(const ctx::Context& task, const std::string& base_url, const std::string& token) {
    const ctx::Cancelable connection = ctx::WithCancel(task);
    struct CancelOnReturn {
      ctx::Canceler cancel;
      ~CancelOnReturn() { cancel(); }
    } cancel_on_return{connection.cancel};

    auto request = gatewayauth::NewRequest(connection.context, base_url, token, "GET", Route(cursor), std::nullopt);
    if (!request) {
      Log().Warn("build stream request failed", {{"err", request.error()}});
      return kTransient;
    }
    request->header.Set("Accept", "text/event-stream");
    request->header.Set("Cache-Control", "no-cache");
    auto response = opts.client->Do(std::move(*request));
    if (!response) {
      if (task.Done()) return kStopping;
      Log().Warn("stream dial failed", {{"err", response.error()}});
      return kTransient;
    }
    const int status = response->status;
    if (status == 401 || status == 403) {
      PublishState("unauthorized");
      return kUnauthorized;
    }
    if (status == 404 || status == 405 || status == 501) {
      PublishState("unsupported");
      return kUnsupported;
    }
    if (status < 200 || status > 299) {
      Log().Warn("stream refused", {{"status", status}});
      return kTransient;
    }
    std::string type = response->header.Get("Content-Type");
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!type.starts_with("text/event-stream")) {
      PublishState("unsupported");
      return kUnsupported;
    }
    netproxy::Body& body = *response->body;
    LineReader reader([&body](std::span<char> out) { return body.Read(out); });
    const auto watchdog = std::make_shared<IdleWatchdog>(connection.cancel, kDefaultIdle);
    watchdog->Arm();
    struct StopOnReturn {
      std::shared_ptr<IdleWatchdog> watchdog;
      ~StopOnReturn() { watchdog->Stop(); }
    } stop_on_return{watchdog};

    bool hello_accepted = false;
    for (;;) {
      auto block = ReadSSE(reader, kLineLimit, [&watchdog] { watchdog->Touch(); });
      if (!block) {
        if (task.Done()) return kStopping;
        if (hello_accepted) return kEndedAfterHello;
        const Error& err = block.error();
        if (!errors::Is(err, ErrEOF) && err.Text() != "unexpected EOF") {
          Log().Warn("stream read failed", {{"err", err}});
        }
        return kTransient;
      }
      watchdog->Touch();
      ++stats.received;
      if (block->oversized) {
        HandleOversized(block->event, block->id);
        return kTransient;
      }
      if (block->event == "stream_gap") {
        HandleGap(block->data);
      } else if (block->event == "stream_event") {
        if (!HandleEvent(block->data)) return kTransient;
      } else if (block->event == "stream_hello") {
        const int result = HandleHello(block->data, *watchdog);
        if (result != 0) return result;
        hello_accepted = true;
      }
    }
  }

  int HandleHello(const std::string& data, IdleWatchdog& watchdog) {
    std::optional<Hello> hello = ParseHello(data);
    const auto blank = [](std::string_view text) {
      return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    };
    if (!hello || blank(hello->stream_id) ||
        std::find(hello->capabilities.begin(), hello->capabilities.end(), kCapability) == hello->capabilities.end()) {
      PublishState("unsupported");
      return kUnsupported;
    }
    if (hello->heartbeat_ms > 0) watchdog.Set(std::chrono::milliseconds(hello->heartbeat_ms) * 2);
    if (cursor.valid && (cursor.stream_id != hello->stream_id || cursor.generation != hello->generation)) {
      EmitGap("stream_changed", cursor.seq);
      cursor = {.stream_id = hello->stream_id, .generation = hello->generation, .seq = hello->newest_seq, .valid = true};
    } else if (!cursor.valid) {
      cursor = {.stream_id = hello->stream_id, .generation = hello->generation, .seq = hello->newest_seq, .valid = true};
    }
    hello->newest_seq = std::max(hello->newest_seq, cursor.seq);
    Frame frame = HelloFrame(*hello);
    {
      std::lock_guard lock(hello_mu);
      announced = std::move(*hello);
    }
    Publish(std::move(frame), true);
    PublishState("ready");
    return 0;
  }

  // False ends the connection.
  bool HandleEvent(const std::string& data) {
    std::optional<Identity> identity = ReadIdentity(data);
    if (!identity) {
      ++stats.dropped;
      Log().Warn("stream event is unparseable", {{"disposition", "dropped"}});
      return true;
    }
    if (identity->seq == 0) {
      Publish(Frame{.type = "event", .stream_id = identity->stream_id, .generation = identity->generation, .data = data},
              true);
      ++stats.forwarded;
      return true;
    }
    if (cursor.valid && (cursor.stream_id != identity->stream_id || cursor.generation != identity->generation)) {
      EmitGap("stream_changed", cursor.seq);
      cursor = {.stream_id = identity->stream_id,
                .generation = identity->generation,
                .seq = identity->seq - 1,
                .valid = true};
    }
    if (cursor.valid) {
      if (identity->seq <= cursor.seq) {
        ++stats.dropped;
        return true;
      }
      if (identity->seq > cursor.seq + 1) {
        EmitGap("client_lagged", cursor.seq);
        return false;
      }
    }
    cursor = {.stream_id = identity->stream_id, .generation = identity->generation, .seq = identity->seq, .valid = true};
    refused.clear();
    ++stats.forwarded;
    {
      std::lock_guard lock(hello_mu);
      if (announced && announced->newest_seq < identity->seq) announced->newest_seq = identity->seq;
    }
    Publish(Frame{.type = "event",
                  .stream_id = identity->stream_id,
                  .generation = identity->generation,
                  .seq = identity->seq,
                  .event_id = identity->event_id,
                  .data = data},
            true);
    return true;
  }

  void HandleGap(const std::string& data) {
    std::optional<Gap> parsed = ParseGap(data);
    if (!parsed) Log().Warn("stream gap is unparseable", {{"disposition", "forwarded"}});
    const Gap gap = parsed.value_or(Gap{});
    ++stats.gaps;
    // A block that is not JSON still reaches the page, as a JSON text.
    Publish(Frame{.type = "gap",
                  .stream_id = gap.stream_id,
                  .generation = gap.generation,
                  .data = IsValidJSON(data) ? data : json(data).dump()},
            true);
    if (gap.reason == "cursor_ahead" || gap.reason == "stream_changed" || gap.reason == "generation_changed") {
      cursor = Cursor{};
    } else if (gap.reason == "retention_evicted" && gap.oldest_available_seq.value_or(0) > 0) {
      const std::uint64_t oldest = *gap.oldest_available_seq;
      if (cursor.valid) {
        cursor.seq = oldest - 1;
      } else if (!gap.stream_id.empty()) {
        cursor = {.stream_id = gap.stream_id, .generation = gap.generation, .seq = oldest - 1, .valid = true};
      }
      refused.clear();
    }
    PublishState("reconnecting");
  }

  void HandleOversized(const std::string& event, const std::string& id) {
    ++stats.dropped;
    auto [key, seq] = EventRefusal(id);
    if (key == "no-id") key = fmt::format("no-id#{}", stats.dropped);
    if (key == refused) return;
    refused = key;
    refusal_epoch.fetch_add(1);
    ++stats.gaps;
    json data{{"reason", "event_too_large"}, {"lastAppliedSeq", cursor.seq}, {"byteLimit", kLineLimit}};
    if (seq > 0) data["refusedSeq"] = seq;
    Publish(Frame{.type = "gap", .stream_id = cursor.stream_id, .generation = cursor.generation, .data = data.dump()},
            true);
    Log().Warn("stream event exceeds the client line bound", {{"disposition", "gap+resync"}, {"event", event}});
  }
};

Bridge::Bridge(Options options) : state_(std::make_shared<State>()) {
  if (options.retry_min <= std::chrono::nanoseconds::zero()) options.retry_min = 1s;
  if (options.retry_max < options.retry_min) options.retry_max = 30s;
  if (!options.endpoint) {
    options.endpoint = [supervisor = options.supervisor] { return DefaultEndpoint(supervisor); };
  }
  if (!options.client) options.client = gatewayauth::LoopbackOnlyClient(std::chrono::nanoseconds::zero());
  state_->opts = std::move(options);
}

Bridge::~Bridge() { Stop(); }

void Bridge::Start(const ctx::Context& context) {
  ctx::Context task_context = context;
  std::shared_ptr<Done> done;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancel) return;
    ctx::Cancelable cancelable = ctx::WithCancel(context);
    task_context = cancelable.context;
    state_->cancel = cancelable.cancel;
    done = std::make_shared<Done>();
    state_->done = done;
    if (state_->opts.listen) {
      state_->unlisten = state_->opts.listen(kAnnounceEvent, [weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) state->Announce();
      });
    }
  }
  safego::Go("gateway-stream", [state = state_, task_context, done] {
    struct CloseOnReturn {
      std::shared_ptr<Done> done;
      ~CloseOnReturn() { done->Close(); }
    } close_on_return{done};
    state->Loop(task_context);
  });
}

void Bridge::Stop() {
  std::optional<ctx::Canceler> cancel;
  std::shared_ptr<Done> done;
  std::function<void()> unlisten;
  {
    std::lock_guard lock(state_->mu);
    cancel = std::exchange(state_->cancel, std::nullopt);
    done = std::exchange(state_->done, nullptr);
    unlisten = std::exchange(state_->unlisten, nullptr);
  }
  if (unlisten) unlisten();
  if (!cancel) return;
  (*cancel)();
  if (!done->WaitFor(kStopWait)) {
    Log().Warn("gateway stream did not stop within 5s", {{"disposition", "abandoned reader"}});
  }
}

std::unique_ptr<Bridge> New(Options options) { return std::make_unique<Bridge>(std::move(options)); }

}  // namespace zolt::sidecar::gatewaystream
