#include "standins/engine/sessions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

ordered_json StorageGroup() { return {{"count", 0}, {"bytes", 0}, {"buckets", ordered_json::array()}}; }

void RegisterSessionListRoutes(RouteTable& table) {
  AddHandled(table, "GET", "/api/sessions", [](const Request& request) {
    const std::string etag(kCannedSessionsETag);
    if (const auto match = request.Header("If-None-Match"); match && *match == etag) {
      Reply reply{.status = 304, .body = ""};
      reply.headers.emplace_back("ETag", etag);
      return reply;
    }
    Reply reply = Canned({{"sessions", ordered_json::array()}, {"limit", QueryNumber(request, "limit")}});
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

void RegisterSessionRecordRoutes(RouteTable& table) {
  AddHandled(table, "GET", "/api/sessions/{id}", [](const Request& request) {
    return Canned({{"session_id", Id(request)},
                   {"messages", ordered_json::array()},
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

void RegisterTimelineRoutes(RouteTable& table) {
  const auto page = [](const Request& request) {
    return Canned({{"sessionId", Id(request)}, {"events", ordered_json::array()}, {"hasMore", false}});
  };
  AddHandled(table, "GET", "/api/agent/sessions/{id}/snapshot", page);
  AddHandled(table, "GET", "/api/agent/sessions/{id}/events", page);
  AddHandled(table, "GET", "/api/agent/sessions/{id}/history", page);
  AddHandled(table, "POST", "/api/agent/sessions/{id}/open", [](const Request& request) {
    return Canned({{"openId", "standin-open-" + Id(request)},
                   {"mode", QueryValue(request.query, "mode").value_or("")},
                   {"runtimeReady", true},
                   {"historyAvailable", true}});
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

void RegisterSessionRoutes(RouteTable& table) {
  RegisterSessionListRoutes(table);
  RegisterSessionRecordRoutes(table);
  RegisterTimelineRoutes(table);
  RegisterImportAndPlanRoutes(table);
}

}  // namespace zolt::standin::engine
