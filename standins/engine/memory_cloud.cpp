#include "standins/engine/memory_cloud.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/primitives/sha256/sha256.h"

namespace zolt::standin::engine {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kDigestHeader = "X-Zolt-Memory-Content-Digest";
constexpr std::string_view kVersionHeader = "X-Zolt-Memory-Version";

struct MemoryCloudState {
  std::string snapshot = "engine stand-in: canned memory snapshot\n";
  std::int64_t cached_version = 0;
  std::uint64_t overlay_revision = 0;
};

std::optional<std::int64_t> Decimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void Announce(GatewayState& state, std::string_view feature) {
  if (std::find(state.features.begin(), state.features.end(), feature) == state.features.end()) {
    state.features.emplace_back(feature);
  }
}

void Add(RouteTable& table, const char* method, const char* pattern, Handler handler) {
  table.Add({.method = method, .pattern = pattern, .handler = std::move(handler)});
}

void RegisterCloud(RouteTable& table, const std::shared_ptr<MemoryCloudState>& cloud) {
  Add(table, "GET", "/api/memory/cloud", [cloud](const Request&) {
    const ordered_json body = {{"schema", "zolt.memory.cloud_local_state.v1"},
                               {"readOnlyCache", false},
                               {"cachedVersion", cloud->cached_version},
                               {"outbox", ordered_json::array()},
                               {"standin", "canned"}};
    return Reply::Json(200, body.dump());
  });
  Add(table, "POST", "/api/memory/cloud/snapshot/export", [cloud](const Request&) {
    Reply reply{.status = 200, .content_type = "application/octet-stream", .body = cloud->snapshot};
    reply.headers.emplace_back(kDigestHeader, sha256::Sha256Hex(cloud->snapshot));
    return reply;
  });
  Add(table, "POST", "/api/memory/cloud/seed", [cloud](const Request& request) {
    const ordered_json body = {{"schema", "zolt.memory.cloud_seed.v1"},
                               {"localDigest", sha256::Sha256Hex(request.body)},
                               {"cloudDigest", sha256::Sha256Hex(cloud->snapshot)},
                               {"entries", ordered_json::array()},
                               {"unseedable", 0},
                               {"standin", "canned"}};
    return Reply::Json(200, body.dump());
  });
  Add(table, "POST", "/api/memory/cloud/apply",
      [](const Request&) { return Reply::Json(200, R"({"ok":true,"standin":"canned"})"); });
  Add(table, "PUT", "/api/memory/cloud/snapshot", [cloud](const Request& request) {
    const auto version = Decimal(request.Header(kVersionHeader).value_or(""));
    if (!version) return Reply::Error(400, "memory.invalid_request", "missing or bad X-Zolt-Memory-Version", false);
    cloud->snapshot = request.body;
    cloud->cached_version = *version;
    return Reply::Json(200, ordered_json{{"ok", true}, {"version", *version}}.dump());
  });
  Add(table, "POST", "/api/memory/cloud/outbox/ack", [](const Request& request) {
    const auto body = ordered_json::parse(request.body, nullptr, false);
    const auto ids = body.is_object() ? body.find("operationIds") : body.end();
    const std::size_t count = ids != body.end() && ids->is_array() ? ids->size() : 0;
    return Reply::Json(200, ordered_json{{"ok", true}, {"acked", count}}.dump());
  });
}

void RegisterDeleteAll(RouteTable& table) {
  Add(table, "POST", "/api/memory/delete-all", [](const Request& request) {
    const auto body = ordered_json::parse(request.body, nullptr, false);
    const auto id = body.is_object() ? body.find("operationId") : body.end();
    if (id == body.end() || !id->is_string()) {
      return Reply::Error(400, "memory.invalid_request", "operationId must be a text", false);
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const ordered_json receipt = {
        {"schema", "zolt.memory.deletion_receipt.v1"},
        {"status", "deleted"},
        {"operationId", *id},
        {"replayed", false},
        {"completedAtMs", now.count()},
        {"records", {{"memories", 0}, {"entities", 0}, {"relations", 0}, {"episodes", 0}}},
        {"vectorIndexDeleted", true},
        {"recallTelemetryDeleted", true},
        {"removedFiles", ordered_json::array()},
        {"retained", ordered_json::array()}};
    return Reply::Json(200, ordered_json{{"ok", true}, {"receipt", receipt}}.dump());
  });
}

void RegisterGovernanceOverlay(RouteTable& table, const std::shared_ptr<MemoryCloudState>& cloud) {
  Add(table, "PUT", "/api/memory/governance-overlay", [cloud](const Request& request) {
    const auto body = ordered_json::parse(request.body, nullptr, false);
    const auto revision = body.is_object() ? body.find("revision") : body.end();
    if (revision == body.end() || !revision->is_number_unsigned()) {
      return Reply::Error(400, "memory.invalid_request", "revision must be an unsigned integer", false);
    }
    const auto offered = revision->get<std::uint64_t>();
    if (offered <= cloud->overlay_revision) {
      const ordered_json conflict = {{"code", "memory.version_conflict"},
                                     {"message", "governance overlay revision is not above the stored one"},
                                     {"retryable", false},
                                     {"details", {{"storedRevision", cloud->overlay_revision}}}};
      return Reply::Json(409, conflict.dump());
    }
    cloud->overlay_revision = offered;
    return Reply::Json(200, ordered_json{{"ok", true}, {"revision", offered}}.dump());
  });
}

}  // namespace

void RegisterMemoryCloudRoutes(RouteTable& table, GatewayState& state) {
  for (const char* feature :
       {"memory_cloud_cache_v1", "memory_cloud_sync_v2", "memory_delete_all_v1", "memory_governance_overlay_v1"}) {
    Announce(state, feature);
  }
  auto cloud = std::make_shared<MemoryCloudState>();
  RegisterCloud(table, cloud);
  RegisterDeleteAll(table);
  RegisterGovernanceOverlay(table, cloud);
}

}  // namespace zolt::standin::engine
