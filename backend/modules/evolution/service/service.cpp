#include "backend/modules/evolution/service/service.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/managementrelay/call.h"
#include "backend/modules/sidecar/sessionrelay/route.h"

namespace zolt::evolution {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using sidecar::managementrelay::Blank;
using sidecar::managementrelay::Guard;
using sidecar::managementrelay::InvalidArgument;
using sidecar::managementrelay::Relay;
using sidecar::sessionrelay::PathSegment;
using sidecar::sessionrelay::Query;

constexpr std::string_view kLabel = "IntegrationEvolutionAPI.";
constexpr auto kRead = 20s;
constexpr auto kWrite = 30s;

// A text query value: present only when it is not blank, sent untrimmed.
std::string_view Unless(std::string_view text) { return Blank(text) ? std::string_view() : text; }

std::string ListRoute(std::string_view path, const integration::EvolutionListRequest& request) {
  return Query().Text("q", Unless(request.q)).Number("page", request.page).Number("limit", request.limit).On(path);
}

template <typename R>
std::string GraphRoute(std::string_view path, const R& request) {
  return Query()
      .Text("focus", Unless(request.focus))
      .Text("session_id", Unless(request.session_id))
      .Number("limit", request.limit)
      .On(path);
}

void Present(Json& body, const char* key, const std::optional<std::string>& value) {
  if (value) body[key] = *value;
}

// The auto-research refusal: the common mapping, with the engine's whole body
// as the details when that body is an object holding "error".
Error AutoResearchFailure(int status, std::string_view body, std::string_view request_id) {
  Error failure = sidecar::kit::IntegrationFailure(std::nullopt, status, body, request_id);
  if (body.empty()) return failure;
  auto decoded = integration::ParseJson(body);
  if (!decoded || !decoded->is_object() || !decoded->contains("error")) return failure;
  const auto* mapped = errors::As<integration::IntegrationError>(failure);
  if (mapped == nullptr) return failure;
  integration::IntegrationError out = *mapped;
  out.details = integration::JsonObject(std::move(*decoded));
  return integration::MakeIntegrationError(std::move(out));
}

}  // namespace

template <typename R>
Result<R> Service::AutoResearch(std::string_view request_id, std::chrono::nanoseconds limit, std::string_view verb,
                                const std::string& route, std::optional<std::string> body) {
  sidecar::kit::PendingRequest pending = store_.Begin(request_id, limit);
  auto answer = sidecar::kit::RelayRequest(pending.context(), relay_, verb, route, {}, std::move(body));
  if (!answer) return Fail(sidecar::kit::IntegrationFailure(answer.error(), 0, "", request_id));
  if (answer->status < 200 || answer->status > 299) {
    return Fail(AutoResearchFailure(answer->status, answer->body, request_id));
  }
  R reply{};
  if (auto decoded = sidecar::kit::DecodeBody(answer->body, reply); !decoded) {
    return Fail(sidecar::kit::IntegrationFailure(decoded.error(), 0, "", request_id));
  }
  return reply;
}

Result<integration::EvolutionSnapshot> Service::GetEvolutionSnapshot(const integration::EvolutionReadRequest& request) {
  return Guard<integration::EvolutionSnapshot>(kLabel, "GetEvolutionSnapshot", [&] {
    return Relay<integration::EvolutionSnapshot>(store_, request.request_id, kRead, "GET", "/api/evolution");
  });
}

Result<integration::EvolutionGenesPage> Service::ListEvolutionGenes(const integration::EvolutionListRequest& request) {
  return Guard<integration::EvolutionGenesPage>(kLabel, "ListEvolutionGenes", [&] {
    return Relay<integration::EvolutionGenesPage>(store_, request.request_id, kRead, "GET",
                                                  ListRoute("/api/evolution/genes", request));
  });
}

Result<integration::EvolutionCapsulesPage> Service::ListEvolutionCapsules(
    const integration::EvolutionListRequest& request) {
  return Guard<integration::EvolutionCapsulesPage>(kLabel, "ListEvolutionCapsules", [&] {
    return Relay<integration::EvolutionCapsulesPage>(store_, request.request_id, kRead, "GET",
                                                     ListRoute("/api/evolution/capsules", request));
  });
}

Result<integration::EvolutionEventsPage> Service::ListEvolutionEvents(
    const integration::EvolutionListRequest& request) {
  return Guard<integration::EvolutionEventsPage>(kLabel, "ListEvolutionEvents", [&] {
    return Relay<integration::EvolutionEventsPage>(store_, request.request_id, kRead, "GET",
                                                   ListRoute("/api/evolution/events", request));
  });
}

Result<integration::EvolutionGraph> Service::GetEvolutionGraph(const integration::EvolutionGraphRequest& request) {
  return Guard<integration::EvolutionGraph>(kLabel, "GetEvolutionGraph", [&] {
    return Relay<integration::EvolutionGraph>(store_, request.request_id, kRead, "GET",
                                              GraphRoute("/api/evolution/graph", request));
  });
}

Result<integration::EvolutionAssetMap> Service::GetEvolutionAssetMap(
    const integration::EvolutionAssetMapRequest& request) {
  return Guard<integration::EvolutionAssetMap>(kLabel, "GetEvolutionAssetMap", [&] {
    return Relay<integration::EvolutionAssetMap>(store_, request.request_id, kRead, "GET",
                                                 GraphRoute("/api/evolution/asset-map", request));
  });
}

Result<integration::PackAdviceSnapshot> Service::GetEvolutionPackAdvice(
    const integration::EvolutionReadRequest& request) {
  return Guard<integration::PackAdviceSnapshot>(kLabel, "GetEvolutionPackAdvice", [&] {
    return Relay<integration::PackAdviceSnapshot>(store_, request.request_id, kRead, "GET",
                                                  "/api/evolution/pack-advice");
  });
}

Result<integration::SavingsAggregate> Service::GetEvolutionSavings(const integration::EvolutionReadRequest& request) {
  return Guard<integration::SavingsAggregate>(kLabel, "GetEvolutionSavings", [&] {
    return Relay<integration::SavingsAggregate>(store_, request.request_id, kRead, "GET", "/api/evolution/savings");
  });
}

Result<std::vector<integration::EvolutionRunSummary>> Service::ListEvolutionRunsBySession(
    const integration::EvolutionRunsBySessionRequest& request) {
  using Runs = std::vector<integration::EvolutionRunSummary>;
  return Guard<Runs>(kLabel, "ListEvolutionRunsBySession", [&]() -> Result<Runs> {
    if (Blank(request.session_id)) return Fail(InvalidArgument("session_id is required", request.request_id));
    return Relay<Runs>(store_, request.request_id, kRead, "GET",
                       "/api/evolution/by-session/" + PathSegment(request.session_id));
  });
}

Result<integration::EvolutionRunContext> Service::GetEvolutionRun(const integration::EvolutionRunRequest& request) {
  return Guard<integration::EvolutionRunContext>(
      kLabel, "GetEvolutionRun", [&]() -> Result<integration::EvolutionRunContext> {
        if (Blank(request.run_id)) return Fail(InvalidArgument("run_id is required", request.request_id));
        return Relay<integration::EvolutionRunContext>(store_, request.request_id, kRead, "GET",
                                                       "/api/evolution/runs/" + PathSegment(request.run_id));
      });
}

Result<integration::EvolutionCommandValidateResult> Service::ValidateEvolutionCommand(
    const integration::EvolutionCommandValidateRequest& request) {
  return Guard<integration::EvolutionCommandValidateResult>(kLabel, "ValidateEvolutionCommand", [&] {
    Json body = {{"command", request.command}, {"operation", request.operation}};
    Present(body, "target", request.target);
    body["surface"] = request.surface;
    Present(body, "session_id", request.session_id);
    Present(body, "workspace_cwd", request.workspace_cwd);
    Present(body, "intent", request.intent);
    body["dry_run"] = request.dry_run;
    body["require_confirmation"] = request.require_confirmation;
    Present(body, "client_request_id", request.client_request_id);
    return Relay<integration::EvolutionCommandValidateResult>(
        store_, request.request_id, kWrite, "POST", "/api/evolution/commands/validate", integration::DumpJson(body));
  });
}

Result<integration::EvolutionCommandExecuteResult> Service::ExecuteEvolutionCommand(
    const integration::EvolutionCommandExecuteRequest& request) {
  return Guard<integration::EvolutionCommandExecuteResult>(kLabel, "ExecuteEvolutionCommand", [&] {
    Json body = {{"validation_id", request.validation_id}, {"operation", request.operation}};
    Present(body, "target", request.target);
    body["confirm"] = request.confirm;
    Present(body, "client_request_id", request.client_request_id);
    return Relay<integration::EvolutionCommandExecuteResult>(
        store_, request.request_id, kWrite, "POST", "/api/evolution/commands/execute", integration::DumpJson(body));
  });
}

Result<integration::AutoResearchProjectCapabilities> Service::GetAutoResearchCapabilities(
    const integration::EvolutionReadRequest& request) {
  return Guard<integration::AutoResearchProjectCapabilities>(
      kLabel, "GetAutoResearchCapabilities", [&]() -> Result<integration::AutoResearchProjectCapabilities> {
        return AutoResearch<integration::AutoResearchProjectCapabilities>(
            request.request_id, kRead, "GET", "/api/autoresearch/project/capabilities", std::nullopt);
      });
}

Result<integration::AutoResearchProjectListResponse> Service::ListAutoResearchProjects(
    const integration::EvolutionReadRequest& request) {
  return Guard<integration::AutoResearchProjectListResponse>(
      kLabel, "ListAutoResearchProjects", [&]() -> Result<integration::AutoResearchProjectListResponse> {
        return AutoResearch<integration::AutoResearchProjectListResponse>(request.request_id, kRead, "GET",
                                                                          "/api/autoresearch/project", std::nullopt);
      });
}

Result<integration::AutoResearchProjectDetailResponse> Service::GetAutoResearchProject(
    const integration::AutoResearchProjectRequest& request) {
  return Guard<integration::AutoResearchProjectDetailResponse>(
      kLabel, "GetAutoResearchProject", [&]() -> Result<integration::AutoResearchProjectDetailResponse> {
        if (Blank(request.project_id)) return Fail(InvalidArgument("project_id is required", request.request_id));
        return AutoResearch<integration::AutoResearchProjectDetailResponse>(
            request.request_id, kRead, "GET", "/api/autoresearch/project/" + PathSegment(request.project_id),
            std::nullopt);
      });
}

Result<integration::AutoResearchProjectMutationResponse> Service::DispatchAutoResearchProject(
    const integration::AutoResearchProjectDispatchRequest& request) {
  return Guard<integration::AutoResearchProjectMutationResponse>(
      kLabel, "DispatchAutoResearchProject", [&]() -> Result<integration::AutoResearchProjectMutationResponse> {
        Json body = {{"operation", request.operation}, {"operation_id", request.operation_id}};
        Present(body, "project_id", request.project_id);
        if (request.expected_revision) body["expected_revision"] = *request.expected_revision;
        if (request.restore_revision) body["restore_revision"] = *request.restore_revision;
        Present(body, "creation_key", request.creation_key);
        if (request.definition) {
          integration::EncodeRecord(integration::AutoResearchProjectDefinition::Descriptor(), &*request.definition,
                                    body["definition"]);
        }
        Present(body, "status", request.status);
        return AutoResearch<integration::AutoResearchProjectMutationResponse>(
            request.request_id, kWrite, "POST", "/api/autoresearch/project", integration::DumpJson(body));
      });
}

Result<integration::AutoResearchSetupSnapshot> Service::GetAutoResearchSetup(
    const integration::EvolutionReadRequest& request) {
  return Guard<integration::AutoResearchSetupSnapshot>(
      kLabel, "GetAutoResearchSetup", [&]() -> Result<integration::AutoResearchSetupSnapshot> {
        return AutoResearch<integration::AutoResearchSetupSnapshot>(request.request_id, kRead, "GET",
                                                                    "/api/autoresearch/setup", std::nullopt);
      });
}

Result<integration::Empty> Service::CancelRequests(const integration::CancelRequest& request) {
  return sidecar::managementrelay::Cancel(store_, kLabel, request);
}

Result<integration::EvolutionDeleteResponse> Service::DeleteEvolutionAsset(std::string_view kind, std::string_view id) {
  std::string lowered(integration::TrimSpace(kind));
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  const std::string route =
      (lowered == "capsule" ? "/api/evolution/capsules/" : "/api/evolution/genes/") + PathSegment(id);
  // A blank id registers nothing: this call cannot be cancelled by id.
  sidecar::kit::PendingRequest pending = store_.Begin("", kRead);
  auto answer = sidecar::kit::RelayRequest(pending.context(), relay_, "DELETE", route, {}, std::nullopt);
  if (!answer) return Fail(sidecar::kit::IntegrationFailure(answer.error(), 0, "", ""));
  if (answer->status < 200 || answer->status > 299) {
    return Fail(sidecar::kit::IntegrationFailure(std::nullopt, answer->status, answer->body, ""));
  }
  // Engines answer a deletion with {}, {"deleted":bool} or no JSON at all;
  // only an explicit boolean says anything but "deleted".
  integration::EvolutionDeleteResponse out{.deleted = true};
  auto decoded = integration::ParseJson(answer->body);
  if (decoded && decoded->is_object()) {
    const auto found = decoded->find("deleted");
    if (found != decoded->end() && found->is_boolean()) out.deleted = found->get<bool>();
  }
  return out;
}

Result<integration::EvolutionCapsulesPage> Service::EvolutionCapsulesWithin(
    const ctx::Context& context, const integration::EvolutionListRequest& request) {
  return store_.Call<integration::EvolutionCapsulesPage>(context, "GET", ListRoute("/api/evolution/capsules", request),
                                                         std::nullopt, request.request_id);
}

Result<integration::EvolutionEventsPage> Service::EvolutionEventsWithin(
    const ctx::Context& context, const integration::EvolutionListRequest& request) {
  return store_.Call<integration::EvolutionEventsPage>(context, "GET", ListRoute("/api/evolution/events", request),
                                                       std::nullopt, request.request_id);
}

Result<integration::EvolutionGenesPage> Service::EvolutionGenesWithin(
    const ctx::Context& context, const integration::EvolutionListRequest& request) {
  return store_.Call<integration::EvolutionGenesPage>(context, "GET", ListRoute("/api/evolution/genes", request),
                                                      std::nullopt, request.request_id);
}

Result<integration::EvolutionSnapshot> Service::EvolutionSnapshotWithin(
    const ctx::Context& context, const integration::EvolutionReadRequest& request) {
  return store_.Call<integration::EvolutionSnapshot>(context, "GET", "/api/evolution", std::nullopt,
                                                     request.request_id);
}

}  // namespace zolt::evolution
