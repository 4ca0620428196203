#include "standins/engine/management.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "standins/engine/canned.h"

namespace zolt::standin::engine {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kConfigPath = "standin-engine/config.toml";

// The configuration table and its knobs, shared by the routes.
struct ManagementState {
  std::map<std::string, std::string> config = {{"model", "standin-model"}};
  std::set<std::string> redacted;
  bool locked = false;
  ordered_json router = {{"enabled", false},
                         {"runtime_active", false},
                         {"defaultTier", "standard"},
                         {"hardPinAfterPlan", false},
                         {"historyCapacity", 0},
                         {"tiers", ordered_json::array()},
                         {"compactionSummary", {{"mode", "off"}}},
                         {"errors", ordered_json::array()}};
};

void Fixed(RouteTable& table, const char* method, const char* pattern, ordered_json record) {
  table.Add({.method = method, .pattern = pattern, .handler = [record = std::move(record)](const Request&) {
               return Canned(record);
             }});
}

void Handled(RouteTable& table, const char* method, const char* pattern, Handler handler) {
  table.Add({.method = method, .pattern = pattern, .handler = std::move(handler)});
}

ordered_json ConfigList(const ManagementState& state) {
  ordered_json entries = ordered_json::array();
  for (const auto& [key, value] : state.config) {
    const bool redacted = state.redacted.contains(key);
    entries.push_back({{"key", key},
                       {"value", redacted ? ordered_json(nullptr) : ordered_json(value)},
                       {"source", "file"},
                       {"env_var", nullptr},
                       {"redacted", redacted}});
  }
  return {{"entries", std::move(entries)}, {"config_path", kConfigPath}};
}

void RegisterModelRoutes(RouteTable& table, const std::shared_ptr<ManagementState>& state) {
  Handled(table, "GET", "/api/config", [state](const Request&) { return Canned(ConfigList(*state)); });
  Handled(table, "PUT", "/api/config", [state](const Request& request) {
    if (state->locked) return Reply::Error(403, "policy_locked", "configuration is locked by policy", false);
    const ordered_json body = Body(request);
    if (!body.is_object() || !body.contains("key") || !body["key"].is_string()) {
      return Reply::Error(400, "bad_request", "key is required", false);
    }
    const std::string key = body["key"].get<std::string>();
    const ordered_json value = body.value("value", ordered_json(nullptr));
    std::string action = "unset";
    if (value.is_string()) {
      state->config[key] = value.get<std::string>();
      action = "set";
    } else {
      state->config.erase(key);
    }
    return Canned({{"ok", true}, {"key", key}, {"action", action}});
  });
  Fixed(table, "GET", "/api/models", {{"models", ordered_json::array()}});
  Fixed(table, "POST", "/api/models/reload", {{"ok", true}, {"models", 0}});
  Handled(table, "GET", "/api/settings/router", [state](const Request&) { return Canned(state->router); });
  Handled(table, "PUT", "/api/settings/router", [state](const Request& request) {
    const ordered_json patch = Body(request);
    if (!patch.is_object()) return Reply::Error(400, "bad_request", "a patch object is required", false);
    for (const auto& [key, value] : patch.items()) {
      if (key != "tiers") state->router[key] = value;
    }
    return Canned({{"ok", true}, {"settings", state->router}});
  });
  Fixed(table, "GET", "/api/engines", {{"ok", true}, {"engines", ordered_json::array()}});
}

void RegisterMcpRoutes(RouteTable& table) {
  Fixed(table, "GET", "/api/mcp/servers", {{"servers", ordered_json::array()}});
  Fixed(table, "POST", "/api/mcp/servers", {{"ok", true}});
  Fixed(table, "POST", "/api/mcp/reload", {{"ok", true}, {"connected", 0}, {"tools", 0}});
  Fixed(table, "GET", "/api/mcp/enterprise/status", {{"servers", ordered_json::array()}});
  Handled(table, "GET", "/api/mcp/servers/{name}", [](const Request& request) {
    return Canned({{"summary",
                    {{"name", Param(request, "name")},
                     {"args", ordered_json::array()},
                     {"transport", "stdio"},
                     {"disabled", false},
                     {"status", "stopped"}}},
                   {"env", ordered_json::object()},
                   {"tools", ordered_json::array()},
                   {"resources", ordered_json::array()},
                   {"prompts", ordered_json::array()},
                   {"raw", nullptr}});
  });
  Fixed(table, "DELETE", "/api/mcp/servers/{name}", {{"ok", true}});
  Fixed(table, "POST", "/api/mcp/servers/{name}/test", {{"ok", true}, {"latency_ms", 1}, {"tools_count", 0}});
  Fixed(table, "GET", "/api/mcp/servers/{name}/tools", {{"ok", true}, {"tools", ordered_json::array()}});
  Handled(table, "POST", "/api/mcp/servers/{name}/tools/{tool}/call", [](const Request& request) {
    ordered_json answer = {{"ok", true}, {"result", ""}, {"latency_ms", 0}, {"standin", "canned"}};
    const ordered_json body = Body(request);
    const ordered_json* arguments = body.is_object() && body.contains("arguments") ? &body["arguments"] : nullptr;
    if (arguments != nullptr && arguments->is_object() && arguments->contains("body_bytes") &&
        (*arguments)["body_bytes"].is_number_unsigned()) {
      const std::size_t want = (*arguments)["body_bytes"].get<std::size_t>();
      const std::size_t bare = answer.dump().size();
      if (want > bare) answer["result"] = std::string(want - bare, 'x');
    }
    return Reply::Json(200, answer.dump());
  });
}

void RegisterExtensionRoutes(RouteTable& table) {
  Fixed(table, "GET", "/api/extensions", {{"extensions", ordered_json::array()}});
  Fixed(table, "POST", "/api/extensions/_actions/bulk-disable",
        {{"ok", true}, {"changed", ordered_json::array()}, {"unchanged", ordered_json::array()},
         {"failed", ordered_json::array()}});
  Handled(table, "POST", "/api/extensions/{name}", [](const Request& request) {
    const ordered_json body = Body(request);
    return Canned({{"ok", true},
                   {"name", Param(request, "name")},
                   {"enabled", body.is_object() ? body.value("enabled", false) : false}});
  });
  Handled(table, "DELETE", "/api/extensions/{name}",
          [](const Request& request) { return Canned({{"ok", true}, {"name", Param(request, "name")}}); });
  Handled(table, "POST", "/api/extensions/{name}/reload",
          [](const Request& request) { return Canned({{"ok", true}, {"name", Param(request, "name")}}); });
  Handled(table, "GET", "/api/extensions/{name}/settings", [](const Request& request) {
    const std::string name = Param(request, "name");
    return Canned({{"ok", true},
                   {"name", name},
                   {"doc",
                    {{"name", name},
                     {"schema", ordered_json::object()},
                     {"defaults", ordered_json::object()},
                     {"values", ordered_json::object()}}}});
  });
  Handled(table, "PUT", "/api/extensions/{name}/settings", [](const Request& request) {
    const ordered_json body = Body(request);
    ordered_json merged = body.is_object() ? body.value("values", ordered_json::object()) : ordered_json::object();
    if (!merged.is_object()) merged = ordered_json::object();
    return Canned({{"ok", true}, {"name", Param(request, "name")}, {"merged", std::move(merged)}});
  });
}

void RegisterSkillRoutes(RouteTable& table) {
  Fixed(table, "GET", "/api/skills", {{"skills", ordered_json::array()}});
  Fixed(table, "POST", "/api/skills", {{"ok", true}});
  Handled(table, "GET", "/api/skills/{id}", [](const Request& request) {
    return Canned({{"summary",
                    {{"id", Param(request, "id")},
                     {"version", "0.0.0"},
                     {"description", ""},
                     {"authors", ordered_json::array()},
                     {"keywords", ordered_json::array()},
                     {"capabilities",
                      {{"allow_bash", false},
                       {"allow_filesystem_write", false},
                       {"allow_web_fetch", false},
                       {"allow_web_search", false},
                       {"allowed_domains", ordered_json::array()}}},
                     {"lifecycle_status", "active"}}},
                   {"body", ""},
                   {"source_dir", ""},
                   {"manifest_raw", nullptr}});
  });
  Fixed(table, "DELETE", "/api/skills/{id}", {{"ok", true}});
}

void RegisterMiscRoutes(RouteTable& table) {
  Fixed(table, "POST", "/api/complete", {{"text", "stand-in: canned completion, no model"}, {"stop_reason", "canned"}});
  Handled(table, "GET", "/api/agent/tasks/running", [](const Request& request) {
    return Canned({{"schemaVersion", 1},
                   {"sessionId", QueryValue(request.query, "session").value_or("")},
                   {"tasks", ordered_json::array()}});
  });
  Fixed(table, "GET", "/api/agent/transcript/recovery",
        {{"state", "idle"}, {"done", 0}, {"total", 0}, {"pending", 0}, {"startedAt", nullptr},
         {"finishedAt", nullptr}, {"elapsedMs", 0}});
  Fixed(table, "GET", "/api/scheduled-tasks", {{"enabled", false}, {"tasks", ordered_json::array()}});
  Fixed(table, "GET", "/api/system-browser/instances", {{"instances", ordered_json::array()}});
}

ordered_json LanSnapshot() {
  return {{"revision", 1},
          {"generation", 1},
          {"enabled", false},
          {"phase", "off"},
          {"local_fingerprint", "standin"},
          {"listener_active", false},
          {"candidates", ordered_json::array()},
          {"pairing", nullptr},
          {"trusted_peers", ordered_json::array()},
          {"recent_trust_events", ordered_json::array()},
          {"invalid_record_count", 0},
          {"last_problem", nullptr}};
}

void RegisterSwarmRoutes(RouteTable& table) {
  Fixed(table, "GET", "/api/autonomy-backlog",
        {{"tasks", ordered_json::array()}, {"count", 0}, {"recent_outcomes", ordered_json::array()}});
  Fixed(table, "POST", "/api/autonomy-backlog", {{"count", 1}});
  Fixed(table, "GET", "/api/swarm",
        {{"topology",
          {{"local_cells", ordered_json::array()},
           {"peers", ordered_json::array()},
           {"peer_inflow_adopted", 0},
           {"peer_inflow_rejected", 0}}},
         {"ca", {{"cells", ordered_json::array()}, {"genes", ordered_json::array()}}},
         {"edges", ordered_json::array()}});
  const ordered_json consent = {{"share_outflow", false}, {"accept_inflow", false}, {"accept_tasks", false},
                                {"accept_hub_tasks", false}, {"dispatch_tasks", false}, {"write_semantics", "replace"}};
  // GET /api/swarm/consent is the consent route's (consent.h): it also
  // reports the managed locks.
  Fixed(table, "PUT", "/api/swarm/consent", consent);
  Fixed(table, "GET", "/api/swarm/emergence",
        {{"regeneration",
          {{"curve", ordered_json::array()},
           {"episodes", ordered_json::array()},
           {"converged_threshold", 0.5},
           {"reached_convergence", false}}},
         {"duplicate_work", ordered_json::object()},
         {"diversity_injection", ordered_json::object()},
         {"gene_diversity", ordered_json::object()},
         {"verification", ordered_json::object()}});
  table.Add({.method = "GET", .pattern = "/api/swarm/tasks", .handler = [](const Request&) {
               return Reply::Json(200, "[]");
             }});
  Fixed(table, "POST", "/api/swarm/tasks/dispatch", {{"task_id", "standin-task-1"}});
  Fixed(table, "GET", "/api/swarm/lan", LanSnapshot());
  Fixed(table, "PUT", "/api/swarm/lan", LanSnapshot());
  Fixed(table, "POST", "/api/swarm/lan/rescan", LanSnapshot());
  Fixed(table, "POST", "/api/swarm/lan/pairing", LanSnapshot());
  Fixed(table, "POST", "/api/swarm/lan/pairing/approve", LanSnapshot());
  Fixed(table, "POST", "/api/swarm/lan/pairing/reject", LanSnapshot());
  Fixed(table, "POST", "/api/swarm/lan/pairing/cancel", LanSnapshot());
  Fixed(table, "DELETE", "/api/swarm/lan/trusted/{cell}", LanSnapshot());
}

// A 1x1 transparent PNG.
constexpr unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d,
    0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void RegisterImRoutes(RouteTable& table) {
  Fixed(table, "GET", "/api/im/proactive/test", {{"ok", true}});
  Fixed(table, "POST", "/api/im/proactive/test", {{"ok", true}});
  Fixed(table, "GET", "/api/im/proactive/records", {{"records", ordered_json::array()}});
  Fixed(table, "GET", "/api/im/stickers",
        {{"builtinEnabled", true}, {"maxImportBytes", 5242880}, {"stickers", ordered_json::array()}});
  Handled(table, "POST", "/api/im/stickers", [](const Request& request) {
    const ordered_json body = Body(request);
    ordered_json emotions = body.is_object() ? body.value("emotions", ordered_json::array()) : ordered_json::array();
    return Canned({{"id", "standin-sticker-1"},
                   {"emotions", std::move(emotions)},
                   {"source", "imported"},
                   {"enabled", true},
                   {"mime", "image/png"},
                   {"bytes", 0},
                   {"captioned", false}});
  });
  Fixed(table, "PUT", "/api/im/stickers", ordered_json::object());
  Fixed(table, "DELETE", "/api/im/stickers/{id}", ordered_json::object());
  table.Add({.method = "GET", .pattern = "/api/im/stickers/{id}/image", .handler = [](const Request&) {
               Reply reply;
               reply.content_type = "image/png";
               reply.body.assign(reinterpret_cast<const char*>(kPixel), sizeof(kPixel));
               return reply;
             }});
  Handled(table, "POST", "/api/im/instances/{channel}/{id}/purge", [](const Request& request) {
    return Canned({{"channel", Param(request, "channel")},
                   {"instanceId", Param(request, "id")},
                   {"mode", QueryValue(request.query, "mode").value_or("")},
                   {"dryRun", QueryValue(request.query, "dryRun") == "1"},
                   {"sessionsDeleted", 0},
                   {"sessionsSkippedActive", ordered_json::array()},
                   {"indexEntriesCleared", 0},
                   {"contactsRemoved", 0},
                   {"purgedContacts", false},
                   {"trashedFiles", ordered_json::array()}});
  });
}

void RegisterKnobRoute(RouteTable& table, const std::shared_ptr<ManagementState>& state) {
  table.Add({.method = "PUT", .pattern = "/api/standin/config", .handler = [state](const Request& request) {
               const ordered_json body = Body(request);
               if (!body.is_object()) return Reply::Error(400, "bad_config_knobs", "an object is required", false);
               if (body.contains("locked")) state->locked = body["locked"].is_boolean() && body["locked"].get<bool>();
               if (body.contains("redacted")) {
                 state->redacted.clear();
                 if (body["redacted"].is_array()) {
                   for (const auto& key : body["redacted"]) {
                     if (key.is_string()) state->redacted.insert(key.get<std::string>());
                   }
                 }
               }
               return Reply::Json(200, R"({"ok":true})");
             }});
}

}  // namespace

void RegisterManagementRoutes(RouteTable& table, bool test_switch) {
  auto state = std::make_shared<ManagementState>();
  RegisterModelRoutes(table, state);
  RegisterMcpRoutes(table);
  RegisterExtensionRoutes(table);
  RegisterSkillRoutes(table);
  RegisterMiscRoutes(table);
  RegisterSwarmRoutes(table);
  RegisterImRoutes(table);
  if (test_switch) RegisterKnobRoute(table, state);
}

}  // namespace zolt::standin::engine
