#include "backend/modules/sidecar/gatewaystream/gatewaystream.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/relay/relay_testing.h"

namespace zolt::sidecar::gatewaystream {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using relay::testing::ScopedAdapters;
using relay::testing::StandinEngine;

// The page: every frame the bridge emitted, and the announce handler it
// subscribed.
class PageSink {
 public:
  EmitFunc Emit() {
    return [this](std::string_view name, const Frame& frame) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(name, kFrameEvent);
      frames_.push_back(frame);
      cv_.notify_all();
    };
  }
  ListenFunc Listen() {
    return [this](std::string_view name, std::function<void()> handler) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(name, kAnnounceEvent);
      announce_ = std::move(handler);
      return [this] {
        std::lock_guard lock(mu_);
        announce_ = nullptr;
      };
    };
  }
  void Announce() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      handler = announce_;
    }
    ASSERT_TRUE(handler);
    handler();
  }
  std::vector<Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until `pred` holds for the frames so far.
  bool WaitFor(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(frames_); });
  }
  bool WaitForState(std::string_view state, std::size_t count = 1) {
    return WaitFor([&](const std::vector<Frame>& frames) { return CountState(frames, state) >= count; });
  }
  static std::size_t CountState(const std::vector<Frame>& frames, std::string_view state) {
    std::size_t n = 0;
    for (const Frame& f : frames) n += f.type == "state" && f.state == state ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::function<void()> announce_;
};

std::vector<Frame> OfType(const std::vector<Frame>& frames, std::string_view type) {
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

json Data(const Frame& frame) { return json::parse(frame.data); }

class GatewayStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_.Start(); }

  // Scripts the engine's next stream connections.
  void Script(const json& connections) {
    ASSERT_EQ(engine_.Call("PUT", "/api/standin/events", json{{"connections", connections}}.dump()), 200);
  }
  // The stream connections the engine recorded since the last script.
  json Connections() {
    auto request = gatewayauth::NewRequest(ctx::Context::Background(), engine_.BaseURL(), engine_.Token(), "GET",
                                           "/api/standin/events", std::nullopt);
    EXPECT_TRUE(request.has_value());
    if (!request) return json::array();
    auto response = gatewayauth::Send(gatewayauth::NoProxyClient(10s), std::move(*request), 1 << 20);
    EXPECT_TRUE(response.has_value());
    if (!response) return json::array();
    return json::parse(response->body).at("connections");
  }
  bool WaitForConnections(std::size_t count, std::chrono::seconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Connections().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A started bridge on the engine's endpoint as given, with short
  // back-off, publishing to `sink` (the fixture's by default).
  std::unique_ptr<Bridge> StartBridge(PageSink* sink = nullptr) {
    if (sink == nullptr) sink = &sink_;
    auto bridge = New(Options{.emit = sink->Emit(),
                              .listen = sink->Listen(),
                              .endpoint = [this] {
                                return Endpoint{.base_url = engine_.BaseURL(), .token = engine_.Token(), .usable = true};
                              },
                              .retry_min = 50ms,
                              .retry_max = 200ms});
    bridge->Start(ctx::Context::Background());
    return bridge;
  }

  static json Hello(std::uint64_t newest, std::int64_t heartbeat_ms = 15000) {
    return {{"hello", {{"streamId", "S"}, {"generation", 7}, {"newestSeq", newest}, {"heartbeatMs", heartbeat_ms}}}};
  }
  static json Event(std::uint64_t seq, std::string stream = "S", std::uint64_t generation = 7) {
    return {{"event", {{"streamId", stream}, {"generation", generation}, {"seq", seq}}}};
  }
  static json Held() { return {{"steps", json::array({Hello(0)})}, {"end", "hold"}}; }

  ScopedAdapters adapters_;
  StandinEngine engine_;
  PageSink sink_;
};

TEST_F(GatewayStreamTest, PreSwitchDecidesWhetherAnythingRuns) {
  Script(json::array({Held()}));
  Options options{.supervisor = &engine_.supervisor(), .emit = sink_.Emit()};
  const PreSwitchFunc off = [](std::string_view name, bool fallback) {
    EXPECT_EQ(name, "unified-session-event-stream");
    EXPECT_FALSE(fallback);
    return false;
  };
  EXPECT_EQ(StartIfEnabled(ctx::Context::Background(), options, {}, off), nullptr);
  EXPECT_EQ(StartIfEnabled(ctx::Context::Background(), options, {}, nullptr), nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Connections().empty());
  EXPECT_TRUE(sink_.Frames().empty());

  // On, with no sources: one bridge on the supervisor's proven endpoint.
  const PreSwitchFunc on = [](std::string_view, bool) { return true; };
  std::unique_ptr<Registry> registry = StartIfEnabled(ctx::Context::Background(), options, {}, on);
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(Bridges(registry.get()).size(), 1u);
  ASSERT_TRUE(sink_.WaitForState("ready"));
  const json connections = Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0]["authorization"].get<bool>());
  EXPECT_EQ(connections[0]["query"], "");
  const std::vector<Frame> hellos = OfType(sink_.Frames(), "hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].gateway_id, GatewayID(engine_.BaseURL()));
  Stop(registry.get());
  EXPECT_TRUE(Bridges(nullptr).empty());
}

TEST_F(GatewayStreamTest, ForwardsOnlyEventsAfterTheCursorAndResumesAfterIt) {
  Script(json::array({{{"steps", json::array({Hello(41), Event(41), Event(42)})}}, Held()}));
  auto bridge = StartBridge();
  ASSERT_TRUE(WaitForConnections(2));
  ASSERT_TRUE(sink_.WaitForState("ready", 2));
  const json connections = Connections();
  EXPECT_EQ(connections[0]["query"], "");
  EXPECT_EQ(connections[1]["query"], "after=S%3A7%3A42&limit=2000");

  const std::vector<Frame> events = OfType(sink_.Frames(), "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 42u);
  EXPECT_EQ(events[0].stream_id, "S");
  EXPECT_EQ(events[0].generation, 7u);
  EXPECT_EQ(events[0].event_id, "S:7:42");
  EXPECT_EQ(Data(events[0])["seq"], 42);
  ASSERT_TRUE(events[0].stats.has_value());
  EXPECT_EQ(events[0].stats->forwarded, 1u);
  EXPECT_EQ(events[0].stats->dropped, 1u);
  EXPECT_EQ(events[0].stats->received, 3u);
  EXPECT_EQ(events[0].stats->state, "ready");

  // The page asks again: the announced hello carries the newest applied seq.
  const std::size_t before = sink_.Frames().size();
  sink_.Announce();
  const std::vector<Frame> all = sink_.Frames();
  const std::vector<Frame> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].type, "hello");
  EXPECT_FALSE(after[0].stats.has_value());
  EXPECT_EQ(Data(after[0])["newestSeq"], 42);
  EXPECT_EQ(Data(after[0])["capabilities"], json::array({"global_stream_v1"}));
  EXPECT_EQ(after[1].state, "ready");
  bridge->Stop();
}

TEST_F(GatewayStreamTest, GapsMoveTheCursorAsTheirReasonSays) {
  struct Case {
    std::string name;
    json steps;
    std::string resume_query;  // Of the next connection.
    std::string gap_reason;    // Of the first gap frame.
    json gap_data;             // Members the gap frame's data must hold.
    std::vector<std::uint64_t> forwarded;
  };
  const std::vector<Case> cases = {
      {"hole after the cursor", json::array({Hello(42), Event(45)}), "after=S%3A7%3A42&limit=2000", "client_lagged",
       {{"lastAppliedSeq", 42}}, {}},
      {"retention eviction", json::array({Hello(10), {{"gap", {{"streamId", "S"}, {"generation", 7},
                                                              {"reason", "retention_evicted"},
                                                              {"oldestAvailableSeq", 100}}}}}),
       "after=S%3A7%3A99&limit=2000", "retention_evicted", {{"oldestAvailableSeq", 100}}, {}},
      {"cursor ahead clears the cursor", json::array({Hello(10), {{"gap", {{"reason", "cursor_ahead"}}}}}), "",
       "cursor_ahead", json::object(), {}},
      {"other stream", json::array({Hello(5), Event(9, "T", 1)}), "after=T%3A1%3A9&limit=2000", "stream_changed",
       {{"lastAppliedSeq", 5}}, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageSink sink;
    Script(json::array({{{"steps", c.steps}}, Held()}));
    auto bridge = StartBridge(&sink);
    ASSERT_TRUE(WaitForConnections(2));
    EXPECT_EQ(Connections()[1]["query"], c.resume_query);
    bridge->Stop();

    const std::vector<Frame> frames = sink.Frames();
    const std::vector<Frame> gaps = OfType(frames, "gap");
    ASSERT_FALSE(gaps.empty());
    const json data = Data(gaps[0]);
    EXPECT_EQ(data["reason"], c.gap_reason);
    for (const auto& [key, value] : c.gap_data.items()) EXPECT_EQ(data[key], value) << key;
    EXPECT_EQ(gaps[0].stream_id, c.gap_reason == "cursor_ahead" ? "" : "S");
    std::vector<std::uint64_t> forwarded;
    for (const Frame& f : OfType(frames, "event")) forwarded.push_back(f.seq);
    EXPECT_EQ(forwarded, c.forwarded);
    if (c.gap_reason == "stream_changed") {
      // The gap comes before the event of the new stream.
      const auto gap_at = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == "gap"; });
      const auto event_at = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == "event"; });
      EXPECT_LT(gap_at, event_at);
      EXPECT_EQ(event_at->stream_id, "T");
    }
  }
}

TEST_F(GatewayStreamTest, EventsAreReadByTheirIdentityOnly) {
  const auto raw = [](std::string_view data) {
    return json{{"raw", fmt::format("event: stream_event\ndata: {}\n\n", data)}};
  };
  Script(json::array({{{"steps", json::array({Hello(0), raw("[1]"), raw(R"({"seq":"2"})"),
                                              raw(R"({"streamId":"S","generation":7,"note":{"seq":"nested"}})"),
                                              raw(R"({"streamId":"S","generation":7,"seq":1,"eventId":"e1",)"
                                                  R"("payload":{"list":[1,2,{"a":null}]}})"),
                                              raw(R"({"streamId":"S","generation":7,"seq":2,"eventId":null} trailing)"),
                                              {{"gap", {{"reason", "client_lagged"}}}}})},
                        {"end", "hold"}}}));
  auto bridge = StartBridge();
  ASSERT_TRUE(sink_.WaitFor([](const std::vector<Frame>& frames) { return !OfType(frames, "gap").empty(); }));
  bridge->Stop();
  const std::vector<Frame> events = OfType(sink_.Frames(), "event");
  ASSERT_EQ(events.size(), 2u);
  // No sequence number: forwarded as it is, the cursor untouched.
  EXPECT_EQ(events[0].seq, 0u);
  EXPECT_EQ(events[0].event_id, "");
  EXPECT_EQ(Data(events[0])["note"]["seq"], "nested");
  EXPECT_EQ(events[1].seq, 1u);
  EXPECT_EQ(events[1].event_id, "e1");
  EXPECT_EQ(Data(events[1])["payload"]["list"][2], json({{"a", nullptr}}));
  // "[1]", a text seq and trailing bytes after the envelope are dropped.
  const Frame gap = OfType(sink_.Frames(), "gap").at(0);
  ASSERT_TRUE(gap.stats.has_value());
  EXPECT_EQ(gap.stats->dropped, 3u);
  EXPECT_EQ(gap.stats->forwarded, 2u);
  EXPECT_EQ(gap.stats->received, 7u);
}

TEST_F(GatewayStreamTest, LineBoundRefusesOneByteMoreThanFourMiB) {
  struct Case {
    std::uint64_t line_bytes;
    bool refused;
  };
  for (const Case c : {Case{kLineLimit + 1, true}, Case{kLineLimit, false}}) {
    SCOPED_TRACE(c.line_bytes);
    PageSink sink;
    json event = Event(1);
    event["event"]["line_bytes"] = c.line_bytes;
    Script(json::array({{{"steps", json::array({Hello(0), event})}}, Held()}));
    auto bridge = StartBridge(&sink);
    ASSERT_TRUE(WaitForConnections(2));
    ASSERT_TRUE(sink.WaitForState("ready", 2));
    bridge->Stop();
    const std::vector<Frame> frames = sink.Frames();
    const std::vector<Frame> gaps = OfType(frames, "gap");
    const std::vector<Frame> events = OfType(frames, "event");
    if (c.refused) {
      ASSERT_EQ(gaps.size(), 1u);
      EXPECT_EQ(Data(gaps[0]),
                (json{{"reason", "event_too_large"}, {"lastAppliedSeq", 0}, {"byteLimit", 4194304}, {"refusedSeq", 1}}));
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(Connections()[1]["query"], "after=S%3A7%3A0&limit=2000");
    } else {
      EXPECT_TRUE(gaps.empty());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].seq, 1u);
      EXPECT_EQ(events[0].data.size() + 7, c.line_bytes);
    }
  }
}

TEST_F(GatewayStreamTest, SilenceBeyondTwiceTheHeartbeatReconnects) {
  Script(json::array({{{"steps", json::array({Hello(0, 200)})}, {"end", "hold"}}}));
  const auto started = std::chrono::steady_clock::now();
  auto bridge = StartBridge();
  ASSERT_TRUE(WaitForConnections(2));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // 400 ms of silence after the hello, then the back-off; never before.
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 20s);
  bridge->Stop();
}

TEST_F(GatewayStreamTest, CommentLinesKeepTheConnectionAlive) {
  json steps = json::array({Hello(0, 200)});
  for (int i = 0; i < 8; ++i) {
    steps.push_back({{"pause_ms", 100}});
    steps.push_back({{"comment", "keepalive"}});
  }
  Script(json::array({{{"steps", steps}, {"end", "hold"}}}));
  const auto started = std::chrono::steady_clock::now();
  auto bridge = StartBridge();
  ASSERT_TRUE(WaitForConnections(2));
  // 800 ms of comments, then 400 ms of silence before the watchdog fires.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1150ms);
  bridge->Stop();
}

TEST_F(GatewayStreamTest, RefusedTokenGivesUpAfterOneFrame) {
  Script(json::array({{{"status", 403}}}));
  auto bridge = StartBridge();
  ASSERT_TRUE(sink_.WaitForState("unauthorized"));
  std::this_thread::sleep_for(500ms);  // Ten back-off periods.
  EXPECT_EQ(Connections().size(), 1u);
  EXPECT_EQ(PageSink::CountState(sink_.Frames(), "unauthorized"), 1u);
  EXPECT_EQ(PageSink::CountState(sink_.Frames(), "reconnecting"), 0u);
  bridge->Stop();
}

TEST_F(GatewayStreamTest, OtherProtocolsAreUnsupported) {
  struct Case {
    std::string name;
    json connection;
  };
  const std::vector<Case> cases = {
      {"404", {{"status", 404}}},
      {"501", {{"status", 501}}},
      {"another content type", {{"content_type", "application/json"}, {"steps", json::array({Hello(0)})}}},
      {"no global stream capability",
       {{"steps", json::array({{{"hello", {{"streamId", "S"}, {"capabilities", json::array({"v0"})}}}}})}}},
      {"blank stream id", {{"steps", json::array({{{"hello", {{"streamId", "  "}}}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageSink sink;
    Script(json::array({c.connection}));
    auto bridge = StartBridge(&sink);
    ASSERT_TRUE(sink.WaitForState("unsupported"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Connections().size(), 1u);
    bridge->Stop();
  }
}

TEST_F(GatewayStreamTest, StopEndsAStalledRead) {
  Script(json::array({Held()}));
  auto bridge = StartBridge();
  ASSERT_TRUE(sink_.WaitForState("ready"));
  const auto started = std::chrono::steady_clock::now();
  bridge->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Stopped, it may start again and connects afresh.
  bridge->Start(ctx::Context::Background());
  ASSERT_TRUE(WaitForConnections(2));
  bridge->Stop();
}

TEST_F(GatewayStreamTest, UnusableEndpointKeepsConnecting) {
  auto bridge = New(Options{.emit = sink_.Emit(), .endpoint = [] { return Endpoint{}; }, .retry_min = 20ms});
  bridge->Start(ctx::Context::Background());
  ASSERT_TRUE(sink_.WaitForState("connecting", 3));
  bridge->Stop();
  // Without a supervisor the default endpoint is never usable either.
  PageSink sink;
  auto fallback = New(Options{.emit = sink.Emit(), .retry_min = 20ms});
  fallback->Start(ctx::Context::Background());
  ASSERT_TRUE(sink.WaitForState("connecting", 2));
  fallback->Stop();
}

TEST(GatewayStreamFrames, EncodeLeavesOutEmptyMembersAndKeepsDataRaw) {
  EXPECT_EQ(EncodeFrame(Frame{.type = "state", .state = "ready"}), R"({"type":"state","state":"ready"})");
  EXPECT_EQ(EncodeFrame(Frame{.type = "event",
                              .gateway_id = "127.0.0.1:9700",
                              .stream_id = "S",
                              .generation = 7,
                              .seq = 42,
                              .event_id = "S:7:42",
                              .data = R"({"b": 1,  "a":2})",
                              .stats = Stats{.received = 3, .forwarded = 1}}),
            R"({"type":"event","gatewayId":"127.0.0.1:9700","streamId":"S","generation":7,"seq":42,)"
            R"("eventId":"S:7:42","data":{"b": 1,  "a":2},)"
            R"("stats":{"received":3,"forwarded":1,"gaps":0,"reconnects":0,"dropped":0}})");
  EXPECT_EQ(GatewayID(" http://127.0.0.1:9700/ "), "127.0.0.1:9700");
  EXPECT_EQ(GatewayID("engine-a//"), "engine-a");
  EXPECT_EQ(GatewayID("  "), "");
}

}  // namespace
}  // namespace zolt::sidecar::gatewaystream
