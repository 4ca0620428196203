// The evolution and auto-research members of the bound engine object: each
// checks that the evolution service is wired and hands it the page's request
// unchanged, adding no check or default of its own.

#include "backend/modules/sidecar/api/sidecar_api.h"

namespace zolt::sidecar::api {

#define ZOLT_EVOLUTION_MEMBER(Result_, Member, Request)                                           \
  Result<Result_> SidecarAPI::Member(const integration::Request& request) {                       \
    if (Result<void> wired = RequireService(services_.evolution, "evolution", request.request_id); \
        !wired) {                                                                                 \
      return std::unexpected(std::move(wired).error());                                           \
    }                                                                                             \
    return services_.evolution->Member(request);                                                  \
  }

ZOLT_EVOLUTION_MEMBER(integration::EvolutionSnapshot, GetEvolutionSnapshot, EvolutionReadRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionGenesPage, ListEvolutionGenes, EvolutionListRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionCapsulesPage, ListEvolutionCapsules, EvolutionListRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionEventsPage, ListEvolutionEvents, EvolutionListRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionGraph, GetEvolutionGraph, EvolutionGraphRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionAssetMap, GetEvolutionAssetMap, EvolutionAssetMapRequest)
ZOLT_EVOLUTION_MEMBER(integration::PackAdviceSnapshot, GetEvolutionPackAdvice, EvolutionReadRequest)
ZOLT_EVOLUTION_MEMBER(integration::SavingsAggregate, GetEvolutionSavings, EvolutionReadRequest)
ZOLT_EVOLUTION_MEMBER(std::vector<integration::EvolutionRunSummary>, ListEvolutionRunsBySession,
                      EvolutionRunsBySessionRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionRunContext, GetEvolutionRun, EvolutionRunRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionCommandValidateResult, ValidateEvolutionCommand,
                      EvolutionCommandValidateRequest)
ZOLT_EVOLUTION_MEMBER(integration::EvolutionCommandExecuteResult, ExecuteEvolutionCommand,
                      EvolutionCommandExecuteRequest)
ZOLT_EVOLUTION_MEMBER(integration::AutoResearchProjectCapabilities, GetAutoResearchCapabilities, EvolutionReadRequest)
ZOLT_EVOLUTION_MEMBER(integration::AutoResearchProjectListResponse, ListAutoResearchProjects, EvolutionReadRequest)
ZOLT_EVOLUTION_MEMBER(integration::AutoResearchProjectDetailResponse, GetAutoResearchProject,
                      AutoResearchProjectRequest)
ZOLT_EVOLUTION_MEMBER(integration::AutoResearchProjectMutationResponse, DispatchAutoResearchProject,
                      AutoResearchProjectDispatchRequest)
ZOLT_EVOLUTION_MEMBER(integration::AutoResearchSetupSnapshot, GetAutoResearchSetup, EvolutionReadRequest)

#undef ZOLT_EVOLUTION_MEMBER

}  // namespace zolt::sidecar::api
