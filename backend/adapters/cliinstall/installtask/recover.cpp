#include "backend/adapters/cliinstall/installtask/recover.h"

#include "backend/adapters/cliinstall/installtask/task.h"

namespace zolt::cliinstall::installtask {
namespace {

// The profile's quick smoke with its pattern, then its full vectors, against
// the installed binary.
class TaskSmokeRunner final : public genstore::ActiveSmokeRunner {
 public:
  explicit TaskSmokeRunner(std::unique_ptr<Task> task) : task_(std::move(task)) {}
  Result<void> SmokeInstalled(const ctx::Context& context, const std::string& binary_path) override {
    const profiles::Profile& p = task_->profile();
    TRY(task_->RunSmokeExpect(context, binary_path, p.smoke.quick, p.smoke.expect_match));
    return task_->RunFullSmokeBin(context, binary_path);
  }

 private:
  std::unique_ptr<Task> task_;
};

}  // namespace

genstore::ActiveRecovery RecoverActiveLocal(const ctx::Context& context, const profiles::Profile& profile,
                                            const std::filesystem::path& dest_root) {
  return genstore::RecoverActiveWith(
      context, profile.id, dest_root, [&]() -> Result<std::unique_ptr<genstore::ActiveSmokeRunner>> {
        Options options;
        options.dest_root = dest_root;
        std::unique_ptr<Task> task = TRY(New(profile, options));
        return std::unique_ptr<genstore::ActiveSmokeRunner>(new TaskSmokeRunner(std::move(task)));
      });
}

}  // namespace zolt::cliinstall::installtask
