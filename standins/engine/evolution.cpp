#include "standins/engine/evolution.h"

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

void Handled(RouteTable& table, const char* method, const char* pattern, Handler handler) {
  table.Add({.method = method, .pattern = pattern, .handler = std::move(handler)});
}

ordered_json Page(const char* counts_key) {
  return {{"items", ordered_json::array()},
          {"page", {{"page", 1}, {"limit", 20}, {"total", 0}}},
          {counts_key, ordered_json::object()}};
}

// The operation named in a command or dispatch body; "" when there is none.
std::string Operation(const Request& request) {
  const ordered_json body = Body(request);
  return body.is_object() && body.contains("operation") && body["operation"].is_string()
             ? body["operation"].get<std::string>()
             : "";
}

ordered_json Project(const std::string& id) {
  return {{"contract_version", 1},
          {"schema_version", 1},
          {"capability_version", 1},
          {"project_id", id},
          {"revision", 1},
          {"definition", {{"root_goal", ""}}},
          {"status", "draft"},
          {"provenance", {{"creation_request_digest", ""}}},
          {"operation_receipts", ordered_json::array()},
          {"created_at_ms", 0},
          {"updated_at_ms", 0}};
}

ordered_json Savings() {
  ordered_json out = {{"sample_sufficient", false},
                      {"hit_count", 0},
                      {"hub_genes_reused", 0},
                      {"local_genes_reused", 0},
                      {"holdout_count", 0},
                      {"median_reduction_ratio", nullptr},
                      {"cumulative_saving_tokens_est", nullptr},
                      {"cumulative_saving_cost_est", nullptr},
                      {"currency", nullptr},
                      {"tier", "insufficient"},
                      {"control_arm", {{"enabled", false}, {"rate", 0}, {"rate_env_var", ""}}},
                      {"method_version", "standin"}};
  return out;
}

ordered_json Setup() {
  return {{"schemaVersion", 1},
          {"configured", false},
          {"revision", 0},
          {"fingerprint", ""},
          {"config",
           {{"schemaVersion", 1},
            {"provider", {{"providerId", ""}, {"modelId", ""}, {"credential", {{"kind", "none"}}}}},
            {"externalSources", ordered_json::array()},
            {"codeCli", {{"kind", "none"}, {"required", false}}},
            {"execution",
             {{"docker", "none"},
              {"gpu", {{"kind", "none"}}},
              {"webSweAdapter", {{"requirement", "none"}, {"adapterId", nullptr}}},
              {"sandboxStrength", "standard"}}},
            {"proxy", "none"},
            {"resources",
             {{"maxWallTimeSeconds", 0},
              {"maxParallelTasks", 0},
              {"maxInputTokens", 0},
              {"maxOutputTokens", 0},
              {"maxCostMicroUsd", 0},
              {"maxDiskMib", 0}}},
            {"permission", {{"mode", "ask"}}}}}};
}

void RegisterEvolutionReads(RouteTable& table) {
  Fixed(table, "GET", "/api/evolution",
        {{"assets_dir", ""},
         {"gene_count", 0},
         {"recent_event_count", 0},
         {"last_event_at", nullptr},
         {"hub_status", "offline"}});
  Fixed(table, "GET", "/api/evolution/genes", Page("by_category"));
  Fixed(table, "GET", "/api/evolution/capsules", Page("by_outcome"));
  Fixed(table, "GET", "/api/evolution/events", Page("by_outcome"));
  Fixed(table, "DELETE", "/api/evolution/genes/{id}", {{"deleted", true}});
  Fixed(table, "DELETE", "/api/evolution/capsules/{id}", {{"deleted", true}});
  Fixed(table, "GET", "/api/evolution/graph", {{"nodes", ordered_json::array()}, {"edges", ordered_json::array()}});
  Fixed(table, "GET", "/api/evolution/asset-map",
        {{"genes", ordered_json::array()},
         {"capsules", ordered_json::array()},
         {"relations", ordered_json::array()},
         {"total_capsules", 0}});
  Fixed(table, "GET", "/api/evolution/pack-advice", {{"entries", ordered_json::array()}});
  Fixed(table, "GET", "/api/evolution/savings", Savings());
  Handled(table, "GET", "/api/evolution/by-session/{id}", [](const Request&) { return Reply::Json(200, "[]"); });
  Handled(table, "GET", "/api/evolution/runs/{id}", [](const Request& request) {
    return Canned({{"run_id", Param(request, "id")}, {"capsule_id", ""}, {"events", ordered_json::array()}});
  });
}

void RegisterEvolutionCommands(RouteTable& table) {
  Handled(table, "POST", "/api/evolution/commands/validate", [](const Request& request) {
    return Canned({{"status", "valid"},
                   {"operation", Operation(request)},
                   {"issues", ordered_json::array()},
                   {"requires_confirmation", false},
                   {"preview",
                    {{"source", "standin"},
                     {"assets", ordered_json::array()},
                     {"writes_files", false},
                     {"publishes_publicly", false},
                     {"may_consume_credits", false},
                     {"notes", ordered_json::array()}}}});
  });
  Handled(table, "POST", "/api/evolution/commands/execute", [](const Request& request) {
    return Canned({{"status", "completed"},
                   {"operation", Operation(request)},
                   {"issues", ordered_json::array()},
                   {"artifacts", ordered_json::array()}});
  });
}

void RegisterAutoResearch(RouteTable& table) {
  // Before the project route, which would take "capabilities" as an id.
  Fixed(table, "GET", "/api/autoresearch/project/capabilities",
        {{"contract_version", 1},
         {"current_schema_version", 1},
         {"minimum_readable_schema_version", 1},
         {"capability_version", 1},
         {"operations", ordered_json::array()}});
  Fixed(table, "GET", "/api/autoresearch/project",
        {{"kind", "list"}, {"outcome", {{"kind", "listed"}, {"projects", ordered_json::array()}}}});
  Handled(table, "GET", "/api/autoresearch/project/{id}", [](const Request& request) {
    return Canned({{"kind", "detail"}, {"outcome", {{"kind", "found"}, {"project", Project(Param(request, "id"))}}}});
  });
  Handled(table, "POST", "/api/autoresearch/project", [](const Request& request) {
    return Canned(
        {{"kind", "mutation"}, {"outcome", {{"kind", Operation(request)}, {"project", Project("standin-project-1")}}}});
  });
  Fixed(table, "GET", "/api/autoresearch/setup", Setup());
}

}  // namespace

void RegisterEvolutionRoutes(RouteTable& table) {
  RegisterEvolutionReads(table);
  RegisterEvolutionCommands(table);
  RegisterAutoResearch(table);
}

}  // namespace zolt::standin::engine
