// The memory, evolution and auto-research records through the codec: what
// each always writes (null when absent), what it leaves out when empty or
// absent, the engine keys it drops, and the free JSON it passes untouched.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/evolution_records.h"
#include "backend/contract/integration/memory_records.h"

namespace zolt::integration {
namespace {

using RoundTrip = std::function<Result<std::string>(std::string_view)>;

// Decoded as an engine answer is (absent lists filled), then encoded for the
// page.
template <typename R>
RoundTrip Answer() {
  return [](std::string_view text) -> Result<std::string> {
    R record = TRY(Decode<R>(text));
    FillAbsentLists(record);
    return Encode(record);
  };
}

TEST(MemoryEvolutionRecords, RoundTripWritesWhatEachRecordListsInItsOrder) {
  const struct {
    const char* name;
    RoundTrip through;
    std::string in;
    std::string out;
  } cases[] = {
      // Evolution.
      {"genes page: null items become [], null by_category stays null, extra key dropped",
       Answer<EvolutionGenesPage>(), R"({"items":null,"by_category":null,"page":{"page":2},"next":"x"})",
       R"({"items":[],"page":{"page":2,"limit":0,"total":0},"by_category":null})"},
      {"genes page without items", Answer<EvolutionGenesPage>(), R"({"by_category":{"a":1}})",
       R"({"items":[],"page":{"page":0,"limit":0,"total":0},"by_category":{"a":1}})"},
      {"snapshot: last_event_at absent is null, user_gene_count absent left out, false flags left out",
       Answer<EvolutionSnapshot>(), R"({"assets_dir":"/a","gene_count":3,"evolution_enabled":false,"hub_status":"ok"})",
       R"({"assets_dir":"/a","gene_count":3,"recent_event_count":0,"last_event_at":null,"hub_status":"ok"})"},
      {"snapshot: a present count and status kept", Answer<EvolutionSnapshot>(),
       R"({"user_gene_count":2,"last_event_at":"t","judge_enabled":true,)"
       R"("active_evolution_status":{"enabled":false,"intervalSeconds":0,"lastRunAt":""}})",
       R"({"assets_dir":"","gene_count":0,"user_gene_count":2,"recent_event_count":0,"last_event_at":"t",)"
       R"("hub_status":"","active_evolution_status":{"enabled":false,"intervalSeconds":0,"lastRunAt":""},)"
       R"("judge_enabled":true})"},
      {"capsule row: raw passes with its null list; optional texts written when present, even empty",
       Answer<EvolutionCapsuleRow>(),
       R"({"id":"c","raw":{"list":null,"b":[null,1]},"gene_id":"","model":null,"has_diff":false,"cost_usd":0})",
       R"({"id":"c","gene_id":"","outcome_status":"","terminal_state":null,"cost_usd":0.0,)"
       R"("raw":{"list":null,"b":[null,1]}})"},
      {"gene row: raw of any kind unchanged, absent raw null", Answer<EvolutionGeneRow>(), R"({"id":"g","raw":"x"})",
       R"({"id":"g","category":"","signals":[],"strategy_steps":0,"validation_steps":0,"origin":"","raw":"x"})"},
      {"run summary: admission summary only when present, its zero counts left out", Answer<EvolutionRunSummary>(),
       R"({"run_id":"r","admission_summary":{"admitted_count":0,"total_injected_tokens":0}})",
       R"({"run_id":"r","capsule_id":"","outcome_status":"","has_diff":false,)"
       R"("admission_summary":{"total_injected_tokens":0}})"},
      {"run admission in camel case, its ledger's nullable members null", Answer<EvolutionRunAdmission>(),
       R"({"runId":"r","run_id":"dropped","ledger":{"run_id":"r"},"outcome":{"status":"ok","modelName":"m"}})",
       R"({"runId":"r","ledger":{"schema_version":0,"run_id":"r","session_id":null,"turn_id":null,)"
       R"("model_name":null,"outcome_status":null,"outcome_score":null,"items":[],"artifact_content_hash":null,)"
       R"("artifact_segment_index":null,"artifact_flattened_offset":null,"unattributed_missing_reason_counts":null,)"
       R"("summary":{}},"outcome":{"status":"ok","modelName":"m"}})"},
      {"savings: nullable members null, empty per_domain left out", Answer<SavingsAggregate>(),
       R"({"tier":"low","per_domain":{},"currency":null})",
       R"({"sample_sufficient":false,"hit_count":0,"hub_genes_reused":0,"local_genes_reused":0,"holdout_count":0,)"
       R"("median_reduction_ratio":null,"cumulative_saving_tokens_est":null,"cumulative_saving_cost_est":null,)"
       R"("currency":null,"tier":"low","control_arm":{"enabled":false,"rate":0.0,"rate_env_var":""},)"
       R"("method_version":""})"},
      {"validate result: an absent preview is written with its members empty", Answer<EvolutionCommandValidateResult>(),
       R"({"status":"ok","operation":"o","validation_id":"v"})",
       R"({"validation_id":"v","status":"ok","operation":"o","issues":[],"requires_confirmation":false,)"
       R"("preview":{"source":"","assets":[],"writes_files":false,"publishes_publicly":false,)"
       R"("may_consume_credits":false,"notes":[]}})"},
      {"set-up: camel case, adapterId nullable, minimumMemoryMib only when present", Answer<AutoResearchSetupSnapshot>(),
       R"({"schemaVersion":1,"config":{"execution":{"gpu":{"kind":"none","minimumMemoryMib":0}}}})",
       R"({"schemaVersion":1,"configured":false,"revision":0,"fingerprint":"","config":{"schemaVersion":0,)"
       R"("provider":{"providerId":"","modelId":"","credential":{"kind":""}},"externalSources":[],)"
       R"("codeCli":{"kind":"","required":false},"execution":{"docker":"","gpu":{"kind":"none","minimumMemoryMib":0},)"
       R"("webSweAdapter":{"requirement":"","adapterId":null},"sandboxStrength":""},"proxy":"",)"
       R"("resources":{"maxWallTimeSeconds":0,"maxParallelTasks":0,"maxInputTokens":0,"maxOutputTokens":0,)"
       R"("maxCostMicroUsd":0,"maxDiskMib":0},"permission":{"mode":""}}})"},
      {"project: previous_revision 0 written when present, empty constraint lists left out",
       Answer<AutoResearchProject>(),
       R"({"project_id":"p","previous_revision":0,"definition":{"root_goal":"g","constraints":[]}})",
       R"({"contract_version":0,"schema_version":0,"capability_version":0,"project_id":"p","revision":0,)"
       R"("previous_revision":0,"definition":{"root_goal":"g"},"status":"","provenance":{"creation_request_digest":""},)"
       R"("operation_receipts":[],"created_at_ms":0,"updated_at_ms":0})"},
      // Memory.
      {"profile answer with ok false keeps its error and versions", Answer<UserProfileResponse>(),
       R"({"ok":false,"error":"version conflict","expectedVersion":3,"actualVersion":4,"fields":[]})",
       R"({"ok":false,"error":"version conflict","expectedVersion":3,"actualVersion":4})"},
      {"recycle bin page: nextCursor and memoryExpiresAt null when absent", Answer<MemoryRecycleBinPage>(),
       R"({"ok":true,"items":[{"id":"m"}]})",
       R"({"ok":true,"retentionDays":0.0,"total":0,"nextCursor":null,"items":[{"id":"m","kind":"","content":"",)"
       R"("deletedBy":"","deletedAt":0,"expiresAt":0,"memoryExpiresAt":null,"memoryExpired":false}]})"},
      {"create request: an empty kind is written, absent ones and empty lists left out", Answer<CreateMemoryRequest>(),
       R"({"content":"c","kind":"","tags":[],"scope":{"type":"project","key":""},"request_id":"r"})",
       R"({"content":"c","kind":"","scope":{"type":"project"},"request_id":"r"})"},
      {"recall hit: details object passes unchanged, empty details left out", Answer<RecallHit>(),
       R"({"id":"h","details":{"n":null},"channels":[],"reuseCount":0})",
       R"({"id":"h","kind":"","sourceWorld":"","content":"","score":0.0,"origin":"","reviewState":"","credit":"",)"
       R"("details":{"n":null}})"},
      {"cockpit: observedAt of any kind kept, reason only when present", Answer<GovernanceCockpitSnapshot>(),
       R"({"schemaVersion":1,"evolution":{"source":{"kind":"k","observedAt":5},"items":[null,{"a":1}]}})",
       R"({"schemaVersion":1,"generatedAt":"","revision":"",)"
       R"("sessionLineage":{"availability":"","source":{"kind":"","observedAt":null},"items":[],"truncated":false},)"
       R"("evolution":{"availability":"","source":{"kind":"k","observedAt":5},"items":[null,{"a":1}],"truncated":false},)"
       R"("memoryLifecycle":{"availability":"","source":{"kind":"","observedAt":null},"items":[],"truncated":false},)"
       R"("recallProvenance":{"availability":"","source":{"kind":"","observedAt":null},"items":[],"truncated":false},)"
       R"("semanticEffectGate":{"availability":"","source":{"kind":"","observedAt":null},"reason":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> out = c.through(c.in);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, c.out);
  }
}

TEST(MemoryEvolutionRecords, TypesAreReadStrictly) {
  const struct {
    const char* name;
    RoundTrip through;
    std::string in;
  } cases[] = {
      {"a text count", Answer<EvolutionSnapshot>(), R"({"gene_count":"3"})"},
      {"a list of numbers for a map", Answer<EvolutionGenesPage>(), R"({"by_category":[1]})"},
      {"a number for the profile", Answer<UserProfileResponse>(), R"({"profile":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.through(c.in).has_value());
  }
}

}  // namespace
}  // namespace zolt::integration
