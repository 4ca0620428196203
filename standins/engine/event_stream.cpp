#include "standins/engine/event_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "standins/engine/canned.h"

namespace zolt::standin::engine {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kKeepaliveMs = 15000;

struct Connection {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<StreamPiece> pieces;
  bool hold = false;
};

struct Recorded {
  std::string query;
  std::string after;
  std::string limit;
  bool authorization = false;
};

struct StreamState {
  std::vector<Connection> script;
  std::size_t next = 0;
  std::vector<Recorded> connections;
};

ordered_json DefaultHello() {
  return ordered_json{{"schemaVersion", 1},   {"streamId", "standin"},     {"generation", 1},
                      {"bootId", "standin"},  {"oldestSeq", 0},            {"newestSeq", 0},
                      {"retainedFromSeq", 0}, {"heartbeatMs", kKeepaliveMs}, {"capabilities", {"global_stream_v1"}}};
}

std::string Block(std::string_view event, std::string_view id, std::string_view data) {
  std::string out = fmt::format("event: {}\n", event);
  if (!id.empty()) out += fmt::format("id: {}\n", id);
  return out + fmt::format("data: {}\n\n", data);
}

Result<std::string> EventBlock(const json& spec) {
  if (!spec.is_object()) return Fail("an event is not an object");
  const std::string stream = spec.value("streamId", "standin");
  const std::uint64_t generation = spec.value("generation", std::uint64_t{1});
  const std::uint64_t seq = spec.value("seq", std::uint64_t{0});
  const std::string id = spec.value("eventId", fmt::format("{}:{}:{}", stream, generation, seq));
  ordered_json envelope{{"streamId", stream}, {"generation", generation}, {"seq", seq}, {"eventId", id},
                        {"type", "standin.canned"}, {"payload", ""}};
  std::string data = envelope.dump();
  if (spec.contains("line_bytes")) {
    // "data: " + envelope + "\n" must come to exactly line_bytes.
    const std::uint64_t want = spec.at("line_bytes").get<std::uint64_t>();
    const std::uint64_t bare = data.size() + 7;
    if (want < bare) return Fail(fmt::format("line_bytes below {}", bare));
    envelope["payload"] = std::string(want - bare, 'x');
    data = envelope.dump();
  }
  return Block("stream_event", id, data);
}

Result<Connection> ParseConnection(const json& entry) {
  if (!entry.is_object()) return Fail("a connection is not an object");
  Connection out;
  out.status = entry.value("status", 200);
  out.content_type = entry.value("content_type", std::string("text/event-stream"));
  const std::string end = entry.value("end", std::string("close"));
  if (end != "close" && end != "hold") return Fail("end is close or hold");
  out.hold = end == "hold";
  std::int64_t pause = 0;
  for (const json& step : entry.value("steps", json::array())) {
    if (!step.is_object() || step.size() != 1) return Fail("a step is an object with one key");
    const std::string key = step.begin().key();
    const json& value = step.begin().value();
    std::string bytes;
    if (key == "pause_ms") {
      pause += value.get<std::int64_t>();
      continue;
    }
    if (key == "hello") {
      ordered_json hello = DefaultHello();
      for (const auto& [name, field] : value.items()) hello[name] = field;
      bytes = Block("stream_hello", "", hello.dump());
    } else if (key == "event") {
      bytes = TRY(EventBlock(value));
    } else if (key == "gap") {
      bytes = Block("stream_gap", "", value.dump());
    } else if (key == "comment") {
      bytes = fmt::format(": {}\n", value.get<std::string>());
    } else if (key == "raw") {
      bytes = value.get<std::string>();
    } else {
      return Fail(fmt::format("unknown step {}", key));
    }
    out.pieces.push_back({.pause_ms = pause, .bytes = std::move(bytes)});
    pause = 0;
  }
  if (pause > 0) out.pieces.push_back({.pause_ms = pause, .bytes = ""});
  return out;
}

Reply Serve(StreamState& state, const Request& request) {
  state.connections.push_back({.query = request.query,
                               .after = QueryValue(request.query, "after").value_or(""),
                               .limit = QueryValue(request.query, "limit").value_or(""),
                               .authorization = request.Header("Authorization").has_value()});
  Connection connection;
  if (state.script.empty()) {
    connection.pieces.push_back({.bytes = Block("stream_hello", "", DefaultHello().dump())});
    connection.hold = true;
  } else {
    connection = state.script[std::min(state.next, state.script.size() - 1)];
    ++state.next;
  }
  if (connection.status != 200) {
    return Reply::Error(connection.status, "standin_scripted", "scripted event-stream refusal", false);
  }
  auto body = std::make_shared<StreamedBody>();
  body->pieces = std::move(connection.pieces);
  body->hold = connection.hold;
  body->keepalive_ms = state.script.empty() ? kKeepaliveMs : 0;
  Reply reply{.status = 200, .content_type = connection.content_type};
  reply.headers.emplace_back("Cache-Control", "no-cache");
  reply.stream = std::move(body);
  return reply;
}

}  // namespace

void RegisterEventStreamRoutes(RouteTable& table, bool test_switch) {
  auto state = std::make_shared<StreamState>();
  table.Add({.method = "GET",
             .pattern = "/api/agent/events",
             .handler = [state](const Request& request) { return Serve(*state, request); }});
  if (!test_switch) return;
  table.Add({.method = "PUT",
             .pattern = "/api/standin/events",
             .handler = [state](const Request& request) {
               std::vector<Connection> script;
               try {
                 const json body = json::parse(request.body);
                 for (const json& entry : body.at("connections")) {
                   auto connection = ParseConnection(entry);
                   if (!connection) return Reply::Error(400, "bad_events", connection.error().Text(), false);
                   script.push_back(std::move(*connection));
                 }
               } catch (const json::exception& e) {
                 return Reply::Error(400, "bad_events", e.what(), false);
               }
               const std::size_t count = script.size();
               state->script = std::move(script);
               state->next = 0;
               state->connections.clear();
               return Reply::Json(200, ordered_json{{"connections", count}}.dump());
             }});
  table.Add({.method = "GET",
             .pattern = "/api/standin/events",
             .handler = [state](const Request&) {
               ordered_json list = ordered_json::array();
               for (const Recorded& c : state->connections) {
                 list.push_back(
                     {{"query", c.query}, {"after", c.after}, {"limit", c.limit}, {"authorization", c.authorization}});
               }
               return Reply::Json(200, ordered_json{{"connections", list}}.dump());
             }});
}

}  // namespace zolt::standin::engine
