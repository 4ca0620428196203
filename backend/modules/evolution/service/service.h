#pragma once
// The engine's evolution store (genes, capsules, events, runs, pack advice,
// savings) and its auto-research projects, relayed for the page: each
// operation registers its request id in this domain's registry (20 s for
// reads, 30 s for the command steps and the project dispatch), sends one call
// under /api/evolution or /api/autoresearch through the integration relay and
// decodes the answer. Every failure is an IntegrationError carrying the
// trimmed request id; only a blank session, run or project id is refused
// before the call. Each operation runs under the binding guard
// "IntegrationEvolutionAPI.<operation>".
//
//   evolution::Service evolution(relay.get());
//   auto run = evolution.GetEvolutionRun({.run_id = "a/b"});  // GET /api/evolution/runs/a%2Fb
//
// Two desktop-internal roads share the domain's relay: the hub exchange's
// asset deletion (DeleteEvolutionAsset) and its context-bound reads (the
// ...Within methods), neither guarded nor registered under a request id.
//
// Thread-safety: any thread; calls block until answered, timed out or
// cancelled. The relay (null: every call fails) outlives the service.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/contract/integration/evolution_records.h"
#include "backend/contract/integration/services.h"
#include "backend/modules/sidecar/kit/kit.h"
#include "backend/modules/sidecar/relay/gateway_http_relay.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::evolution {

class Service final : public integration::EvolutionService {
 public:
  explicit Service(sidecar::relay::GatewayHTTPRelay* relay) : relay_(relay), store_(relay) {}

  Result<integration::EvolutionSnapshot> GetEvolutionSnapshot(
      const integration::EvolutionReadRequest& request) override;
  // The list query: q when not blank (sent untrimmed), page and limit when
  // greater than 0; keys sorted, form-encoded; no query when none applies.
  Result<integration::EvolutionGenesPage> ListEvolutionGenes(const integration::EvolutionListRequest& request) override;
  Result<integration::EvolutionCapsulesPage> ListEvolutionCapsules(
      const integration::EvolutionListRequest& request) override;
  Result<integration::EvolutionEventsPage> ListEvolutionEvents(
      const integration::EvolutionListRequest& request) override;
  // The graph query: focus and session_id when not blank (untrimmed), limit
  // when greater than 0.
  Result<integration::EvolutionGraph> GetEvolutionGraph(const integration::EvolutionGraphRequest& request) override;
  Result<integration::EvolutionAssetMap> GetEvolutionAssetMap(
      const integration::EvolutionAssetMapRequest& request) override;
  Result<integration::PackAdviceSnapshot> GetEvolutionPackAdvice(
      const integration::EvolutionReadRequest& request) override;
  Result<integration::SavingsAggregate> GetEvolutionSavings(const integration::EvolutionReadRequest& request) override;
  // "session_id is required" when blank; the id is sent untrimmed as one path
  // segment. A null answer is the empty list.
  Result<std::vector<integration::EvolutionRunSummary>> ListEvolutionRunsBySession(
      const integration::EvolutionRunsBySessionRequest& request) override;
  // "run_id is required" when blank; sent untrimmed as one path segment.
  Result<integration::EvolutionRunContext> GetEvolutionRun(const integration::EvolutionRunRequest& request) override;
  // Sends command, operation, surface, dry_run and require_confirmation
  // always (false as false), target, session_id, workspace_cwd, intent and
  // client_request_id only when present (also when empty).
  Result<integration::EvolutionCommandValidateResult> ValidateEvolutionCommand(
      const integration::EvolutionCommandValidateRequest& request) override;
  // Sends validation_id, operation and confirm always, target and
  // client_request_id only when present.
  Result<integration::EvolutionCommandExecuteResult> ExecuteEvolutionCommand(
      const integration::EvolutionCommandExecuteRequest& request) override;

  // The auto-research operations. An engine refusal whose body is a JSON
  // object with the key "error" carries that whole object as its details.
  Result<integration::AutoResearchProjectCapabilities> GetAutoResearchCapabilities(
      const integration::EvolutionReadRequest& request) override;
  Result<integration::AutoResearchProjectListResponse> ListAutoResearchProjects(
      const integration::EvolutionReadRequest& request) override;
  // "project_id is required" when blank; sent untrimmed as one path segment.
  Result<integration::AutoResearchProjectDetailResponse> GetAutoResearchProject(
      const integration::AutoResearchProjectRequest& request) override;
  // Sends operation and operation_id always, the other members only when
  // present; every project change goes to the one route.
  Result<integration::AutoResearchProjectMutationResponse> DispatchAutoResearchProject(
      const integration::AutoResearchProjectDispatchRequest& request) override;
  Result<integration::AutoResearchSetupSnapshot> GetAutoResearchSetup(
      const integration::EvolutionReadRequest& request) override;

  Result<integration::Empty> CancelRequests(const integration::CancelRequest& request) override;

  // Deletes one capsule (`kind` "capsule" after trimming, in any case) or
  // otherwise one gene, `id` untrimmed as one path segment, within 20 s.
  // A 2xx answer is `deleted` true unless its body is an object whose
  // `deleted` is a boolean, which is then taken; any other failure is the
  // IntegrationError with `deleted` false.
  Result<integration::EvolutionDeleteResponse> DeleteEvolutionAsset(std::string_view kind, std::string_view id);

  // The reads of the table above bounded only by `context`: same routes,
  // queries and failures.
  Result<integration::EvolutionCapsulesPage> EvolutionCapsulesWithin(const ctx::Context& context,
                                                                     const integration::EvolutionListRequest& request);
  Result<integration::EvolutionEventsPage> EvolutionEventsWithin(const ctx::Context& context,
                                                                 const integration::EvolutionListRequest& request);
  Result<integration::EvolutionGenesPage> EvolutionGenesWithin(const ctx::Context& context,
                                                               const integration::EvolutionListRequest& request);
  Result<integration::EvolutionSnapshot> EvolutionSnapshotWithin(const ctx::Context& context,
                                                                 const integration::EvolutionReadRequest& request);

 private:
  // One auto-research call, registered under `request_id` for `limit`.
  template <typename R>
  Result<R> AutoResearch(std::string_view request_id, std::chrono::nanoseconds limit, std::string_view verb,
                         const std::string& route, std::optional<std::string> body);

  sidecar::relay::GatewayHTTPRelay* relay_;
  sidecar::kit::RelayStore store_;
};

}  // namespace zolt::evolution
