#include "standins/engine/memory.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "standins/engine/canned.h"

namespace zolt::standin::engine {
namespace {

using nlohmann::ordered_json;

void Fixed(RouteTable& table, const char* method, const char* pattern, ordered_json record) {
  table.Add({.method = method, .pattern = pattern, .handler = [record = std::move(record)](const Request&) {
               return Canned(record);
             }});
}

void EmptyList(RouteTable& table, const char* pattern) {
  table.Add({.method = "GET", .pattern = pattern, .handler = [](const Request&) { return Reply::Json(200, "[]"); }});
}

ordered_json ImportJob(const std::string& id) {
  const ordered_json counts = {{"candidates", 0}, {"accepted", 0}, {"merged", 0}, {"rejected", 0}};
  return {{"schemaVersion", 1},
          {"id", id},
          {"status", "queued"},
          {"compilerVersion", "standin"},
          {"confirmationRecorded", false},
          {"cancellationRequested", false},
          {"createdAtUnix", 0},
          {"updatedAtUnix", 0},
          {"items", ordered_json::array()},
          {"counts", counts},
          {"recovery", {{"recoveredAfterRestart", false}, {"retryableSessionIds", ordered_json::array()}}}};
}

ordered_json GovernanceSection() {
  return {{"availability", "unavailable"},
          {"source", {{"kind", "standin"}, {"observedAt", nullptr}}},
          {"items", ordered_json::array()},
          {"truncated", false}};
}

}  // namespace

void RegisterMemoryRoutes(RouteTable& table) {
  Fixed(table, "POST", "/api/memory", {{"ok", true}});
  EmptyList(table, "/api/memory/events");
  table.Add({.method = "GET", .pattern = "/api/memory/highlights", .handler = [](const Request& request) {
               if (QueryValue(request.query, "pins") != "all") return Reply::Json(200, "[]");
               return Canned({{"highlights", ordered_json::array()}, {"pinned_total", 0}, {"pinned_complete", true}});
             }});
  EmptyList(table, "/api/memory/recall");
  Fixed(table, "GET", "/api/memory/profile", {{"ok", true}});
  Fixed(table, "PUT", "/api/memory/profile", {{"ok", true}});
  Fixed(table, "POST", "/api/memory/scope", {{"ok", true}});
  Fixed(table, "GET", "/api/memory/recycle-bin",
        {{"ok", true}, {"retentionDays", 30}, {"total", 0}, {"nextCursor", nullptr}, {"items", ordered_json::array()}});
  table.Add(
      {.method = "POST", .pattern = "/api/memory/recycle-bin/{id}/restore", .handler = [](const Request& request) {
         return Canned({{"ok", true},
                        {"id", Param(request, "id")},
                        {"restored", true},
                        {"memoryExpired", false},
                        {"memoryExpiresAt", nullptr}});
       }});
  table.Add({.method = "DELETE", .pattern = "/api/memory/recycle-bin/{id}", .handler = [](const Request& request) {
               return Canned({{"ok", true}, {"id", Param(request, "id")}, {"purged", true}});
             }});
  Fixed(table, "POST", "/api/memory-import/jobs", ImportJob("standin-import-1"));
  table.Add({.method = "GET", .pattern = "/api/memory-import/jobs/{id}", .handler = [](const Request& request) {
               return Canned(ImportJob(Param(request, "id")));
             }});
  table.Add({.method = "POST", .pattern = "/api/memory-import/jobs/{id}/cancel", .handler = [](const Request& request) {
               return Canned({{"jobId", Param(request, "id")},
                              {"accepted", true},
                              {"status", "cancelled"},
                              {"cancellationRequested", true}});
             }});
  EmptyList(table, "/api/recall");
  Fixed(table, "GET", "/api/recall/governance", {{"ok", true}});
  Fixed(table, "GET", "/api/governance-cockpit/v1/snapshot",
        {{"schemaVersion", 1},
         {"generatedAt", "1970-01-01T00:00:00Z"},
         {"revision", "standin"},
         {"sessionLineage", GovernanceSection()},
         {"evolution", GovernanceSection()},
         {"memoryLifecycle", GovernanceSection()},
         {"recallProvenance", GovernanceSection()},
         {"semanticEffectGate",
          {{"availability", "unavailable"},
           {"source", {{"kind", "standin"}, {"observedAt", nullptr}}},
           {"reason", "standin"}}}});
}

}  // namespace zolt::standin::engine
