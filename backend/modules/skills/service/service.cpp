#include "backend/modules/skills/service/service.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/managementrelay/call.h"
#include "backend/modules/sidecar/sessionrelay/route.h"

namespace zolt::skills {
namespace {

using namespace std::chrono_literals;
using integration::Json;
using sidecar::managementrelay::Blank;
using sidecar::managementrelay::Guard;
using sidecar::managementrelay::InvalidArgument;
using sidecar::managementrelay::Relay;

constexpr std::string_view kLabel = "IntegrationSkillsAPI.";

std::string SkillRoute(std::string_view id) { return "/api/skills/" + sidecar::sessionrelay::PathSegment(id); }

Json Texts(const integration::List<std::string>& texts) { return texts ? Json(*texts) : Json(nullptr); }

}  // namespace

Result<integration::SkillListResponse> Service::ListSkills(const integration::SkillsReadRequest& request) {
  return Guard<integration::SkillListResponse>(kLabel, "ListSkills", [&] {
    return Relay<integration::SkillListResponse>(store_, request.request_id, 20s, "GET", "/api/skills");
  });
}

Result<integration::SkillMutationResponse> Service::UpsertSkill(const integration::SkillUpsertRequest& request) {
  return Guard<integration::SkillMutationResponse>(kLabel, "UpsertSkill",
                                                   [&]() -> Result<integration::SkillMutationResponse> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    const integration::SkillCapabilities& caps = request.capabilities;
    const Json body = {{"id", request.id},
                       {"version", request.version},
                       {"description", request.description},
                       {"authors", Texts(request.authors)},
                       {"keywords", Texts(request.keywords)},
                       {"capabilities",
                        {{"allow_bash", caps.allow_bash},
                         {"allow_filesystem_write", caps.allow_filesystem_write},
                         {"allow_web_fetch", caps.allow_web_fetch},
                         {"allow_web_search", caps.allow_web_search},
                         {"allowed_domains", Texts(caps.allowed_domains)}}},
                       {"body", request.body}};
    return Relay<integration::SkillMutationResponse>(store_, request.request_id, 30s, "POST", "/api/skills",
                                                     integration::DumpJson(body));
  });
}

Result<integration::SkillDetail> Service::GetSkill(const integration::SkillDetailRequest& request) {
  return Guard<integration::SkillDetail>(kLabel, "GetSkill", [&]() -> Result<integration::SkillDetail> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    return Relay<integration::SkillDetail>(store_, request.request_id, 20s, "GET", SkillRoute(request.id));
  });
}

Result<integration::SkillMutationResponse> Service::DeleteSkill(const integration::SkillDetailRequest& request) {
  return Guard<integration::SkillMutationResponse>(kLabel, "DeleteSkill",
                                                   [&]() -> Result<integration::SkillMutationResponse> {
    if (Blank(request.id)) return Fail(InvalidArgument("id is required", request.request_id));
    return Relay<integration::SkillMutationResponse>(store_, request.request_id, 20s, "DELETE",
                                                     SkillRoute(request.id));
  });
}

Result<integration::Empty> Service::CancelRequests(const integration::CancelRequest& request) {
  return sidecar::managementrelay::Cancel(store_, kLabel, request);
}

}  // namespace zolt::skills
