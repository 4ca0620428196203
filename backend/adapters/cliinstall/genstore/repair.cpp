// Rebuilding a generation that exists but no longer verifies: when it is
// allowed, which records the rebuild must carry so the pointers' promises stay
// true, and the swap that keeps the old directory until the new one is in.

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/genstore/store_internal.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/random.h"

namespace zolt::cliinstall::genstore {

namespace {

Error Plain(std::string text) { return Error(std::move(text)); }

bool NotFound(const Error& err) { return errors::Is(err, errors::ErrNotExist); }

}  // namespace

namespace internal {

bool RepairableGenerationValidation(const Error& err) { return IsIntegrityError(err) || IsMissingError(err); }

Error GenerationConflictError(const Error& cause) {
  if (IsAccessError(cause)) return ClassifyStoreError("validate existing generation", cause);
  return installresult::NewCodedError(installresult::kCodeGenerationConflict, "",
                                      errors::WrapText("generation conflict: " + cause.Text(), cause));
}

}  // namespace internal

namespace {

Result<GenerationMetadata> RestorableMetadata(const GenerationRecords& wanted, const GenerationRecords& existing) {
  GenerationMetadata candidate = wanted.metadata;
  candidate.created_at = existing.metadata.created_at;
  candidate.env = existing.metadata.env;
  if (existing.metadata == candidate && existing.receipt == wanted.receipt && existing.runtime == wanted.runtime) {
    return candidate;
  }
  return Fail(Plain("referenced generation describes different content"));
}

}  // namespace

Result<GenerationStore::Promise> GenerationStore::GenerationPromise(std::string_view id) const {
  Promise promise;
  const auto add = [&](const ActiveGeneration& pointer) {
    if (pointer.generation_id == id) promise.fingerprints.push_back(pointer.fingerprint);
    if (!pointer.previous_id.empty() && pointer.previous_id == id) {
      promise.fingerprints.push_back(pointer.previous_fingerprint);
    }
  };
  if (auto active = ReadActive(); active) {
    add(*active);
  } else if (!internal::PointerMissing(active.error())) {
    return Fail(errors::WrapText("read active references: " + active.error().Text(), active.error()));
  }
  if (auto candidate = ReadPointer(root_ + "/" + std::string(kCandidateFile)); candidate) {
    add(*candidate);
  } else if (!internal::PointerMissing(candidate.error())) {
    return Fail(errors::WrapText("read candidate references: " + candidate.error().Text(), candidate.error()));
  }
  promise.referenced = !promise.fingerprints.empty();
  return promise;
}

Result<GenerationRecords> GenerationStore::ExistingGenerationRecords(std::string_view id) const {
  const std::string dir = GenerationDir(id);
  std::string bytes[3];
  const std::string_view names[3] = {kMetadataFile, kReceiptFile, kRuntimeFile};
  for (int i = 0; i < 3; ++i) {
    auto read = ReadRegularNoFollow(dir + "/" + std::string(names[i]));
    if (!read) return Fail(ValidationAccess(read.error()));
    bytes[i] = std::move(*read);
  }
  return internal::ParseValidatedRecords(id, bytes[0], bytes[1], bytes[2]);
}

Result<GenerationStore::RepairPlan> GenerationStore::PlanGenerationRepair(std::string_view id,
                                                                          const Error& validation_error,
                                                                          const Records& records) const {
  if (!internal::RepairableGenerationValidation(validation_error)) return Fail(validation_error);
  const Promise promise = TRY(GenerationPromise(id));
  if (!promise.referenced) return RepairPlan{.metadata = records.metadata, .referenced = false};
  auto existing = ExistingGenerationRecords(id);
  if (!existing) {
    if (IsAccessError(existing.error())) return Fail(existing.error());
    // Records lost or damaged: nothing is left to restore.
    return RepairPlan{.metadata = records.metadata, .referenced = true};
  }
  const std::string fingerprint =
      TRY(FingerprintRecords(existing->metadata, existing->receipt, existing->runtime));
  for (const std::string& promised : promise.fingerprints) {
    if (promised != fingerprint) return RepairPlan{.metadata = records.metadata, .referenced = true};
  }
  // The pointers promise exactly these records: the rebuild must reproduce
  // them, so its fingerprint stays what the pointers hold.
  return RepairPlan{.metadata = TRY(RestorableMetadata(records, *existing)), .referenced = true};
}

Result<void> GenerationStore::RejectUnsanctionedReference(std::string_view id, const RepairPlan& plan) const {
  auto promise = GenerationPromise(id);
  if (!promise) return Fail(internal::GenerationConflictError(promise.error()));
  if (promise->referenced && !plan.referenced) {
    return Fail(internal::GenerationConflictError(Plain("generation became referenced during repair")));
  }
  return Ok();
}

Result<void> GenerationStore::RestoreGenerationBackup(const std::string& generation_dir,
                                                      const std::string& backup) const {
  TRY(internal::RequireAbsent(fs_, generation_dir, "cannot restore generation backup over an existing path",
                              "inspect generation before restore"));
  if (auto renamed = fs_.rename_dir(backup, generation_dir); !renamed) {
    return Fail(ClassifyStoreError("restore generation backup", renamed.error()));
  }
  if (auto synced = fs_.sync_dir(GenerationsDir()); !synced) {
    return Fail(ClassifyStoreError("sync restored generation", synced.error()));
  }
  return Ok();
}

Result<GenerationStore::ReplaceOutcome> GenerationStore::ReplaceCorruptGeneration(
    std::string_view id, const std::string& generation_dir, const std::string& build_dir, const RepairPlan& plan,
    const Records& records) const {
  const auto reinspect = [&](std::string_view step) -> Result<void> {
    auto st = fs_.lstat(generation_dir);
    if (!st) return Fail(ClassifyStoreError(step, st.error()));
    return CheckRealDir(*st);
  };
  TRY(reinspect("reinspect generation"));
  Records planned = records;
  planned.metadata = plan.metadata;
  if (MatchesGeneration(id, planned)) {
    // Another writer repaired it first.
    if (auto removed = fs_.remove_all(build_dir); !removed) {
      return Fail(ClassifyStoreError("remove redundant generation temp", removed.error()));
    }
    return ReplaceOutcome{.already_intact = true};
  }
  TRY(reinspect("reinspect generation before repair"));
  auto token = sys::RandomHex(16);
  if (!token) return Fail(errors::WrapText("create generation repair token: " + token.error().Text(), token.error()));
  const std::string backup = generation_dir + std::string(kRepairInfix) + *token;
  TRY(internal::RequireAbsent(fs_, backup, "generation repair backup already exists",
                              "inspect generation repair backup"));
  if (auto renamed = fs_.rename_dir(generation_dir, backup); !renamed) {
    return Fail(ClassifyStoreError("quarantine corrupt generation", renamed.error()));
  }
  // generations/<id> is absent until the build is renamed in.
  if (auto allowed = RejectUnsanctionedReference(id, plan); !allowed) {
    return Fail(internal::JoinErrors(allowed.error(), RestoreGenerationBackup(generation_dir, backup)));
  }
  if (auto renamed = fs_.rename_dir(build_dir, generation_dir); !renamed) {
    return Fail(internal::JoinErrors(ClassifyStoreError("publish repaired generation", renamed.error()),
                           RestoreGenerationBackup(generation_dir, backup)));
  }
  return ReplaceOutcome{.backup_path = backup};
}

Result<void> GenerationStore::RollbackGenerationRepair(std::string_view id, const std::string& generation_dir,
                                                       const std::string& backup, const RepairPlan& plan) const {
  // A pointer that now names the rebuilt generation keeps it.
  TRY(RejectUnsanctionedReference(id, plan));
  if (auto st = fs_.lstat(generation_dir); st) {
    TRY(CheckRealDir(*st));
    if (auto removed = fs_.remove_all(generation_dir); !removed) {
      return Fail(ClassifyStoreError("remove failed repaired generation", removed.error()));
    }
  } else if (!NotFound(st.error())) {
    return Fail(ClassifyStoreError("inspect failed repaired generation", st.error()));
  }
  return RestoreGenerationBackup(generation_dir, backup);
}

Result<void> GenerationStore::RemoveGenerationBackups(const std::string& generation_dir) const {
  const std::string parent = sys::DirName(generation_dir);
  auto names = fs_.read_dir(parent);
  if (!names) return Fail(ClassifyStoreError("list generation repair backups", names.error()));
  const std::string prefix = sys::BaseName(generation_dir) + std::string(kRepairInfix);
  std::vector<Error> failures;
  int removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string path = parent + "/" + name;
    auto st = fs_.lstat(path);
    if (!st) {
      failures.push_back(ClassifyStoreError("inspect generation repair backup", st.error()));
      continue;
    }
    if (auto real = CheckRealDir(*st); !real) {
      failures.push_back(real.error());
      continue;
    }
    if (auto gone = fs_.remove_all(path); !gone) {
      failures.push_back(ClassifyStoreError("remove generation repair backup", gone.error()));
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    if (auto synced = fs_.sync_dir(parent); !synced) failures.push_back(synced.error());
  }
  if (failures.empty()) return Ok();
  return Fail(errors::Join(std::move(failures)));
}

}  // namespace zolt::cliinstall::genstore
