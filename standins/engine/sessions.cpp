#include "standins/engine/sessions.h"

#include <algorithm>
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A form-encoded query value as the sender meant it: "+" is a space, %XX a
// byte; a broken escape stays as it came.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The decoded value of `key`; none when absent.
std::optional<std::string> QueryText(const Request& request, std::string_view key) {
  const auto raw = QueryValue(request.query, key);
  if (!raw) return std::nullopt;
  return FormDecode(*raw);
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
// identifiers a timeline reader keys it by. The text is in the event's body
// too, the member a timeline record carries its content in.
ordered_json EventJson(const Conversation& c, const ConversationEvent& event) {
  ordered_json out = {{"sessionId", c.id},
                      {"epoch", 1},
                      {"seq", event.seq},
                      {"eventId", fmt::format("{}-e{}", c.id, event.seq)},
                      {"kind", event.type},
                      {"role", event.type == "user_message" ? "user" : "assistant"},
                      {"type", event.type},
                      {"text", event.text},
                      {"body", {{"type", event.type}, {"text", event.text}}}};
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

ordered_json StorageGroup(std::int64_t count) {
  return {{"count", count}, {"bytes", 0}, {"buckets", ordered_json::array()}};
}

// Conversations the page's lists show: neither in the trash nor erased.
bool Listed(const Conversation& c) { return !c.erased && c.trash_id.empty(); }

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

// A list of texts the body holds under `key`; empty when it holds none.
std::vector<std::string> BodyTexts(const Request& request, const char* key) {
  std::vector<std::string> out;
  const ordered_json list = BodyMember(request, key, ordered_json::array());
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The surface a conversation made without one counts as.
std::string_view SurfaceOf(const Conversation& c) { return c.surface.empty() ? "chat" : c.surface; }

ordered_json Row(const Conversation& c) {
  ordered_json row = {{"id", c.id},
                      {"title", c.name},
                      {"message_count", c.events.size()},
                      {"unread", c.unread},
                      {"surface", std::string(SurfaceOf(c))}};
  if (c.icon) row["icon"] = *c.icon;
  return row;
}

// The rows of one surface, pinned ones first in the page's pinned order,
// then the rest newest first; archived ones only when asked for.
ordered_json RowsPage(ConversationStore& store, const Request& request) {
  const std::string surface = QueryText(request, "surface").value_or("chat");
  const bool archived = QueryText(request, "archived") == std::optional<std::string>("true");
  const std::int64_t limit = QueryNumber(request, "limit");
  const auto shown = [&](const Conversation* c) {
    return c != nullptr && Listed(*c) && SurfaceOf(*c) == surface && c->archived == archived;
  };
  std::vector<const Conversation*> pinned;
  std::vector<const Conversation*> recent;
  const auto pin = [&](const Conversation* c) {
    if (std::find(pinned.begin(), pinned.end(), c) == pinned.end()) pinned.push_back(c);
  };
  for (const std::string& id : store.pinned_order) {
    if (const Conversation* c = store.Find(id); shown(c) && c->pinned) pin(c);
  }
  const auto& all = store.conversations();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!shown(&*it)) continue;
    if (it->pinned) {
      pin(&*it);
    } else {
      recent.push_back(&*it);
    }
  }
  std::int64_t left = limit > 0 ? limit : INT64_MAX;
  ordered_json sections = ordered_json::array();
  bool more = false;
  for (auto [kind, rows] : {std::pair{"pinned", &pinned}, std::pair{"recent", &recent}}) {
    ordered_json section = {{"kind", kind}, {"rows", ordered_json::array()}};
    if (std::string_view(kind) == "pinned") section["pinned"] = true;
    for (const Conversation* c : *rows) {
      if (left == 0) {
        more = true;
        break;
      }
      section["rows"].push_back(Row(*c));
      --left;
    }
    if (!section["rows"].empty()) sections.push_back(std::move(section));
  }
  return {{"sections", std::move(sections)},
          {"available_groups", ordered_json::array()},
          {"next_cursor", more ? ordered_json("standin-more") : ordered_json(nullptr)}};
}

// Conversations whose name or one of whose events holds the query.
ordered_json SearchPage(ConversationStore& store, const Request& request) {
  const std::string query = BodyMember(request, "query", "").is_string()
                                ? BodyMember(request, "query", "").get<std::string>()
                                : std::string();
  const ordered_json limit_member = BodyMember(request, "limit", 0);
  const std::int64_t limit = limit_member.is_number_integer() ? limit_member.get<std::int64_t>() : 0;
  const std::vector<std::string> within = BodyTexts(request, "include_session_ids");
  ordered_json results = ordered_json::array();
  bool more = false;
  for (const Conversation& c : store.conversations()) {
    if (query.empty() || !Listed(c)) continue;
    if (!within.empty() && std::find(within.begin(), within.end(), c.id) == within.end()) continue;
    ordered_json hit;
    if (c.name.find(query) != std::string::npos) {
      hit = {{"session", ListedConversation(c)}, {"match_kind", "title"}};
    } else {
      for (const ConversationEvent& event : c.events) {
        if (event.text.find(query) == std::string::npos) continue;
        hit = {{"session", ListedConversation(c)},
               {"match_kind", "message"},
               {"snippet", event.text},
               {"role", event.type == "user_message" ? "user" : "assistant"},
               {"message_id", fmt::format("{}-e{}", c.id, event.seq)}};
        break;
      }
    }
    if (hit.is_null()) continue;
    if (limit > 0 && std::cmp_greater_equal(results.size(), limit)) {
      more = true;
      break;
    }
    results.push_back(std::move(hit));
  }
  return {{"results", std::move(results)}, {"has_more", more}, {"complete", true}, {"skipped_sessions", 0}};
}

void RegisterSessionListRoutes(RouteTable& table, ConversationStore& store) {
  AddHandled(table, "GET", "/api/sessions", [&store](const Request& request) {
    const std::string etag = SessionsETag(store.revision());
    if (const auto match = request.Header("If-None-Match"); match && *match == etag) {
      Reply reply{.status = 304, .body = ""};
      reply.headers.emplace_back("ETag", etag);
      return reply;
    }
    const std::int64_t limit = QueryNumber(request, "limit");
    ordered_json sessions = ordered_json::array();
    for (const Conversation& c : store.conversations()) {
      if (!Listed(c)) continue;
      if (limit > 0 && std::cmp_greater_equal(sessions.size(), limit)) break;
      sessions.push_back(ListedConversation(c));
    }
    Reply reply = Canned({{"sessions", std::move(sessions)}, {"limit", limit}});
    reply.headers.emplace_back("ETag", etag);
    return reply;
  });
  // The fixed sub-routes come before the {id} ones, which would take them.
  AddHandled(table, "GET", "/api/sessions/rows",
             [&store](const Request& request) { return Canned(RowsPage(store, request)); });
  AddHandled(table, "POST", "/api/sessions/search",
             [&store](const Request& request) { return Canned(SearchPage(store, request)); });
  AddHandled(table, "PUT", "/api/sessions/pinned-order", [&store](const Request& request) {
    store.pinned_order = BodyTexts(request, "ids");
    return Canned({{"ids", store.pinned_order}});
  });
  AddHandled(table, "PUT", "/api/workspaces/pinned-order", [&store](const Request& request) {
    store.workspace_pinned_order = BodyTexts(request, "refs");
    return Canned({{"refs", store.workspace_pinned_order}});
  });
  AddFixed(table, "GET", "/api/stale-sessions", {{"sessions", ordered_json::array()}, {"total", 0}});
  AddFixed(table, "DELETE", "/api/stale-sessions/{id}", ordered_json::object());
}

void RegisterTrashRoutes(RouteTable& table, ConversationStore& store) {
  AddHandled(table, "GET", "/api/session-storage", [&store](const Request&) {
    std::int64_t active = 0;
    std::int64_t trash = 0;
    for (const Conversation& c : store.conversations()) {
      if (c.erased) continue;
      ++(c.trash_id.empty() ? active : trash);
    }
    return Canned({{"active", StorageGroup(active)}, {"trash", StorageGroup(trash)}});
  });
  AddHandled(table, "GET", "/api/session-trash", [&store](const Request& request) {
    const std::int64_t limit = QueryNumber(request, "limit");
    const std::int64_t offset = QueryNumber(request, "offset");
    ordered_json entries = ordered_json::array();
    std::int64_t total = 0;
    for (const Conversation& c : store.conversations()) {
      if (c.erased || c.trash_id.empty()) continue;
      if (total++ < offset || (limit > 0 && std::cmp_greater_equal(entries.size(), limit))) continue;
      entries.push_back({{"trashId", c.trash_id}, {"bytes", 0}, {"session", ListedConversation(c)}});
    }
    return Canned({{"entries", std::move(entries)}, {"total", total}});
  });
  AddHandled(table, "DELETE", "/api/session-trash",
             [&store](const Request&) { return Canned({{"deleted", store.EmptyTrash()}}); });
  AddHandled(table, "DELETE", "/api/session-trash/{id}", [&store](const Request& request) {
    if (Conversation* c = store.FindTrashed(Id(request))) store.Erase(*c);
    return Canned(ordered_json::object());
  });
  AddHandled(table, "POST", "/api/session-trash/{id}/restore", [&store](const Request& request) {
    Conversation* c = store.FindTrashed(Id(request));
    if (c == nullptr) return Canned({{"sessionId", Id(request)}});
    store.Restore(*c);
    return Canned({{"sessionId", c->id}});
  });
}

// The routes of one conversation. An id the store does not hold is answered
// as if the change had been made, so that a test can call any route without
// creating a conversation first.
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
  AddHandled(table, "PATCH", "/api/sessions/{id}", [&store](const Request& request) {
    const auto body = ordered_json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::Error(400, "invalid_request", "the patch must be a JSON object", false);
    Conversation* c = store.Find(Id(request));
    if (c == nullptr) return Canned({{"id", Id(request)}});
    if (const auto v = body.find("pinned"); v != body.end() && v->is_boolean()) c->pinned = v->get<bool>();
    if (const auto v = body.find("archived"); v != body.end() && v->is_boolean()) c->archived = v->get<bool>();
    if (const auto v = body.find("icon"); v != body.end()) {
      c->icon = v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
    }
    if (const auto v = body.find("name"); v != body.end()) c->name = v->is_string() ? v->get<std::string>() : "";
    store.Changed();
    return Canned({{"id", c->id}, {"name", c->name.empty() ? ordered_json(nullptr) : ordered_json(c->name)}});
  });
  AddHandled(table, "DELETE", "/api/sessions/{id}", [&store](const Request& request) {
    if (Conversation* c = store.Find(Id(request)); c != nullptr && c->trash_id.empty()) store.Trash(*c);
    return Canned(ordered_json::object());
  });
  AddHandled(table, "POST", "/api/sessions/{id}/duplicate", [&store](const Request& request) {
    const Conversation* c = store.Find(Id(request));
    if (c == nullptr) return Canned(Summary(Id(request) + "-copy"));
    return Canned(ListedConversation(store.Duplicate(*c)));
  });
  AddFixed(table, "DELETE", "/api/sessions/{id}/messages/{entry}", ordered_json::object());
  AddFixed(table, "POST", "/api/sessions/{id}/messages/{entry}/solidify", {{"gene_id", ""}});
  AddHandled(table, "POST", "/api/sessions/{id}/read", [&store](const Request& request) {
    if (Conversation* c = store.Find(Id(request))) c->unread = false;
    return Canned(ordered_json::object());
  });
  AddHandled(table, "POST", "/api/sessions/{id}/surface", [&store](const Request& request) {
    const ordered_json surface = BodyMember(request, "surface", "");
    Conversation* c = store.Find(Id(request));
    if (c == nullptr) {
      ordered_json summary = Summary(Id(request));
      summary["surface"] = surface;
      return Canned(std::move(summary));
    }
    if (surface.is_string()) c->surface = surface.get<std::string>();
    store.Changed();
    return Canned(ListedConversation(*c));
  });
}

// The timeline of a stored conversation; one the store does not hold reads
// as a conversation without events.
std::vector<const ConversationEvent*> EventsOf(ConversationStore& store, const Request& request) {
  std::vector<const ConversationEvent*> out;
  if (const Conversation* c = store.Find(Id(request))) {
    for (const ConversationEvent& event : c->events) out.push_back(&event);
  }
  return out;
}

// A page of `events`; with more before them, `next_cursor` is where the
// next page back starts.
Reply EventsPage(ConversationStore& store, const Request& request,
                 const std::vector<const ConversationEvent*>& events, bool has_more,
                 std::optional<std::string> next_cursor = std::nullopt) {
  ordered_json list = ordered_json::array();
  if (const Conversation* c = store.Find(Id(request))) {
    for (const ConversationEvent* event : events) list.push_back(EventJson(*c, *event));
  }
  ordered_json page = {{"sessionId", Id(request)}, {"events", std::move(list)}, {"hasMore", has_more}};
  if (next_cursor) page["nextCursor"] = *next_cursor;
  return Canned(std::move(page));
}

void RegisterTimelineRoutes(RouteTable& table, ConversationStore& store) {
  // The newest `tail` events (all with none).
  AddHandled(table, "GET", "/api/agent/sessions/{id}/snapshot", [&store](const Request& request) {
    auto events = EventsOf(store, request);
    const std::int64_t tail = QueryNumber(request, "tail");
    const bool cut = tail > 0 && std::cmp_greater(events.size(), tail);
    if (cut) events.erase(events.begin(), events.end() - tail);
    return EventsPage(store, request, events, cut);
  });
  // Forwards: after `after`, up to `untilSeq` when given, at most `limit`.
  AddHandled(table, "GET", "/api/agent/sessions/{id}/events", [&store](const Request& request) {
    const std::int64_t after = QueryNumber(request, "after");
    const auto until = QueryValue(request.query, "untilSeq");
    const std::int64_t until_seq = QueryNumber(request, "untilSeq");
    const std::int64_t limit = QueryNumber(request, "limit");
    std::vector<const ConversationEvent*> page;
    bool more = false;
    for (const ConversationEvent* event : EventsOf(store, request)) {
      if (event->seq <= after || (until && event->seq > until_seq)) continue;
      if (limit > 0 && std::cmp_greater_equal(page.size(), limit)) {
        more = true;
        break;
      }
      page.push_back(event);
    }
    return EventsPage(store, request, page, more);
  });
  // Backwards: the newest `limit` events before `before` (all with none).
  AddHandled(table, "GET", "/api/agent/sessions/{id}/history", [&store](const Request& request) {
    const std::int64_t before = QueryNumber(request, "before");
    const std::int64_t limit = QueryNumber(request, "limit");
    std::vector<const ConversationEvent*> page;
    for (const ConversationEvent* event : EventsOf(store, request)) {
      if (before <= 0 || event->seq < before) page.push_back(event);
    }
    const bool more = limit > 0 && std::cmp_greater(page.size(), limit);
    if (more) page.erase(page.begin(), page.end() - limit);
    return EventsPage(store, request, page, more,
                      more ? std::optional(std::to_string(page.front()->seq)) : std::nullopt);
  });
  // The body is null or an object; anything else is refused as a real
  // engine's strict decoder would.
  AddHandled(table, "POST", "/api/agent/sessions/{id}/open", [](const Request& request) {
    const auto body = ordered_json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
    if (!body.is_null() && !body.is_object()) {
      return Reply::Error(400, "invalid_request", "the open body must be null or a JSON object", false);
    }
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

ordered_json PlanJson(const Plan& plan) {
  return {{"version", 1},
          {"id", plan.id},
          {"title", plan.title},
          {"status", "active"},
          {"content", plan.content},
          {"tasks", ordered_json::array()},
          {"revision", plan.revision},
          {"created_at", 0},
          {"updated_at", 0}};
}

std::string PlanTitle(std::string_view content) {
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    if (line.starts_with("# ")) return std::string(line.substr(2));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return "";
}

// Plans live per working directory (the query's cwd; none is a directory of
// its own). A plan never written reads as an empty one at revision 0.
void RegisterPlanRoutes(RouteTable& table, ConversationStore& store) {
  const auto cwd = [](const Request& request) { return QueryText(request, "cwd").value_or(""); };
  AddHandled(table, "GET", "/api/plans", [&store, cwd](const Request& request) {
    const std::string dir = cwd(request);
    ordered_json plans = ordered_json::array();
    for (const auto& [id, plan] : store.Plans(dir)) plans.push_back(PlanJson(plan));
    return Canned({{"cwd", dir}, {"plans", std::move(plans)}});
  });
  AddHandled(table, "GET", "/api/plans/{id}", [&store, cwd](const Request& request) {
    auto& plans = store.Plans(cwd(request));
    const auto found = plans.find(Id(request));
    if (found == plans.end()) return Canned({{"id", Id(request)}});
    return Canned(PlanJson(found->second));
  });
  AddHandled(table, "PUT", "/api/plans/{id}", [&store, cwd](const Request& request) {
    const auto body = ordered_json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("content") || !body["content"].is_string()) {
      return Reply::Error(400, "invalid_request", "the plan update needs a text content", false);
    }
    Plan& plan = store.Plans(cwd(request))[Id(request)];
    if (const auto expected = body.find("expected_revision");
        expected != body.end() && (!expected->is_number_integer() || expected->get<std::int64_t>() != plan.revision)) {
      const ordered_json refusal = {{"code", "revision_conflict"},
                                    {"message", fmt::format("the plan is at revision {}", plan.revision)},
                                    {"retryable", false},
                                    {"current_revision", plan.revision}};
      if (plan.revision == 0) store.Plans(cwd(request)).erase(Id(request));
      return Reply::Json(409, refusal.dump());
    }
    plan.id = Id(request);
    plan.content = body["content"].get<std::string>();
    plan.title = PlanTitle(plan.content);
    ++plan.revision;
    return Canned(PlanJson(plan));
  });
  AddHandled(table, "DELETE", "/api/plans/{id}", [&store, cwd](const Request& request) {
    store.Plans(cwd(request)).erase(Id(request));
    return Canned(ordered_json::object());
  });
}

// Candidates come from the behaviour knob import_candidates; importing one
// makes a conversation in the store (once: again, it is already imported).
void RegisterImportRoutes(RouteTable& table, ConversationStore& store, const Behaviour& behaviour) {
  const auto candidates = [&behaviour] { return ordered_json::parse(behaviour.import_candidates); };
  AddHandled(table, "GET", "/api/session-import/candidates", [candidates](const Request& request) {
    std::vector<std::string> sources;
    if (const auto wanted = QueryText(request, "sources")) {
      for (std::size_t at = 0; at <= wanted->size();) {
        const auto comma = std::min(wanted->find(',', at), wanted->size());
        sources.push_back(wanted->substr(at, comma - at));
        at = comma + 1;
      }
    }
    const std::int64_t offset = QueryNumber(request, "cursor");
    const std::int64_t limit = QueryNumber(request, "limit");
    ordered_json page = ordered_json::array();
    ordered_json summaries = ordered_json::object();
    std::int64_t seen = 0;
    bool more = false;
    for (ordered_json candidate : candidates()) {
      const std::string source = candidate["source"].get<std::string>();
      if (!sources.empty() && std::find(sources.begin(), sources.end(), source) == sources.end()) continue;
      auto& summary = summaries[source];
      if (summary.is_null()) summary = {{"source", source}, {"available", true}, {"candidate_count", 0}};
      summary["candidate_count"] = summary["candidate_count"].get<std::int64_t>() + 1;
      if (seen++ < offset) continue;
      if (limit > 0 && std::cmp_greater_equal(page.size(), limit)) {
        more = true;
        continue;
      }
      page.push_back(std::move(candidate));
    }
    ordered_json sources_out = ordered_json::array();
    ordered_json supported = ordered_json::array();
    for (auto& [name, summary] : summaries.items()) {
      sources_out.push_back(summary);
      supported.push_back(name);
    }
    ordered_json answer = {{"sources", std::move(sources_out)},
                           {"candidates", std::move(page)},
                           {"truncated", false},
                           {"supported_sources", std::move(supported)}};
    if (more) answer["next_cursor"] = std::to_string(offset + limit);
    return Canned(std::move(answer));
  });
  AddHandled(table, "POST", "/api/session-import", [&store, candidates](const Request& request) {
    const ordered_json known = candidates();
    ordered_json results = ordered_json::array();
    for (const std::string& id : BodyTexts(request, "candidate_ids")) {
      const auto candidate = std::find_if(known.begin(), known.end(), [&](const ordered_json& c) {
        return c["candidate_id"] == id;
      });
      if (candidate == known.end()) {
        results.push_back({{"candidate_id", id}, {"status", "failed"}, {"error_code", "candidate_not_found"}});
        continue;
      }
      const auto imported = store.Import(id, candidate->value("title", ""));
      results.push_back({{"publication_id", imported.publication->id},
                         {"publication_state", "published"},
                         {"audit_state", "committed"},
                         {"candidate_id", id},
                         {"status", imported.created ? "imported" : "already_imported"},
                         {"session_id", imported.publication->session_id}});
    }
    return Canned({{"results", std::move(results)}});
  });
  AddHandled(table, "POST", "/api/session-import/reconcile", [&store](const Request& request) {
    ordered_json results = ordered_json::array();
    for (const std::string& id : BodyTexts(request, "publication_ids")) {
      if (store.FindPublication(id) == nullptr) {
        results.push_back({{"publication_id", id}, {"error_code", "publication_not_found"}});
      } else {
        results.push_back({{"publication_id", id}, {"publication_state", "published"}, {"audit_state", "committed"}});
      }
    }
    return Canned({{"results", std::move(results)}});
  });
}

}  // namespace

std::string SessionsETag(std::uint64_t revision) { return fmt::format("\"standin-sessions-{}\"", revision); }

void RegisterSessionRoutes(RouteTable& table, ConversationStore& store, const Behaviour& behaviour) {
  RegisterSessionListRoutes(table, store);
  RegisterTrashRoutes(table, store);
  RegisterSessionRecordRoutes(table, store);
  RegisterTimelineRoutes(table, store);
  RegisterCommandRoutes(table, store);
  RegisterPlanRoutes(table, store);
  RegisterImportRoutes(table, store, behaviour);
}

}  // namespace zolt::standin::engine
