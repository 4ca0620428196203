#include "standins/engine/routes.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/engine/computer_use.h"
#include "standins/engine/consent.h"
#include "standins/engine/event_stream.h"
#include "standins/engine/evolution.h"
#include "standins/engine/features.h"
#include "standins/engine/fetch.h"
#include "standins/engine/imgate.h"
#include "standins/engine/management.h"
#include "standins/engine/mcp_call.h"
#include "standins/engine/mcp_registry.h"
#include "standins/engine/memory.h"
#include "standins/engine/memory_cloud.h"
#include "standins/engine/memory_embedder.h"
#include "standins/engine/private_control.h"
#include "standins/engine/session_import.h"
#include "standins/engine/sessions.h"

namespace zolt::standin::engine {
namespace {

using nlohmann::ordered_json;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

bool MatchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
  const auto want = Segments(pattern);
  const auto have = Segments(path);
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto w = want[i];
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (have[i].empty()) return false;
      found.emplace(std::string(w.substr(1, w.size() - 2)), std::string(have[i]));
    } else if (w != have[i]) {
      return false;
    }
  }
  if (params != nullptr) *params = std::move(found);
  return true;
}

bool UnderApi(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// Compares in time independent of where the texts first differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool Authorized(const GatewayState& state, const Request& request) {
  if (!state.token) return true;
  const auto header = request.Header("Authorization");
  if (!header) return false;
  const auto value = Trim(*header);
  const auto space = value.find(' ');
  if (space == std::string_view::npos || !EqualsNoCase(value.substr(0, space), "Bearer")) return false;
  const auto presented = Trim(value.substr(space + 1));
  return !presented.empty() && SameSecret(presented, *state.token);
}

void RegisterHealthRoutes(RouteTable& table, GatewayState& state) {
  table.Add({.method = "GET",
             .pattern = "/api/health",
             .handler =
                 [&state](const Request&) {
                   if (state.behaviour.health_non_json) {
                     return Reply{.content_type = "text/plain; charset=utf-8",
                                  .body = "engine stand-in: health answer that is not JSON\n"};
                   }
                   const ordered_json body = {{"crate_name", state.behaviour.crate_name},
                                              {"features", state.features},
                                              {"git_sha", state.git_sha},
                                              {"git_dirty", state.git_dirty},
                                              {"version", state.version},
                                              {"standin", "engine stand-in; runs no model"}};
                   return Reply::Json(200, body.dump());
                 },
             .access = Access::kOpen,
             .in_boot_shell = true});
  table.Add({.method = "GET",
             .pattern = "/healthz",
             .handler =
                 [&state](const Request& request) {
                   if (state.InBootShell(request.received)) {
                     return Reply::Json(503, R"({"ok":false,"boot_shell":true})");
                   }
                   if (state.healthz_answered) state.start_shift_ms += state.behaviour.start_jump_ms;
                   state.healthz_answered = true;
                   const std::int64_t started_at_ms = state.started_at_ms + state.start_shift_ms;
                   const auto uptime =
                       std::chrono::duration_cast<std::chrono::milliseconds>(request.received - state.started);
                   const ordered_json body = {{"ok", true},
                                              {"daemon_pid", state.behaviour.healthz_pid.value_or(state.pid)},
                                              {"uptime_ms", std::max<std::int64_t>(0, uptime.count())},
                                              {"started_at", started_at_ms / 1000},
                                              {"started_at_ms", started_at_ms}};
                   return Reply::Json(200, body.dump());
                 },
             .access = Access::kOpen,
             .in_boot_shell = true});
}

void RegisterLocalTokenRoute(RouteTable& table, GatewayState& state) {
  table.Add({.method = "GET",
             .pattern = "/api/local-token",
             .handler =
                 [&state](const Request& request) {
                   const Result<uid_t> uid =
                       request.ends ? PeerUid(*request.ends) : Fail("the connection's addresses are unknown");
                   if (!uid || *uid != ::geteuid()) {
                     return Reply::Error(403, "forbidden",
                                         "the local token is given only to processes of the engine's own user",
                                         false);
                   }
                   const ordered_json body = {
                       {"token", state.behaviour.local_token.value_or(state.token.value_or(""))}};
                   return Reply::Json(200, body.dump());
                 },
             .access = Access::kOpen});
}

// Test-only: read and change the serving behaviour.
void RegisterStandinRoutes(RouteTable& table, GatewayState& state) {
  table.Add({.method = "GET",
             .pattern = "/api/standin/behaviour",
             .handler = [&state](const Request&) { return Reply::Json(200, BehaviourJson(state.behaviour)); },
             .in_boot_shell = true});
  table.Add({.method = "PUT",
             .pattern = "/api/standin/behaviour",
             .handler =
                 [&state](const Request& request) {
                   auto changed = ApplyLivePatch(state.behaviour, request.body);
                   if (!changed) return Reply::Error(400, "bad_behaviour", changed.error().Text(), false);
                   const auto now = Clock::now();
                   const Behaviour& b = state.behaviour;
                   for (const std::string& key : *changed) {
                     if (key == "boot_shell_ms") {
                       state.boot_shell_until =
                           b.boot_shell_ms ? std::optional(DeadlineAfter(now, *b.boot_shell_ms)) : std::nullopt;
                     } else if (key == "stall_after_ms") {
                       state.stall_at =
                           b.stall_after_ms ? std::optional(DeadlineAfter(now, *b.stall_after_ms)) : std::nullopt;
                     } else if (key == "exit_after_ms" && state.schedule_exit) {
                       state.schedule_exit(b.exit_after_ms && *b.exit_after_ms >= 0
                                               ? std::optional(std::chrono::milliseconds(*b.exit_after_ms))
                                               : std::nullopt,
                                           b.exit_code);
                     }
                   }
                   return Reply::Json(200, BehaviourJson(b));
                 },
             .in_boot_shell = true});
  table.Add({.method = "PUT",
             .pattern = std::string(kScriptedRoutesPath),
             .handler =
                 [&state](const Request& request) {
                   auto count = state.script.Put(request.body);
                   if (!count) return Reply::Error(400, "bad_routes", count.error().Text(), false);
                   return Reply::Json(200, ordered_json{{"routes", *count}}.dump());
                 },
             .in_boot_shell = true});
  table.Add({.method = "DELETE",
             .pattern = std::string(kScriptedRoutesPath),
             .handler =
                 [&state](const Request&) {
                   state.script.Clear();
                   return Reply::Json(200, R"({"routes":0})");
                 },
             .in_boot_shell = true});
}

}  // namespace

Clock::time_point DeadlineAfter(Clock::time_point from, std::int64_t ms) {
  if (ms < 0) return Clock::time_point::max();
  return from + std::chrono::milliseconds(ms);
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::Json(int status, std::string body) { return Reply{.status = status, .body = std::move(body)}; }

Reply Reply::Error(int status, std::string_view code, std::string_view message, bool retryable) {
  const ordered_json body = {{"code", code}, {"message", message}, {"retryable", retryable}};
  return Json(status, body.dump());
}

void RouteTable::Add(Route route) { routes_.push_back(std::move(route)); }

RouteTable::Match RouteTable::Find(std::string_view method, std::string_view path) const {
  Match match;
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (!MatchPattern(route.pattern, path, &params)) continue;
    match.path_known = true;
    if (route.method == method) {
      match.route = &route;
      match.params = std::move(params);
      return match;
    }
  }
  return match;
}

namespace {

Outcome Answer(const RouteTable& table, GatewayState& state, Request request, Clock::time_point now) {
  auto match = table.Find(request.method, request.path);
  const bool open = match.route != nullptr && match.route->access == Access::kOpen;
  if (UnderApi(request.path) && !open && !Authorized(state, request)) {
    Reply reply = Reply::Error(401, "unauthorized", "missing or invalid bearer token", false);
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return Outcome{.reply = std::move(reply)};
  }
  if (state.InBootShell(now) && (match.route == nullptr || !match.route->in_boot_shell)) {
    return Outcome{.reply = Reply::Error(503, "gateway_booting", "the REST API has not taken over yet", true)};
  }
  if (match.route == nullptr) {
    if (match.path_known) {
      return Outcome{.reply = Reply::Error(405, "method_not_allowed",
                                           fmt::format("{} is not allowed on {}", request.method, request.path),
                                           false)};
    }
    return Outcome{.reply = Reply::Error(404, "not_found", fmt::format("no route for {}", request.path), false)};
  }
  request.params = std::move(match.params);
  request.received = now;
  return Outcome{.reply = match.route->handler(request)};
}

}  // namespace

Outcome Dispatch(const RouteTable& table, GatewayState& state, Request request, Clock::time_point now) {
  if (state.test_switch && request.path != kScriptedRoutesPath) {
    if (auto scripted = state.script.Take(request.method, request.path)) {
      return Outcome{.scripted = std::move(scripted)};
    }
  }
  if (state.Stalled(now)) return Outcome{.stall = true};
  const auto origin = request.Header("Origin");
  const bool page = origin && *origin == kPageOrigin;
  Outcome outcome;
  if (page && request.method == "OPTIONS" && request.Header("Access-Control-Request-Method")) {
    outcome.reply = Reply{.status = 204, .content_type = "", .body = ""};
    outcome.reply.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
                             {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                             {"Access-Control-Max-Age", "600"}};
  } else {
    outcome = Answer(table, state, std::move(request), now);
  }
  if (page) {
    outcome.reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    outcome.reply.headers.emplace_back("Vary", "Origin");
  }
  return outcome;
}

void RegisterRoutes(RouteTable& table, GatewayState& state) {
  RegisterHealthRoutes(table, state);
  RegisterLocalTokenRoute(table, state);
  RegisterSessionRoutes(table, state.conversations, state.behaviour);
  RegisterMcpRegistryRoutes(table, state.test_switch);
  RegisterManagementRoutes(table, state.test_switch);
  RegisterMemoryCloudRoutes(table, state);
  RegisterMemoryEmbedderRoute(table, state);
  RegisterMemoryRoutes(table);
  RegisterEvolutionRoutes(table);
  StartIMModuleGate(state);
  RegisterSwarmConsentRoute(table, state);
  RegisterPrivateControlRoutes(table);
  RegisterComputerUseRoutes(table, state.test_switch);
  if (state.test_switch) RegisterStandinRoutes(table, state);
  if (state.test_switch) RegisterFetchRoutes(table);
  if (state.test_switch) RegisterFeaturesKnob(table, state);
  if (state.test_switch) RegisterMcpCallRoutes(table);
  if (state.test_switch) RegisterNativeCallRoutes(table);
  RegisterEventStreamRoutes(table, state.test_switch);
}

}  // namespace zolt::standin::engine
