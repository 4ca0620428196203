#include "backend/modules/cli-install/impl/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opsnapshot/snapshot.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/adapters/redact/redact.h"
#include "backend/modules/cli-install/impl/environment.h"
#include "backend/modules/cli-install/impl/interrupt.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::cliinstall::impl {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kAcquireTimeout = minutes(25);
constexpr auto kRunOutputGrace = seconds(30);

std::unexpected<Error> Exit(int code, std::string message) {
  return Fail(api::MakeExitError(code, std::move(message)));
}

// A raw value that is not an install profile counts as an empty one.
profiles::Profile PipelineProfile(const api::Profile& profile) {
  if (const auto* pipeline = std::any_cast<profiles::Profile>(&profile.raw)) return *pipeline;
  return {};
}

std::filesystem::path PackagesRoot(const std::filesystem::path& agent_dir) { return agent_dir / "packages"; }

std::filesystem::path StoreRoot(const std::filesystem::path& agent_dir, std::string_view id) {
  return PackagesRoot(agent_dir) / ".managed-v2" / std::string(id);
}

void WriteProgress(std::FILE* progress, const opsnapshot::OperationSnapshot& snapshot) {
  if (progress == nullptr) return;
  Result<std::string> encoded = opsnapshot::EncodeOperationSnapshot(snapshot);
  if (!encoded) return;
  const std::string line = R"({"type":"progress","data":)" + *encoded + "}\n";
  (void)std::fwrite(line.data(), 1, line.size(), progress);
  (void)std::fflush(progress);
}

// Fires `done` when it leaves scope, also when a task ends in a panic.
struct Signal {
  std::promise<void>& done;
  ~Signal() { done.set_value(); }
};

class PipelineRuntime final : public api::Runtime {
 public:
  explicit PipelineRuntime(RuntimeLimits limits) : limits_(limits) {}

  bool PlatformSupported(const api::Profile& profile) const override {
    return profiles::ResolvePlatform(PipelineProfile(profile)).has_value();
  }

  Result<api::StatusResult> Status(const api::Profile& profile, const std::filesystem::path& agent_dir) const override {
    api::StatusResult result{.id = profile.id, .title = profile.title, .target_version = profile.target_version};
    Result<genstore::GenerationStore> store = genstore::NewGenerationStore(StoreRoot(agent_dir, profile.id));
    if (!store) return Exit(1, "generation_store: " + store.error().Text());
    const auto corrupt = [&](std::string reason) {
      result.status = std::string(api::kStatusCorrupt);
      result.reason = std::move(reason);
      return result;
    };
    if (Result<genstore::ActiveGeneration> active = store->ReadActive(); !active) {
      if (!errors::Is(active.error(), errors::ErrNotExist)) return corrupt("active_generation_unverified");
      result.status = std::string(api::kStatusAbsent);
      return result;
    }
    Result<genstore::VerifiedGeneration> verified = store->VerifyActive();
    if (!verified) return corrupt("active_generation_unverified");
    if (verified->metadata.profile_id != profile.id) return corrupt("profile_mismatch");
    result.installed = true;
    result.status = std::string(api::kStatusInstalled);
    result.version = verified->metadata.version;
    result.bin_path = verified->binary_path;
    return result;
  }

  Result<api::InstallOutcome> Install(const api::Profile& profile, const std::filesystem::path& agent_dir,
                                      std::FILE* progress) const override {
    Result<std::map<std::string, std::string>> env = ExpandEnvironment(agent_dir, profile.id, true, profile.env);
    if (!env) return Exit(2, env.error().Text());
    profiles::Profile pipeline = PipelineProfile(profile);
    pipeline.env = std::move(*env);

    const std::filesystem::path packages = PackagesRoot(agent_dir);
    Result<opcoordinator::OperationCoordinator> coordinator =
        opcoordinator::NewOperationCoordinatorWithOptions(packages / "operations", 0);
    if (!coordinator) return Exit(1, "operation_coordinator: " + coordinator.error().Text());

    Result<std::unique_ptr<InterruptWatch>> interrupt = InterruptWatch::Start();
    if (!interrupt) return Exit(1, "start_install: " + interrupt.error().Text());
    const ctx::Cancelable operation = ctx::WithTimeout((*interrupt)->context(), limits_.operation);

    opcoordinator::TaskFactory factory = [pipeline, packages]() -> Result<std::unique_ptr<opcoordinator::CoordinatedTask>> {
      installtask::Options options;
      options.dest_root = packages;
      options.work_root = packages / ".tasks";
      options.acquire_timeout = kAcquireTimeout;
      options.child_env = ChildEnvironment({});
      return std::unique_ptr<opcoordinator::CoordinatedTask>(TRY(installtask::New(pipeline, std::move(options))));
    };
    Result<opcoordinator::OperationHandle> handle =
        coordinator->StartOrJoin(operation.context, profile.id, packages.string(), std::move(factory));
    if (!handle) {
      operation.cancel();
      return Exit(1, "start_install: " + handle.error().Text());
    }

    // The deadline task cancels the operation when its context ends before
    // Install is done: at the time limit, or through the interrupt it derives
    // from.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto deadline_done = std::make_shared<std::promise<void>>();
    safego::Go("managed-package-deadline", [context = operation.context, handle = *handle, finished, deadline_done] {
      const Signal done{*deadline_done};
      context.Wait();
      if (!finished->load()) (void)handle.Cancel();
    });

    const opcoordinator::Subscription subscription = handle->Subscribe();
    auto progress_done = std::make_shared<std::promise<void>>();
    std::future<void> progress_ended = progress_done->get_future();
    safego::Go("managed-package-progress", [channel = subscription.channel, progress, progress_done] {
      const Signal done{*progress_done};
      for (;;) {
        Result<std::optional<opsnapshot::OperationSnapshot>> next = channel.Receive(ctx::Context::Background());
        if (!next || !next->has_value()) return;
        WriteProgress(progress, **next);
      }
    });

    const ctx::Cancelable wait = ctx::WithTimeout(ctx::Context::Background(), limits_.wait);
    const opcoordinator::OperationHandle::WaitOutcome waited = handle->WaitContext(wait.context);
    wait.cancel();
    subscription.unsubscribe();
    progress_ended.wait();
    finished->store(true);
    operation.cancel();
    deadline_done->get_future().wait();

    if (waited.err && !opsnapshot::IsFinalState(waited.snapshot.state)) {
      return Exit(1, "install_terminal_unavailable: " + waited.err->Text());
    }
    std::optional<installresult::Result> result = handle->TerminalResult();
    if (!result) return Exit(1, "install_terminal_result_unavailable");
    result->err = redact::RedactFreeText(result->err);
    api::InstallOutcome outcome;
    const std::string& state = result->state;
    outcome.state = state == installresult::kTaskDone || state == installresult::kTaskCancelled ||
                            state == installresult::kTaskDonePostCommitError
                        ? state
                        : std::string(installresult::kTaskFailed);
    outcome.committed = result->committed;
    outcome.version = result->version;
    outcome.raw = std::move(*result);
    return outcome;
  }

  Result<void> Run(const api::Profile& profile, const std::vector<std::string>& args,
                   const std::filesystem::path& agent_dir, std::FILE* in, std::FILE* out,
                   std::FILE* err) const override {
    Result<std::map<std::string, std::string>> env = ExpandEnvironment(agent_dir, profile.id, false, profile.env);
    if (!env) return Exit(2, env.error().Text());
    Result<genstore::GenerationStore> store = genstore::NewGenerationStore(StoreRoot(agent_dir, profile.id));
    if (!store) return Exit(1, "generation_store: " + store.error().Text());
    Result<genstore::VerifiedGeneration> verified = store->VerifyActive();
    if (!verified) return Exit(1, "active_generation_unverified");
    if (verified->metadata.profile_id != profile.id) return Exit(1, "active_generation_profile_mismatch");
    Result<genstore::ActiveGeneration> active = store->ReadActive();
    if (!active) return Exit(1, "active_generation_unverified");
    Result<genstore::ValidatedGeneration> generation = store->OpenValidated(active->generation_id);
    if (!generation) return Exit(1, "active_generation_unverified");
    if (generation->metadata().profile_id != profile.id || generation->fingerprint() != active->fingerprint ||
        !generation->Confirm()) {
      return Exit(1, "active_generation_unverified");
    }
    if (generation->metadata().env != *env) return Exit(1, "active_generation_environment_mismatch");
    if (Result<std::map<std::string, std::string>> created =
            ExpandEnvironment(agent_dir, profile.id, true, profile.env);
        !created) {
      return Exit(1, created.error().Text());
    }

    Result<std::unique_ptr<InterruptWatch>> interrupt = InterruptWatch::Start();
    if (!interrupt) return Exit(1, "run_start: " + interrupt.error().Text());
    const ctx::Cancelable limit = ctx::WithTimeout((*interrupt)->context(), limits_.run);

    if (out != nullptr) std::fflush(out);
    if (err != nullptr) std::fflush(err);
    sysproc::Cmd command = sysproc::CommandContext(limit.context, generation->path(), args);
    command.env = ChildEnvironment(generation->metadata().env);
    command.stdin_stream = in != nullptr ? sysproc::Stdio::Fd(::fileno(in)) : sysproc::Stdio::Null();
    command.stdout_stream = out != nullptr ? sysproc::Stdio::Fd(::fileno(out)) : sysproc::Stdio::Null();
    command.stderr_stream = err != nullptr ? sysproc::Stdio::Fd(::fileno(err)) : sysproc::Stdio::Null();
    command.wait_delay = kRunOutputGrace;
    Result<std::shared_ptr<sysproc::ProcessTree>> tree = sysproc::NewProcessTree(&command, sysproc::EnergyTier{});
    if (!tree) {
      limit.cancel();
      return Exit(1, "run_process_tree: " + tree.error().Text());
    }
    const std::shared_ptr<sysproc::ProcessTree> job = *tree;
    struct ReleaseTree {
      const std::shared_ptr<sysproc::ProcessTree>& job;
      const ctx::Cancelable& limit;
      ~ReleaseTree() {
        job->Release();
        limit.cancel();
      }
    } release{job, limit};
    command.cancel = job->KillFunc();
    if (Result<void> started = command.Start(); !started) return Exit(1, "run_start: " + started.error().Text());
    if (Result<void> attached = job->Attach(); !attached) {
      (void)job->Kill();
      (void)command.Wait();
      return Exit(1, "run_attach: " + attached.error().Text());
    }
    Result<sysproc::ExitStatus> status = command.Wait();
    if (!generation->Confirm()) return Exit(1, "active_generation_changed");
    if (limit.context.Done()) {
      if ((*interrupt)->Interrupted()) return Exit(130, "run_cancelled");
      return Exit(124, "run_timeout");
    }
    if (!status) return Exit(1, "run_wait: " + status.error().Text());
    if (status->Success()) return Ok();
    return Exit(status->code ? *status->code : -1, "");
  }

 private:
  const RuntimeLimits limits_;
};

}  // namespace

std::shared_ptr<const api::Runtime> NewPipelineRuntime(RuntimeLimits limits) {
  return std::make_shared<PipelineRuntime>(limits);
}

}  // namespace zolt::cliinstall::impl
