#include "backend/modules/sidecar/managementrelay/services.h"

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/managementrelay/call.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/modules/sidecar/sessionrelay/route.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/base64/base64.h"

namespace zolt::sidecar::managementrelay {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using sessionrelay::PathSegment;
using sessionrelay::Query;

constexpr std::string_view kMiscLabel = "IntegrationMiscAPI.";
constexpr std::string_view kSwarmLabel = "IntegrationSwarmAPI.";
constexpr std::string_view kImLabel = "IntegrationImAPI.";

Json Texts(const integration::List<std::string>& texts) { return texts ? Json(*texts) : Json(nullptr); }

// A swarm read or write: 30 s, like every swarm call.
template <typename R>
Result<R> Swarm(kit::RelayStore& store, std::string_view operation, std::string_view request_id, std::string_view verb,
                const std::string& route, std::optional<std::string> body = std::nullopt) {
  return Guard<R>(kSwarmLabel, operation,
                  [&] { return Relay<R>(store, request_id, 30s, verb, route, std::move(body)); });
}

std::string PairingBody(const integration::LanPairingRequest& request) {
  return integration::DumpJson(Json{{"request_id", request.pairing_request_id}});
}

// A read of the relay's answer that is judged here: no answer, or a status
// outside 2xx, is the IntegrationError of the kit.
Result<relay::RelayResponse> Answered(Result<relay::RelayResponse> answer, std::string_view request_id) {
  if (!answer) return Fail(kit::IntegrationFailure(answer.error(), 0, "", request_id));
  if (answer->status < 200 || answer->status > 299) {
    return Fail(kit::IntegrationFailure(std::nullopt, answer->status, answer->body, request_id));
  }
  return answer;
}

Error StickerCap(std::string message, std::string_view code, std::string_view request_id) {
  return Refusal(code, std::move(message), request_id,
                 integration::JsonObject(Json{{"cap_bytes", kStickerCapBytes}}));
}

// The media type of a Content-Type value: lower case, without parameters.
std::string MediaType(const relay::HeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    if (!ascii::EqualFold(name, "Content-Type") || values.empty()) continue;
    std::string_view value = values.front();
    std::string type(integration::TrimSpace(value.substr(0, value.find(';'))));
    for (char& c : type) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return type;
  }
  return "";
}

}  // namespace

// --- Miscellany.

Result<integration::CompleteResponse> MiscService::Complete(const integration::CompleteRequest& request) {
  return Guard<integration::CompleteResponse>(kMiscLabel, "Complete", [&] {
    Json body = {{"prompt", request.prompt}};
    if (!request.system.empty()) body["system"] = request.system;
    if (request.max_tokens > 0) body["max_tokens"] = request.max_tokens;
    if (!request.model.empty()) body["model"] = request.model;
    // A model may write for a long while before it stops.
    return Relay<integration::CompleteResponse>(store_, request.request_id, 120s, "POST", "/api/complete",
                                                integration::DumpJson(body));
  });
}

Result<integration::RunningTasksResponse> MiscService::GetRunningTasks(const integration::RunningTasksRequest& request) {
  return Guard<integration::RunningTasksResponse>(kMiscLabel, "GetRunningTasks", [&] {
    const std::string route = Query().Always("session", request.session).On("/api/agent/tasks/running");
    return Relay<integration::RunningTasksResponse>(store_, request.request_id, 30s, "GET", route);
  });
}

Result<integration::TranscriptRecoveryResponse> MiscService::GetTranscriptRecovery(
    const integration::TranscriptRecoveryRequest& request) {
  return Guard<integration::TranscriptRecoveryResponse>(kMiscLabel, "GetTranscriptRecovery", [&] {
    return Relay<integration::TranscriptRecoveryResponse>(store_, request.request_id, 30s, "GET",
                                                          "/api/agent/transcript/recovery");
  });
}

Result<integration::ScheduledTasksResponse> MiscService::ListScheduledTasks(
    const integration::ScheduledTasksReadRequest& request) {
  return Guard<integration::ScheduledTasksResponse>(kMiscLabel, "ListScheduledTasks", [&] {
    return Relay<integration::ScheduledTasksResponse>(store_, request.request_id, 30s, "GET", "/api/scheduled-tasks");
  });
}

Result<integration::SystemBrowserInstancesResponse> MiscService::ListSystemBrowserInstances(
    const integration::SystemBrowserReadRequest& request) {
  return Guard<integration::SystemBrowserInstancesResponse>(kMiscLabel, "ListSystemBrowserInstances", [&] {
    return Relay<integration::SystemBrowserInstancesResponse>(store_, request.request_id, 30s, "GET",
                                                              "/api/system-browser/instances");
  });
}

Result<integration::Empty> MiscService::CancelRequests(const integration::CancelRequest& request) {
  return Cancel(store_, kMiscLabel, request);
}

// --- Swarm.

Result<integration::SwarmBacklogResponse> SwarmService::GetBacklog(const integration::SwarmReadRequest& request) {
  return Swarm<integration::SwarmBacklogResponse>(store_, "GetBacklog", request.request_id, "GET",
                                                  "/api/autonomy-backlog");
}

Result<integration::CreateBacklogTaskResponse> SwarmService::CreateBacklogTask(
    const integration::CreateBacklogTaskRequest& request) {
  Json body = {{"goal", request.goal}};
  if (request.category) body["category"] = *request.category;
  return Swarm<integration::CreateBacklogTaskResponse>(store_, "CreateBacklogTask", request.request_id, "POST",
                                                       "/api/autonomy-backlog", integration::DumpJson(body));
}

Result<integration::SwarmConsentResponse> SwarmService::GetConsent(const integration::SwarmReadRequest& request) {
  return Swarm<integration::SwarmConsentResponse>(store_, "GetConsent", request.request_id, "GET",
                                                  "/api/swarm/consent");
}

Result<integration::SwarmConsentResponse> SwarmService::PutConsent(const integration::SwarmConsentPatchRequest& request) {
  Json body = Json::object();
  const auto given = [&](const char* key, const std::optional<bool>& value) {
    if (value) body[key] = *value;
  };
  given("share_outflow", request.share_outflow);
  given("accept_inflow", request.accept_inflow);
  given("accept_tasks", request.accept_tasks);
  given("accept_hub_tasks", request.accept_hub_tasks);
  given("dispatch_tasks", request.dispatch_tasks);
  return Swarm<integration::SwarmConsentResponse>(store_, "PutConsent", request.request_id, "PUT", "/api/swarm/consent",
                                                  integration::DumpJson(body));
}

Result<integration::EmergenceReport> SwarmService::GetEmergence(const integration::SwarmReadRequest& request) {
  return Swarm<integration::EmergenceReport>(store_, "GetEmergence", request.request_id, "GET", "/api/swarm/emergence");
}

Result<integration::SwarmSnapshot> SwarmService::GetSnapshot(const integration::SwarmReadRequest& request) {
  return Swarm<integration::SwarmSnapshot>(store_, "GetSnapshot", request.request_id, "GET", "/api/swarm");
}

Result<std::vector<integration::PeerTaskView>> SwarmService::ListTasks(const integration::SwarmReadRequest& request) {
  return Guard<std::vector<integration::PeerTaskView>>(kSwarmLabel, "ListTasks",
                                                       [&]() -> Result<std::vector<integration::PeerTaskView>> {
    kit::PendingRequest pending = store_.Begin(request.request_id, 30s);
    auto answer = Answered(kit::RelayRequest(pending.context(), relay_, "GET", "/api/swarm/tasks", {}, std::nullopt),
                           request.request_id);
    if (!answer) return Fail(std::move(answer).error());
    const auto internal = [&](const std::string& message) {
      return kit::IntegrationFailure(kit::internal::InternalError(message), 0, "", request.request_id);
    };
    if (answer->body.empty()) return Fail(internal("integration response body is empty"));
    // The answer is a list, which no record describes: each element is
    // decoded as a record of its own.
    auto list = integration::ParseJson(answer->body);
    if (!list) return Fail(internal("integration response body is invalid: " + list.error().Text()));
    std::vector<integration::PeerTaskView> tasks;
    if (list->is_null()) return tasks;
    if (!list->is_array()) return Fail(internal("integration response body is invalid: expected a list"));
    for (const Json& element : *list) {
      auto task = integration::Decode<integration::PeerTaskView>(integration::DumpJson(element));
      if (!task) return Fail(internal("integration response body is invalid: " + task.error().Text()));
      tasks.push_back(std::move(*task));
    }
    return tasks;
  });
}

Result<integration::DispatchTaskResponse> SwarmService::DispatchTask(const integration::DispatchTaskRequest& request) {
  Json body = {{"target_cell", request.target_cell}, {"goal", request.goal}};
  if (request.category) body["category"] = *request.category;
  if (request.allowed_tools) body["allowed_tools"] = *request.allowed_tools;
  if (request.max_iterations) body["max_iterations"] = *request.max_iterations;
  return Swarm<integration::DispatchTaskResponse>(store_, "DispatchTask", request.request_id, "POST",
                                                  "/api/swarm/tasks/dispatch", integration::DumpJson(body));
}

Result<integration::LanSwarmSnapshot> SwarmService::GetLanSnapshot(const integration::SwarmReadRequest& request) {
  return Swarm<integration::LanSwarmSnapshot>(store_, "GetLanSnapshot", request.request_id, "GET", "/api/swarm/lan");
}

Result<integration::LanSwarmSnapshot> SwarmService::SetLanEnabled(const integration::LanEnableRequest& request) {
  return Swarm<integration::LanSwarmSnapshot>(store_, "SetLanEnabled", request.request_id, "PUT", "/api/swarm/lan",
                                              integration::DumpJson(Json{{"enabled", request.enabled}}));
}

Result<integration::LanSwarmSnapshot> SwarmService::StartLanPairing(const integration::LanCandidateRequest& request) {
  return Swarm<integration::LanSwarmSnapshot>(store_, "StartLanPairing", request.request_id, "POST",
                                              "/api/swarm/lan/pairing",
                                              integration::DumpJson(Json{{"cell_id", request.cell_id}}));
}

Result<integration::LanSwarmSnapshot> SwarmService::ApproveLanPairing(const integration::LanPairingRequest& request) {
  return Swarm<integration::LanSwarmSnapshot>(store_, "ApproveLanPairing", request.request_id, "POST",
                                              "/api/swarm/lan/pairing/approve", PairingBody(request));
}

Result<integration::LanSwarmSnapshot> SwarmService::RejectLanPairing(const integration::LanPairingRequest& request) {
  return Swarm<integration::LanSwarmSnapshot>(store_, "RejectLanPairing", request.request_id, "POST",
                                              "/api/swarm/lan/pairing/reject", PairingBody(request));
}

Result<integration::LanSwarmSnapshot> SwarmService::CancelLanPairing(const integration::LanPairingRequest& request) {
  return Swarm<integration::LanSwarmSnapshot>(store_, "CancelLanPairing", request.request_id, "POST",
                                              "/api/swarm/lan/pairing/cancel", PairingBody(request));
}

Result<integration::LanSwarmSnapshot> SwarmService::RescanLanPeers(const integration::SwarmReadRequest& request) {
  return Swarm<integration::LanSwarmSnapshot>(store_, "RescanLanPeers", request.request_id, "POST",
                                              "/api/swarm/lan/rescan");
}

Result<integration::LanSwarmSnapshot> SwarmService::RemoveTrustedLanPeer(
    const integration::LanTrustedPeerRequest& request) {
  return Guard<integration::LanSwarmSnapshot>(kSwarmLabel, "RemoveTrustedLanPeer",
                                              [&]() -> Result<integration::LanSwarmSnapshot> {
    if (Blank(request.cell_id)) return Fail(InvalidArgument("cell_id is required", request.request_id));
    return Relay<integration::LanSwarmSnapshot>(store_, request.request_id, 30s, "DELETE",
                                                "/api/swarm/lan/trusted/" + PathSegment(request.cell_id));
  });
}

Result<integration::Empty> SwarmService::CancelRequests(const integration::CancelRequest& request) {
  return Cancel(store_, kSwarmLabel, request);
}

// --- Messaging.

namespace {

Result<integration::ImProactiveTestResponse> ProactiveTest(kit::RelayStore& store, std::string_view operation,
                                                           std::string_view verb,
                                                           const integration::ImProactiveTestRequest& request) {
  return Guard<integration::ImProactiveTestResponse>(kImLabel, operation,
                                                     [&]() -> Result<integration::ImProactiveTestResponse> {
    if (Blank(request.instance)) return Fail(InvalidArgument("instance is required", request.request_id));
    const std::string route =
        Query().Always("instance", integration::TrimSpace(request.instance)).On("/api/im/proactive/test");
    return Relay<integration::ImProactiveTestResponse>(store, request.request_id, 20s, verb, route);
  });
}

}  // namespace

Result<integration::ImProactiveTestResponse> ImService::CheckProactiveTest(
    const integration::ImProactiveTestRequest& request) {
  return ProactiveTest(store_, "CheckProactiveTest", "GET", request);
}

Result<integration::ImProactiveTestResponse> ImService::SendProactiveTest(
    const integration::ImProactiveTestRequest& request) {
  return ProactiveTest(store_, "SendProactiveTest", "POST", request);
}

Result<integration::ImProactiveRecordsResponse> ImService::ListProactiveRecords(
    const integration::ImProactiveRecordsRequest& request) {
  return Guard<integration::ImProactiveRecordsResponse>(kImLabel, "ListProactiveRecords", [&] {
    Query query;
    if (request.instance && !Blank(*request.instance)) query.Always("instance", *request.instance);
    if (request.limit) query.AnyNumber("limit", *request.limit);
    return Relay<integration::ImProactiveRecordsResponse>(store_, request.request_id, 20s, "GET",
                                                          query.On("/api/im/proactive/records"));
  });
}

Result<integration::ImStickerLibrarySnapshot> ImService::ListStickers(const integration::ImStickerReadRequest& request) {
  return Guard<integration::ImStickerLibrarySnapshot>(kImLabel, "ListStickers", [&] {
    return Relay<integration::ImStickerLibrarySnapshot>(store_, request.request_id, 20s, "GET", "/api/im/stickers");
  });
}

Result<integration::ImStickerRow> ImService::ImportSticker(const integration::ImStickerImportRequest& request) {
  return Guard<integration::ImStickerRow>(kImLabel, "ImportSticker", [&]() -> Result<integration::ImStickerRow> {
    if (Blank(request.data_base64)) return Fail(InvalidArgument("data_base64 is required", request.request_id));
    if (request.data_base64.size() >= kStickerImportBase64Limit) {
      return Fail(StickerCap("sticker import exceeds the 5 MiB base64 cap", integration::kInvalidArgument,
                             request.request_id));
    }
    // Text that is not base64 is the engine's to refuse; only its size is
    // judged here.
    if (const auto data = base64::Decode(request.data_base64); data && data->size() > std::size_t(kStickerCapBytes)) {
      return Fail(StickerCap("sticker import exceeds the 5 MiB cap", integration::kInvalidArgument,
                             request.request_id));
    }
    const Json body = {{"dataBase64", request.data_base64}, {"emotions", Texts(request.emotions)}};
    return Relay<integration::ImStickerRow>(store_, request.request_id, 30s, "POST", "/api/im/stickers",
                                            integration::DumpJson(body));
  });
}

Result<integration::Empty> ImService::SetStickerLibrary(const integration::ImStickerLibrarySettingsRequest& request) {
  return Guard<integration::Empty>(kImLabel, "SetStickerLibrary", [&] {
    return Relay<integration::Empty>(store_, request.request_id, 20s, "PUT", "/api/im/stickers",
                                     integration::DumpJson(Json{{"builtinEnabled", request.builtin_enabled}}));
  });
}

Result<integration::Empty> ImService::DeleteSticker(const integration::ImStickerDeleteRequest& request) {
  return Guard<integration::Empty>(kImLabel, "DeleteSticker", [&]() -> Result<integration::Empty> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    return Relay<integration::Empty>(store_, request.request_id, 20s, "DELETE",
                                     "/api/im/stickers/" + PathSegment(integration::TrimSpace(request.id)));
  });
}

Result<integration::ImStickerImage> ImService::GetStickerImage(const integration::ImStickerImageRequest& request) {
  return Guard<integration::ImStickerImage>(kImLabel, "GetStickerImage", [&]() -> Result<integration::ImStickerImage> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    kit::PendingRequest pending = store_.Begin(request.request_id, 30s);
    const std::string route = "/api/im/stickers/" + PathSegment(request.id) + "/image";
    auto answer = kit::RelayRequest(pending.context(), relay_, "GET", route, {}, std::nullopt);
    const auto too_large = [&] {
      return StickerCap("sticker image exceeds the 5 MiB cap", integration::kUnsupported, request.request_id);
    };
    if (!answer && errors::Is(answer.error(), relay::ErrRelayResponseBodyTooLarge)) return Fail(too_large());
    auto image = Answered(std::move(answer), request.request_id);
    if (!image) return Fail(std::move(image).error());
    if (image->body.size() > std::size_t(kStickerCapBytes)) return Fail(too_large());
    if (image->body.empty()) {
      return Fail(Refusal(integration::kInternal, "sticker image answer is empty", request.request_id));
    }
    const std::string mime = MediaType(image->headers);
    if (mime != "image/png" && mime != "image/jpeg" && mime != "image/gif" && mime != "image/webp") {
      return Fail(Refusal(integration::kUnsupported, "sticker image answer is not a supported image type",
                          request.request_id, integration::JsonObject(Json{{"content_type", mime}})));
    }
    return integration::ImStickerImage{.mime = mime, .data = base64::Encode(image->body)};
  });
}

Result<integration::ImPurgeReport> ImService::PurgeInstance(const integration::ImInstancePurgeRequest& request) {
  return Guard<integration::ImPurgeReport>(kImLabel, "PurgeInstance", [&]() -> Result<integration::ImPurgeReport> {
    if (Blank(request.channel) || Blank(request.instance_id)) {
      return Fail(InvalidArgument("channel and instance_id are required", request.request_id));
    }
    if (request.mode != "detach" && request.mode != "soft" && request.mode != "hard") {
      return Fail(InvalidArgument("mode must be detach, soft or hard", request.request_id));
    }
    Query query;
    query.Always("mode", request.mode);
    if (request.dry_run) query.Always("dryRun", "1");
    const std::string route = query.On("/api/im/instances/" + PathSegment(request.channel) + "/" +
                                       PathSegment(request.instance_id) + "/purge");
    return Relay<integration::ImPurgeReport>(store_, request.request_id, 30s, "POST", route);
  });
}

Result<integration::Empty> ImService::CancelRequests(const integration::CancelRequest& request) {
  return Cancel(store_, kImLabel, request);
}

}  // namespace zolt::sidecar::managementrelay
