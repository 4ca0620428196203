// Reconcile: bringing a store that a crash, power loss or failed disk left
// between states back to one that can be trusted, without the network.

#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/genstore/store_internal.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::cliinstall::genstore {

namespace {

namespace ir = installresult;

const char kNoVerifiedPrevious[] = "active generation incomplete and no verified previous generation";

std::string CodeOf(const Error& coded) {
  const auto* node = errors::As<ir::CodedError>(coded);
  return node != nullptr ? node->code : std::string();
}

// The store error of `step`, as a coded error of stage reconcile.
Error ReconcileStoreError(std::string_view step, const Error& cause) {
  return ir::ToCoded(ClassifyStoreError(step, cause), ir::kStageReconcile);
}

ReconcileOutcome Interrupted(std::optional<ActiveGeneration> active, Error coded) {
  ReconcileOutcome out;
  out.result.state = std::string(kReconcileInterrupted);
  out.result.active = std::move(active);
  out.result.code = CodeOf(coded);
  out.err = std::move(coded);
  return out;
}

ReconcileOutcome RollbackFailed(Error cause) {
  ReconcileOutcome out;
  out.result.state = std::string(kReconcileRollbackFailed);
  out.result.code = std::string(ir::kCodeRollbackFailed);
  out.err = ir::NewCodedError(ir::kCodeRollbackFailed, ir::kStageReconcile, std::move(cause));
  return out;
}

ReconcileOutcome ErrorOnly(Error err) {
  ReconcileOutcome out;
  out.err = std::move(err);
  return out;
}

}  // namespace

Result<std::string> EncodeReconcileResult(const ReconcileResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = result.state;
  if (result.active) {
    nlohmann::ordered_json active = nlohmann::ordered_json::object();
    active["schema"] = result.active->schema;
    active["generation_id"] = result.active->generation_id;
    active["fingerprint"] = result.active->fingerprint;
    if (!result.active->previous_id.empty()) active["previous_id"] = result.active->previous_id;
    if (!result.active->previous_fingerprint.empty()) {
      active["previous_fingerprint"] = result.active->previous_fingerprint;
    }
    active["activated_at"] = FormatRecordTime(result.active->activated_at);
    active["placement_seq"] = result.active->placement_seq;
    out["active"] = std::move(active);
  }
  if (!result.code.empty()) out["code"] = result.code;
  out["projection_supported"] = result.projection_supported;
  out["projection_ready"] = result.projection_ready;
  if (result.repaired_compatibility) out["repaired_compatibility"] = true;
  return canonjson::Encode(out);
}

Result<GenerationStore::Match> GenerationStore::OpenAndMatch(std::string_view id,
                                                             std::string_view fingerprint) const {
  ValidatedGeneration generation = TRY(OpenValidated(id));
  Match out;
  out.matched = generation.fingerprint() == fingerprint;
  out.generation.emplace(std::move(generation));
  return out;
}

Result<void> GenerationStore::RemoveCandidate() const {
  auto removed = fs_.remove(root_ + "/" + std::string(kCandidateFile));
  if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
    return Fail(ClassifyStoreError("remove candidate", removed.error()));
  }
  return Ok();
}

Result<GenerationStore::Compatibility> GenerationStore::RepairCompatibility(
    std::optional<ValidatedGeneration> generation, std::string_view fingerprint) const {
  if (!generation) return Fail(Integrityf("validated projection source missing"));
  if (generation->receipt().tree) {
    (void)generation->Close();
    return Compatibility{};
  }
  auto source = CreateProjectionSource(*generation, root_, fingerprint);
  (void)generation->Close();
  if (!source) return Fail(source.error());
  // No compatibility projection is kept on this platform: the check that one
  // could be made from the promised generation is all that is needed.
  (void)source->Close();
  return Compatibility{};
}

ReconcileOutcome GenerationStore::ReconcileRepairFailure(const Error& cause, const ActiveGeneration& record) const {
  if (IsAccessError(cause)) return Interrupted(record, ReconcileStoreError("repair compatibility", cause));
  return Interrupted(record, ir::NewCodedError(ir::kCodeInterrupted, ir::kStageReconcile, cause));
}

Result<void> GenerationStore::SetAsideDamagedActive() const {
  const std::string active = root_ + "/" + std::string(kActiveFile);
  if (auto renamed = fs_.rename(active, active + std::string(kCorruptSuffix)); !renamed) {
    return Fail(ClassifyStoreError("set aside damaged active pointer", renamed.error()));
  }
  if (auto synced = fs_.sync_dir(root_); !synced) {
    return Fail(ClassifyStoreError("sync parent", synced.error()));
  }
  return Ok();
}

ReconcileOutcome GenerationStore::Reconcile() {
  if (auto removed = fs_.remove(root_ + "/" + std::string(kActiveFile) + std::string(kBuildSuffix));
      !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
    return ErrorOnly(ClassifyStoreError("remove active temp", removed.error()));
  }

  auto active = ReadActive();
  if (!active) {
    const Error& err = active.error();
    if (internal::PointerMissing(err)) {
      auto candidate = fs_.lstat(root_ + "/" + std::string(kCandidateFile));
      if (!candidate) {
        if (errors::Is(candidate.error(), errors::ErrNotExist)) {
          ReconcileOutcome out;
          out.result.state = std::string(kReconcileEmpty);
          return out;
        }
        return ErrorOnly(ClassifyStoreError("inspect candidate", candidate.error()));
      }
      if (auto removed = RemoveCandidate(); !removed) return ErrorOnly(removed.error());
      ReconcileOutcome out;
      out.result.state = std::string(kReconcileInterrupted);
      out.result.code = std::string(ir::kCodeInterrupted);
      return out;
    }
    if (IsAccessError(err)) return Interrupted(std::nullopt, ReconcileStoreError("read active pointer", err));
    // A damaged pointer names nothing that can be trusted, and reconcile does
    // not guess one. It is set aside so that the next commit starts afresh
    // instead of being blocked by it for good.
    auto set_aside = SetAsideDamagedActive();
    if (!set_aside) return RollbackFailed(errors::Join({err, set_aside.error()}));
    return RollbackFailed(err);
  }

  auto current = OpenAndMatch(active->generation_id, active->fingerprint);
  if (!current && IsAccessError(current.error())) {
    return Interrupted(*active, ReconcileStoreError("verify active generation", current.error()));
  }
  if (current && current->matched) {
    if (auto removed = RemoveCandidate(); !removed) return ErrorOnly(removed.error());
    auto compatibility = RepairCompatibility(std::move(current->generation), active->fingerprint);
    if (!compatibility) return ReconcileRepairFailure(compatibility.error(), *active);
    ReconcileOutcome out;
    out.result.state = std::string(kReconcileHealthy);
    out.result.active = *active;
    out.result.projection_supported = compatibility->ready;
    out.result.projection_ready = compatibility->ready;
    out.result.repaired_compatibility = compatibility->repaired;
    return out;
  }
  if (current && current->generation) (void)current->generation->Close();

  if (active->previous_id.empty()) return RollbackFailed(Error(kNoVerifiedPrevious));
  auto previous = OpenAndMatch(active->previous_id, active->previous_fingerprint);
  if (!previous && IsAccessError(previous.error())) {
    return Interrupted(*active, ReconcileStoreError("verify previous generation", previous.error()));
  }
  if (!previous || !previous->matched) {
    if (previous && previous->generation) (void)previous->generation->Close();
    return RollbackFailed(Error(kNoVerifiedPrevious));
  }

  // Roll back to the previous generation, which verifies with its promise.
  const ActiveGeneration rollback{.schema = 4,
                                  .generation_id = active->previous_id,
                                  .fingerprint = active->previous_fingerprint,
                                  .placement_seq = active->placement_seq + 1};
  const std::string active_path = root_ + "/" + std::string(kActiveFile);
  ActiveGeneration in_force = rollback;
  if (auto written = WriteJSONDurable(active_path, rollback); !written) {
    (void)previous->generation->Close();
    if (!IsCommitUnknown(written.error())) return RollbackFailed(written.error());
    // The pointer may or may not be durable: count it only if it reads back
    // as the rollback target and that generation still verifies.
    auto reread = ReadActive();
    if (!reread) return RollbackFailed(reread.error());
    if (reread->generation_id != rollback.generation_id) return RollbackFailed(written.error());
    auto named = OpenValidated(reread->generation_id);
    if (!named) return RollbackFailed(named.error());
    if (named->fingerprint() != reread->fingerprint) {
      (void)named->Close();
      return RollbackFailed(Error("rollback fingerprint mismatch"));
    }
    in_force = *reread;
    previous->generation.emplace(std::move(*named));
  }
  if (auto removed = RemoveCandidate(); !removed) {
    (void)previous->generation->Close();
    return ErrorOnly(removed.error());
  }
  auto compatibility = RepairCompatibility(std::move(previous->generation), in_force.fingerprint);
  if (!compatibility) return ReconcileRepairFailure(compatibility.error(), in_force);
  ReconcileOutcome out;
  out.result.state = std::string(kReconcileRecovered);
  out.result.active = in_force;
  out.result.projection_supported = compatibility->ready;
  out.result.projection_ready = compatibility->ready;
  out.result.repaired_compatibility = compatibility->repaired;
  return out;
}

ReconcileOutcome ReconcileGenerationStore(const std::filesystem::path& root) {
  auto store = NewGenerationStore(root);
  if (!store) return ErrorOnly(store.error());
  ReconcileOutcome out = store->Reconcile();
  if (out.err) out.err = ir::ToCoded(*out.err, ir::kStageReconcile);
  return out;
}

}  // namespace zolt::cliinstall::genstore
