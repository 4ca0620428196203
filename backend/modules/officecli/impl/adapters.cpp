#include "backend/modules/officecli/impl/adapters.h"

#include "backend/adapters/cliinstall/installtask/recover.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/adapters/officecli/probe.h"
#include "backend/adapters/officecli/skill.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"

namespace zolt::officecli::impl {
namespace {

using cliinstall::opcoordinator::OperationHandle;

const Error& ProfileMissing() {
  static const Error err("officecli: managed install profile missing");
  return err;
}

const cliinstall::profiles::Profile* PipelineProfile(const service::Profile& profile) {
  return std::any_cast<cliinstall::profiles::Profile>(&profile.Raw);
}

service::InstallOutcome Outcome(const cliinstall::installresult::Result& r) {
  return {.State = r.state,
          .GenerationID = r.generation_id,
          .PlacementSeq = r.placement_seq,
          .Version = r.version,
          .BinPath = r.bin_path,
          .SourceUsed = r.source_used,
          .ForceUpdate = r.force_update,
          .Committed = r.committed,
          .Code = r.code,
          .Stage = r.stage};
}

std::optional<service::InstallOutcome> Outcome(const std::optional<cliinstall::installresult::Result>& r) {
  if (!r) return std::nullopt;
  return Outcome(*r);
}

// The server's registration failures become the service's own kind.
Error Converted(const Error& err) {
  const auto* managed = errors::As<ManagedRegistrationError>(err);
  if (managed == nullptr) return err;
  return errors::Make<service::RegistrationError>(managed->Stage, managed->Transient, managed->Disconnected,
                                                  managed->Err);
}

service::Time TimeOrNone(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return std::nullopt;
  return t;
}

class Operation final : public service::Operation {
 public:
  explicit Operation(OperationHandle handle) : handle_(std::move(handle)) {}

  zolt::Result<void> Cancel() override { return handle_.Cancel(); }
  std::optional<service::InstallOutcome> Result() override { return Outcome(handle_.Result()); }
  std::optional<service::InstallOutcome> TerminalResult() override { return Outcome(handle_.TerminalResult()); }
  Wait WaitContext(const ctx::Context& context) override {
    OperationHandle::WaitOutcome waited = handle_.WaitContext(context);
    return {.snapshot = {.State = waited.snapshot.state,
                         .Committed = waited.snapshot.committed,
                         .Code = waited.snapshot.code,
                         .Stage = waited.snapshot.stage},
            .err = std::move(waited.err)};
  }

 private:
  OperationHandle handle_;
};

}  // namespace

zolt::Result<service::Profile> Engine::LoadProfile() {
  cliinstall::profiles::Profile profile = TRY(cliinstall::profiles::LoadEmbeddedProfile("officecli"));
  std::map<std::string, std::string> env = profile.env;
  return service::Profile{.Env = std::move(env), .Raw = std::move(profile)};
}

service::Engine::Proof Engine::RecoverLocal(const ctx::Context& context, const service::Profile& profile,
                                            const std::string& dest_root) {
  const cliinstall::profiles::Profile* pipeline = PipelineProfile(profile);
  if (pipeline == nullptr) return {.outcome = std::nullopt, .err = ProfileMissing()};
  cliinstall::genstore::ActiveRecovery recovered = cliinstall::installtask::RecoverActiveLocal(context, *pipeline, dest_root);
  return {.outcome = Outcome(recovered.result), .err = std::move(recovered.err)};
}

zolt::Result<std::shared_ptr<service::Operation>> Engine::StartOrJoin(const ctx::Context& context,
                                                                      const service::Profile& profile,
                                                                      const std::string& contract_id,
                                                                      const std::string& dest_root,
                                                                      service::Options options) {
  if (!coordinator_) return Fail("officecli: managed install coordinator unavailable");
  const cliinstall::profiles::Profile* pipeline = PipelineProfile(profile);
  if (pipeline == nullptr) return Fail(ProfileMissing());
  cliinstall::opcoordinator::TaskFactory factory =
      [copy = *pipeline, options = std::move(options)]() -> zolt::Result<std::unique_ptr<cliinstall::opcoordinator::CoordinatedTask>> {
    cliinstall::installtask::Options task_options;
    task_options.dest_root = options.DestRoot;
    task_options.preferred_cdn_id = options.PreferredCDNID;
    if (options.BeforeReferencedRebuild) task_options.before_referenced_rebuild = options.BeforeReferencedRebuild;
    std::unique_ptr<cliinstall::installtask::Task> task = TRY(cliinstall::installtask::New(copy, std::move(task_options)));
    return std::unique_ptr<cliinstall::opcoordinator::CoordinatedTask>(std::move(task));
  };
  OperationHandle handle = TRY(coordinator_->StartOrJoin(context, contract_id, dest_root, std::move(factory)));
  return std::shared_ptr<service::Operation>(std::make_shared<Operation>(std::move(handle)));
}

Result<void> Registrar::QuiesceManagedOffice(const ctx::Context& context) {
  if (inner_ == nullptr) return Ok();
  if (Result<void> done = inner_->QuiesceManagedOffice(context); !done) return Fail(Converted(done.error()));
  return Ok();
}

zolt::Result<service::Registration> Registrar::RegisterManagedOffice(const ctx::Context& context,
                                                                     const service::Candidate& candidate) {
  if (inner_ == nullptr) return Fail("officecli: managed registrar unavailable");
  Result<ManagedRegistration> registered = inner_->RegisterManagedOffice(
      context, ManagedCandidate{.GenerationID = candidate.GenerationID,
                                .Version = candidate.Version,
                                .Command = candidate.Command,
                                .Env = candidate.Env,
                                .SourceUsed = candidate.SourceUsed,
                                .SmokeCheckedAt = candidate.SmokeCheckedAt.value_or(
                                    std::chrono::system_clock::time_point{})});
  if (!registered) return Fail(Converted(registered.error()));
  return service::Registration{.RegisteredGeneration = registered->Generation,
                               .ConfigGeneration = registered->ConfigGeneration,
                               .AppliedGeneration = registered->AppliedGeneration,
                               .LiveCheckedAt = TimeOrNone(registered->LiveCheckedAt)};
}

Result<void> Registrar::ResumeManagedOffice(const ctx::Context& context) {
  if (inner_ == nullptr) return Ok();
  if (Result<void> done = inner_->ResumeManagedOffice(context); !done) return Fail(Converted(done.error()));
  return Ok();
}

service::ProbeResult Prober::Probe(const std::string& path) {
  if (path != kProbePath) return {.Reason = std::string(kReasonResolvePath)};
  const ProbeResult r = probeWith(path, defaultRunner);
  return {.Installed = r.Installed, .Version = r.Version, .Healthy = r.Healthy, .Reason = r.Reason};
}

Result<void> Skills::InstallSkill(const std::string& agent_dir) {
  TRY(officecli::InstallSkill(agent_dir));
  return Ok();
}

bool Environment::SelfUpdateEnabled() { return policy_.ModuleEnabled("self-update"); }

}  // namespace zolt::officecli::impl
