#pragma once
// The engine's skills, relayed for the page: list, read, add or replace, and
// delete. Each operation that names a skill refuses a blank id ("id is
// required") before anything is sent, registers its request id in this
// domain's registry for its time limit (30 s to write, 20 s otherwise),
// sends one call through the integration relay and decodes the answer. Ids
// go into the route untrimmed, escaped as one path segment. Every failure is
// an IntegrationError carrying the trimmed request id. Each operation runs
// under the binding guard "IntegrationSkillsAPI.<operation>".
//
//   skills::Service skills(relay.get());
//   auto detail = skills.GetSkill({.id = "a b"});  // GET /api/skills/a%20b
//
// Thread-safety: any thread; calls block until answered, timed out or
// cancelled. The relay (null: every call fails "unavailable") outlives the
// service.

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/addon_records.h"
#include "backend/contract/integration/services.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"

namespace zolt::skills {

class Service final : public integration::SkillsService {
 public:
  explicit Service(sidecar::relay::GatewayHTTPRelay* relay) : store_(relay) {}

  Result<integration::SkillListResponse> ListSkills(const integration::SkillsReadRequest& request) override;
  // Sends the seven members id, version, description, authors, keywords,
  // capabilities and body, all always written (a list left out as null).
  Result<integration::SkillMutationResponse> UpsertSkill(const integration::SkillUpsertRequest& request) override;
  Result<integration::SkillDetail> GetSkill(const integration::SkillDetailRequest& request) override;
  Result<integration::SkillMutationResponse> DeleteSkill(const integration::SkillDetailRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

 private:
  sidecar::kit::RelayStore store_;
};

}  // namespace zolt::skills
