#include "backend/adapters/cliinstall/genstore/active_recovery.h"

#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"

namespace zolt::cliinstall::genstore {

namespace ir = installresult;

ActiveRecovery RecoverActiveWith(const ctx::Context& context, std::string_view profile_id,
                                 const std::filesystem::path& dest_root,
                                 const ActiveSmokeRunnerFactory& make_runner) {
  const std::filesystem::path root = dest_root / ".managed-v2" / std::string(profile_id);
  ReconcileOutcome reconciled = ReconcileGenerationStore(root);
  if (reconciled.err) return ActiveRecovery{.err = std::move(reconciled.err)};
  if (!reconciled.result.active) return ActiveRecovery{};
  const ActiveGeneration& active = *reconciled.result.active;

  auto store = NewGenerationStore(root);
  if (!store) return ActiveRecovery{.err = store.error()};
  auto verified = store->Verify(active.generation_id);
  if (!verified) {
    return ActiveRecovery{.result = ir::Result{.state = std::string(ir::kTaskFailed),
                                               .generation_id = active.generation_id,
                                               .code = std::string(ir::kCodeVerifyChecksumMismatch),
                                               .stage = std::string(ir::kStageVerify)},
                          .err = verified.error()};
  }

  auto runner = make_runner();
  if (!runner) return ActiveRecovery{.err = runner.error()};
  if (auto smoked = (*runner)->SmokeInstalled(context, verified->binary_path); !smoked) {
    return ActiveRecovery{.result = ir::Result{.state = std::string(ir::kTaskFailed),
                                               .generation_id = active.generation_id,
                                               .version = verified->metadata.version,
                                               .bin_path = verified->binary_path,
                                               .source_used = verified->metadata.source_used,
                                               .code = std::string(ir::kCodeSmokeFail),
                                               .stage = std::string(ir::kStageValidate)},
                          .err = smoked.error()};
  }
  return ActiveRecovery{.result = ir::Result{.state = std::string(ir::kTaskDone),
                                             .generation_id = active.generation_id,
                                             .generation_root = store->root(),
                                             .placement_seq = active.placement_seq,
                                             .profile_id = std::string(profile_id),
                                             .version = verified->metadata.version,
                                             .bin_path = verified->binary_path,
                                             .source_used = verified->metadata.source_used,
                                             .stage = std::string(ir::kStageValidate)}};
}

}  // namespace zolt::cliinstall::genstore
