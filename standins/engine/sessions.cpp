#include "standins/engine/sessions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

using nlohmann::ordered_json;

// The value of `key` in a query text, as sent; none when absent.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::int64_t QueryNumber(const Request& request, std::string_view key) {
  const auto text = QueryValue(request.query, key);
  if (!text) return 0;
  std::int64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The request body's member `key`, or `fallback` when the body is not an
// object holding it.
ordered_json BodyMember(const Request& request, const char* key, ordered_json fallback) {
  const auto body = ordered_json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains(key)) return fallback;
  return body[key];
}

Reply Canned(ordered_json record) {
  record["standin"] = "canned";
  return Reply::Json(200, record.dump());
}

// A route whose answer depends on nothing the request carries.
void AddFixed(RouteTable& table, const char* method, const char* pattern, ordered_json record) {
  table.Add({.method = method, .pattern = pattern, .handler = [record = std::move(record)](const Request&) {
               return Canned(record);
             }});
}

void AddHandled(RouteTable& table, const char* method, const char* pattern, Handler handler) {
  table.Add({.method = method, .pattern = pattern, .handler = std::move(handler)});
}

const std::string& Id(const Request& request) { return request.params.at("id"); }

ordered_json Summary(std::string id) {
  return {{"id", std::move(id)}, {"prs", ordered_json::array()}};
}

// One event as the timeline routes answer it: its type and text, and the
// identifiers a timeline reader keys it by.
ordered_json EventJson(const Conversation& c, const ConversationEvent& event) {
  ordered_json out = {{"sessionId", c.id},
                      {"epoch", 1},
                      {"seq", event.seq},
                      {"eventId", fmt::format("{}-e{}", c.id, event.seq)},
                      {"kind", event.type},
                      {"role", event.type == "user_message" ? "user" : "assistant"},
                      {"type", event.type},
                      {"text", event.text}};
  if (event.canned) out["canned"] = true;
  return out;
}

// The command plane's error body, which nests the code and message.
Reply CommandError(int status, std::string_view code, std::string_view message) {
  const ordered_json body = {{"error", {{"code", code}, {"message", message}}}};
  return Reply::Json(status, body.dump());
}

// `key` of `body` when it is a string, else "".
std::string Text(const ordered_json& body, const char* key) {
  const auto at = body.find(key);
  return at != body.end() && at->is_string() ? at->get<std::string>() : std::string();
}

ordered_json StorageGroup() { return {{"count", 0}, {"bytes", 0}, {"buckets", ordered_json::array()}}; }

ordered_json ListedConversation(const Conversation& c) {
  ordered_json summary = {{"id", c.id}, {"surface", c.surface}, {"message_count", c.events.size()}};
  if (!c.name.empty()) summary["name"] = c.name;
  if (!c.events.empty()) {
    summary["first_message"] = c.events.front().text;
    summary["last_message"] = c.events.back().text;
  }
  summary["prs"] = ordered_json::array();
  return summary;
}

void RegisterSessionListRoutes(RouteTable& table, ConversationStore& store) {
  AddHandled(table, "GET", "/api/sessions", [&store](const Request& request) {
    const std::string etag = SessionsETag(store.revision());
    if (const auto match = request.Header("If-None-Match"); match && *match == etag) {
      Reply reply{.status = 304, .body = ""};
      reply.headers.emplace_back("ETag", etag);
      return reply;
    }
    ordered_json sessions = ordered_json::array();
    for (const Conversation& c : store.conversations()) sessions.push_back(ListedConversation(c));
    Reply reply = Canned({{"sessions", std::move(sessions)}, {"limit", QueryNumber(request, "limit")}});
    reply.headers.emplace_back("ETag", etag);
    return reply;
  });
  // The fixed sub-routes come before the {id} ones, which would take them.
  AddFixed(table, "GET", "/api/sessions/rows",
           {{"sections", ordered_json::array()}, {"available_groups", ordered_json::array()}, {"next_cursor", nullptr}});
  AddFixed(table, "POST", "/api/sessions/search",
           {{"results", ordered_json::array()}, {"has_more", false}, {"complete", true}, {"skipped_sessions", 0}});
  AddHandled(table, "PUT", "/api/sessions/pinned-order", [](const Request& request) {
    return Canned({{"ids", BodyMember(request, "ids", ordered_json::array())}});
  });
  AddHandled(table, "PUT", "/api/workspaces/pinned-order", [](const Request& request) {
    return Canned({{"refs", BodyMember(request, "refs", ordered_json::array())}});
  });
  AddFixed(table, "GET", "/api/session-storage", {{"active", StorageGroup()}, {"trash", StorageGroup()}});
  AddFixed(table, "GET", "/api/session-trash", {{"entries", ordered_json::array()}, {"total", 0}});
  AddFixed(table, "DELETE", "/api/session-trash", {{"deleted", 0}});
  AddFixed(table, "DELETE", "/api/session-trash/{id}", ordered_json::object());
  AddHandled(table, "POST", "/api/session-trash/{id}/restore",
             [](const Request& request) { return Canned({{"sessionId", Id(request)}}); });
  AddFixed(table, "GET", "/api/stale-sessions", {{"sessions", ordered_json::array()}, {"total", 0}});
  AddFixed(table, "DELETE", "/api/stale-sessions/{id}", ordered_json::object());
}

void RegisterSessionRecordRoutes(RouteTable& table, ConversationStore& store) {
  AddHandled(table, "GET", "/api/sessions/{id}", [&store](const Request& request) {
    ordered_json messages = ordered_json::array();
    if (const Conversation* c = store.Find(Id(request))) {
      for (const ConversationEvent& event : c->events) messages.push_back(EventJson(*c, event));
    }
    return Canned({{"session_id", Id(request)},
                   {"messages", std::move(messages)},
                   {"turns", ordered_json::array()},
                   {"unassociated", ordered_json::array()},
                   {"phases", ordered_json::array()}});
  });
  AddHandled(table, "PATCH", "/api/sessions/{id}",
             [](const Request& request) { return Canned({{"id", Id(request)}}); });
  AddFixed(table, "DELETE", "/api/sessions/{id}", ordered_json::object());
  AddHandled(table, "POST", "/api/sessions/{id}/duplicate",
             [](const Request& request) { return Canned(Summary(Id(request) + "-copy")); });
  AddFixed(table, "DELETE", "/api/sessions/{id}/messages/{entry}", ordered_json::object());
  AddFixed(table, "POST", "/api/sessions/{id}/messages/{entry}/solidify", {{"gene_id", ""}});
  AddFixed(table, "POST", "/api/sessions/{id}/read", ordered_json::object());
  AddHandled(table, "POST", "/api/sessions/{id}/surface", [](const Request& request) {
    ordered_json summary = Summary(Id(request));
    summary["surface"] = BodyMember(request, "surface", "");
    return Canned(std::move(summary));
  });
}

void RegisterTimelineRoutes(RouteTable& table, ConversationStore& store) {
  // A conversation the store does not hold reads as one without events.
  const auto page = [&store](const Request& request, std::int64_t after) {
    ordered_json events = ordered_json::array();
    if (const Conversation* c = store.Find(Id(request))) {
      for (const ConversationEvent& event : c->events) {
        if (event.seq > after) events.push_back(EventJson(*c, event));
      }
    }
    return Canned({{"sessionId", Id(request)}, {"events", std::move(events)}, {"hasMore", false}});
  };
  const auto whole = [page](const Request& request) { return page(request, 0); };
  AddHandled(table, "GET", "/api/agent/sessions/{id}/snapshot", whole);
  AddHandled(table, "GET", "/api/agent/sessions/{id}/events",
             [page](const Request& request) { return page(request, QueryNumber(request, "after")); });
  AddHandled(table, "GET", "/api/agent/sessions/{id}/history", whole);
  AddHandled(table, "POST", "/api/agent/sessions/{id}/open", [](const Request& request) {
    return Canned({{"openId", "standin-open-" + Id(request)},
                   {"mode", QueryValue(request.query, "mode").value_or("")},
                   {"runtimeReady", true},
                   {"historyAvailable", true}});
  });
}

void RegisterCommandRoutes(RouteTable& table, ConversationStore& store) {
  AddHandled(table, "POST", "/api/agent/sessions", [&store](const Request& request) {
    const auto body = ordered_json::parse(request.body, nullptr, false);
    if (!body.is_object()) return CommandError(400, "invalid_request", "the creation body must be a JSON object");
    const ConversationStore::Created made = store.Create(Text(body, "creation_request_id"), Text(body, "surface"));
    const Conversation& c = *made.conversation;
    const ordered_json answer = {
        {"session_id", c.id},
        {"creation_request_id", c.creation_request_id},
        {"request_id", Text(body, "request_id")},
        {"surface", c.surface},
        {"created", made.created},
        {"session_cursor", {{"epoch", 1}, {"seq", c.events.size()}}},
        {"capabilities", ordered_json::object()},
        {"initial", ordered_json::object()},
        {"schema_version", 1},
        {"warnings", ordered_json::array()}};
    return Reply::Json(made.created ? 201 : 200, answer.dump());
  });
  AddHandled(table, "POST", "/api/agent/sessions/{id}/commands", [&store](const Request& request) {
    Conversation* c = store.Find(Id(request));
    if (c == nullptr) return CommandError(404, "session_not_found", fmt::format("no session {}", Id(request)));
    const auto body = ordered_json::parse(request.body, nullptr, false);
    const std::string command_id = body.is_object() ? Text(body, "command_id") : std::string();
    if (command_id.empty()) return CommandError(400, "invalid_command", "the command needs a command_id");
    const auto frame = body.find("frame");
    if (frame == body.end() || !frame->is_object() || Text(*frame, "type").empty()) {
      return CommandError(400, "invalid_command", "the command needs a frame object with a type");
    }
    // A command sent again is answered from its receipt, not carried out twice.
    const auto kept = c->receipts.find(command_id);
    const bool replayed = kept != c->receipts.end();
    const CommandReceipt* receipt = replayed ? &kept->second : nullptr;
    if (!replayed) {
      const auto text = frame->find("text");
      const bool turn = text != frame->end() && text->is_string();
      if (turn) store.AppendTurn(*c, text->get<std::string>());
      receipt = &store.RecordCommand(*c, {.command_id = command_id,
                                          .request_id = Text(body, "request_id"),
                                          .state = turn ? "succeeded" : "accepted"});
    }
    const ordered_json answer = {{"schema_version", 1},
                                 {"command_id", receipt->command_id},
                                 {"request_id", receipt->request_id},
                                 {"session_id", c->id},
                                 {"state", receipt->state},
                                 {"replayed", replayed},
                                 {"warnings", ordered_json::array()}};
    return Reply::Json(200, answer.dump());
  });
}

void RegisterImportAndPlanRoutes(RouteTable& table) {
  AddFixed(table, "GET", "/api/session-import/candidates",
           {{"sources", ordered_json::array()},
            {"candidates", ordered_json::array()},
            {"truncated", false},
            {"supported_sources", ordered_json::array()}});
  AddFixed(table, "POST", "/api/session-import", {{"results", ordered_json::array()}});
  AddFixed(table, "POST", "/api/session-import/reconcile", {{"results", ordered_json::array()}});
  AddFixed(table, "GET", "/api/plans", {{"plans", ordered_json::array()}});
  const auto plan = [](const Request& request) { return Canned({{"id", Id(request)}}); };
  AddHandled(table, "GET", "/api/plans/{id}", plan);
  AddHandled(table, "PUT", "/api/plans/{id}", plan);
  AddFixed(table, "DELETE", "/api/plans/{id}", ordered_json::object());
}

}  // namespace

std::string SessionsETag(std::uint64_t revision) { return fmt::format("\"standin-sessions-{}\"", revision); }

void RegisterSessionRoutes(RouteTable& table, ConversationStore& store) {
  RegisterSessionListRoutes(table, store);
  RegisterSessionRecordRoutes(table, store);
  RegisterTimelineRoutes(table, store);
  RegisterCommandRoutes(table, store);
  RegisterImportAndPlanRoutes(table);
}

}  // namespace zolt::standin::engine
