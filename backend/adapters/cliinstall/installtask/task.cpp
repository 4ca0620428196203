#include "backend/adapters/cliinstall/installtask/task.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/adapters/cliinstall/ledger/ledger.h"
#include "backend/adapters/cliinstall/ledger/task_lock.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::cliinstall::installtask {

using installresult::CodedError;
using installresult::NewCodedError;
using installresult::ToCoded;

namespace {

constexpr std::chrono::seconds kDefaultResolveTimeout{20};
constexpr std::chrono::minutes kDefaultAcquireTimeout{10};

std::atomic<std::shared_ptr<const ToolchainInstallGate>>& GateSlot() {
  static std::atomic<std::shared_ptr<const ToolchainInstallGate>> slot;
  return slot;
}

bool ToolchainInstallPermitted() {
  const std::shared_ptr<const ToolchainInstallGate> gate = GateSlot().load();
  return gate == nullptr || !*gate || (*gate)();
}

installresult::Time TimeOf(clock::WallTime t) {
  return timetext::TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

installresult::Time TimeOf(const genstore::RecordTime& t) {
  if (!t.time) return std::nullopt;
  return *t.time;
}

}  // namespace

struct Task::FastPathHit {
  std::string version;
  std::string bin_path;
  std::string dest_dir;
  std::string source_used;
  std::string strategy;
  installresult::Time adopted_at;
  std::string generation_id;
  std::string generation_root;
  int64_t placement_seq = 0;
};

std::string ResolvedAsset::SourceUsed() const {
  return source_id.empty() ? source_name : source_name + "/" + source_id;
}

void SetToolchainInstallGate(ToolchainInstallGate gate) {
  GateSlot().store(gate ? std::make_shared<const ToolchainInstallGate>(std::move(gate)) : nullptr);
}

Task::~Task() = default;

Result<std::unique_ptr<Task>> New(profiles::Profile profile, Options options) {
  if (!ToolchainInstallPermitted()) {
    return Fail(
        "cliinstall: toolchain installation is disabled by managed policy (toolchainInstallAllowed=false); what is "
        "already installed is untouched");
  }
  std::unique_ptr<Task> task(new Task());
  // The profile arrives by value: validating it fills defaults in the task's
  // own copy only.
  if (Result<void> ok = profiles::Validate(profile); !ok.has_value()) {
    return Fail(errors::WrapText(fmt::format("profile {}: {}", quote::Quote(profile.id), ok.error().Text()),
                                 ok.error()));
  }
  task->profile_ = std::move(profile);
  task->clock_ = options.now != nullptr ? options.now : &clock::System();

  using std::chrono::nanoseconds;
  const nanoseconds zero{0};
  task->mirror_timeouts_ = MirrorTimeouts{
      std::chrono::seconds(15),
      options.resolve_timeout > zero ? options.resolve_timeout : nanoseconds(std::chrono::seconds(30)),
      std::chrono::seconds(30),
      options.acquire_timeout > zero ? options.acquire_timeout : nanoseconds(std::chrono::minutes(30)),
  };
  if (options.resolve_timeout <= zero) options.resolve_timeout = kDefaultResolveTimeout;
  if (options.acquire_timeout <= zero) options.acquire_timeout = kDefaultAcquireTimeout;

  if (!options.dest_root.empty()) {
    task->dest_root_ = options.dest_root;
  } else {
    task->dest_root_ = TRY(profiles::DestRootFor(task->profile_.dest.root));
  }
  const std::filesystem::path work_root = options.work_root.empty() ? task->dest_root_ / ".tasks" : options.work_root;
  task->work_dir_ = work_root / (options.task_id_override.empty() ? task->profile_.id : options.task_id_override);
  if (!options.emit) options.emit = [](const installresult::StageEvent&) {};
  task->emit = options.emit;
  task->opts_ = std::move(options);
  return task;
}

void Task::EmitEvent(std::string_view stage, std::string_view tier, std::string message, int percent, int64_t bytes,
                     int64_t total) {
  installresult::StageEvent event;
  event.stage = std::string(stage);
  event.tier = std::string(tier);
  event.message = std::move(message);
  event.percent = percent;
  event.bytes = bytes;
  event.total = total;
  event.at = TimeOf(clock_->Now());
  if (emit) emit(event);
}

opcoordinator::CoordinatedTask::Outcome Task::Run(const ctx::Context& context) {
  result_ = installresult::Result{};
  result_.state = std::string(installresult::kTaskRunning);
  result_.profile_id = profile_.id;

  std::optional<Error> run_err;
  const auto finish = [&]() -> Outcome {
    // The held generation never outlives the run; a close error is added to
    // the run's own.
    if (validated_generation_) {
      Result<void> closed = validated_generation_->Close();
      validated_generation_.reset();
      if (!closed.has_value()) {
        run_err = run_err ? errors::Join({*run_err, closed.error()}) : closed.error();
        result_.err = run_err->Text();
      }
    }
    if (ledger_) {
      (void)ledger_->Close();  // The ledger is a log; losing its last line never fails the run.
      ledger_.reset();
    }
    return Outcome{result_, run_err};
  };
  const auto fail_plain = [&](std::string_view code, const Error& err) {
    result_.state = std::string(installresult::kTaskFailed);
    result_.code = std::string(code);
    result_.err = err.Text();
    run_err = err;
  };

  std::error_code ec;
  std::filesystem::create_directories(work_dir_, ec);
  if (ec) {
    fail_plain(installresult::kCodePreflightPermission,
               Error(fmt::format("mkdir workdir {}: {}", work_dir_.string(), ec.message())));
    return finish();
  }
  Result<std::unique_ptr<ledger::Ledger>> opened = ledger::OpenLedger(work_dir_, clock_);
  if (!opened.has_value()) {
    fail_plain(installresult::kCodePreflightPermission, errors::Wrap(opened.error(), "bootstrap ledger"));
    return finish();
  }
  ledger_ = std::move(*opened);
  result_.ledger = ledger_->Path().string();

  Result<ledger::TaskLock> lock = ledger::ClaimTask(work_dir_);
  if (!lock.has_value()) {
    if (const CodedError* coded = errors::As<CodedError>(lock.error())) {
      result_.state = std::string(installresult::kTaskFailed);
      result_.code = coded->code;
      result_.stage = coded->stage;
      result_.err = coded->Text();
      ledger_->Fail(coded->stage, *coded);
      run_err = lock.error();
    } else {
      fail_plain("", lock.error());
    }
    return finish();
  }

  if (Result<void> repaired = ReconcileBeforeRun(); !repaired.has_value()) {
    const Error coded_err = ToCoded(repaired.error(), installresult::kStageReconcile);
    const CodedError& coded = *errors::As<CodedError>(coded_err);
    result_.state = std::string(installresult::kTaskFailed);
    result_.code = coded.code;
    result_.stage = coded.stage;
    result_.err = coded.Text();
    ledger_->Fail(installresult::kStageReconcile, coded);
    run_err = coded_err;
    lock->Release();
    return finish();
  }

  // A hit fills what the path knows (the adopt record has no generation, the
  // store no strategy; those stay empty).
  const auto take_fast_path = [&](const FastPathHit& hit, std::string_view message) {
    result_.state = std::string(installresult::kTaskDone);
    result_.version = hit.version;
    result_.bin_path = hit.bin_path;
    result_.dest_dir = hit.dest_dir;
    result_.adopted_at = hit.adopted_at;
    result_.strategy = hit.strategy;
    result_.source_used = hit.source_used;
    result_.generation_id = hit.generation_id;
    result_.generation_root = hit.generation_root;
    result_.placement_seq = hit.placement_seq;
    ledger_->Append(installresult::kStageDone, installresult::kTierInfo, message);
    lock->Release();
    return finish();
  };
  bool store_exists = false;
  if (std::optional<FastPathHit> hit = ProbeStoreFastPath(context, &store_exists)) {
    return take_fast_path(*hit, "fast_path: active generation");
  }
  if (!store_exists) {
    if (std::optional<FastPathHit> hit = TryAdoptRecordFastPath(context)) {
      return take_fast_path(*hit, "fast_path: already adopted");
    }
  }

  if (Result<void> walked = Walk(context); !walked.has_value()) {
    run_err = walked.error();
  } else {
    ledger_->Append(installresult::kStageDone, installresult::kTierInfo, "installed");
  }
  lock->Release();
  return finish();
}

Error Task::Classify(const ctx::Context& context, const Error& err, std::string_view stage) {
  (void)context;
  Error coded_err = ToCoded(err, stage);
  const CodedError* coded = errors::As<CodedError>(coded_err);
  const bool uncoded_cancel = errors::As<CodedError>(err) == nullptr &&
                              (errors::Is(err, ctx::ErrCanceled) || errors::Is(err, ctx::ErrDeadlineExceeded));
  if (coded->code == installresult::kCodeCancelled || uncoded_cancel) {
    coded_err = NewCodedError(installresult::kCodeCancelled, stage, err);
    coded = errors::As<CodedError>(coded_err);
    result_.state = std::string(installresult::kTaskCancelled);
    ledger_->Cancelled(stage, *coded);
  } else {
    if (result_.committed) {
      result_.state = std::string(installresult::kTaskDonePostCommitError);
      result_.post_commit_code = coded->code;
    } else {
      result_.state = std::string(installresult::kTaskFailed);
    }
    ledger_->Fail(stage, *coded);
  }
  result_.code = coded->code;
  result_.stage = std::string(stage);
  result_.err = coded->Text();
  return coded_err;
}

Result<void> Task::Walk(const ctx::Context& context) {
  using Body = Result<void> (Task::*)(const ctx::Context&);
  struct Step {
    std::string_view stage;
    Body body;
  };
  static constexpr Step kSteps[] = {
      {installresult::kStageResolve, &Task::StageResolve},
      {installresult::kStagePreflight, &Task::StagePreflight},
      {installresult::kStageAcquire, &Task::StageAcquire},
      {installresult::kStageVerify, &Task::StageVerify},
      {installresult::kStagePlace, &Task::StagePlace},
      {installresult::kStageRuntimeProvision, &Task::StageRuntimeProvision},
      {installresult::kStageConfigure, &Task::StageConfigure},
      {installresult::kStageValidate, &Task::StageValidate},
      {installresult::kStageAdopt, &Task::StageAdopt},
  };
  for (const Step& step : kSteps) {
    if (context.Done()) {
      const Error err = NewCodedError(installresult::kCodeCancelled, step.stage, *context.Err());
      const CodedError& coded = *errors::As<CodedError>(err);
      result_.state = std::string(installresult::kTaskCancelled);
      result_.code = coded.code;
      result_.stage = std::string(step.stage);
      result_.err = coded.Text();
      ledger_->Cancelled(step.stage, coded);
      return Fail(err);
    }
    ledger_->Append(step.stage, installresult::kTierInfo, "begin");
    if (Result<void> ok = (this->*step.body)(context); !ok.has_value()) {
      return Fail(Classify(context, ok.error(), step.stage));
    }
    ledger_->Append(step.stage, installresult::kTierInfo, "ok");
    EmitEvent(step.stage, installresult::kTierInfo, fmt::format("{} ok", step.stage), 100, 0, 0);
  }
  result_.state = std::string(installresult::kTaskDone);
  return Ok();
}

Result<void> Task::ReconcileBeforeRun() {
  const std::filesystem::path root = dest_root_ / ".managed-v2" / profile_.id;
  genstore::GenerationStore store = TRY(genstore::NewGenerationStore(root));
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(errors::PathErrno("lstat", root.string(), errno));
  }
  genstore::ReconcileOutcome outcome = store.Reconcile();
  if (outcome.err) {
    const CodedError* coded = errors::As<CodedError>(*outcome.err);
    if (coded == nullptr || coded->code != installresult::kCodeRollbackFailed) return Fail(*outcome.err);
  }
  if (outcome.result.state == genstore::kReconcileInterrupted) {
    return Fail(NewCodedError(installresult::kCodeInterrupted, installresult::kStageReconcile,
                              Error("previous generation operation interrupted")));
  }
  return Ok();
}

std::string Task::FastPathCDNID() const {
  if (!opts_.preferred_cdn_id.empty()) return opts_.preferred_cdn_id;
  for (const std::string& name : profile_.sources.priority) {
    const auto it = profile_.sources.defs.find(name);
    if (it != profile_.sources.defs.end() && !it->second.preferred_cdn_id.empty()) return it->second.preferred_cdn_id;
  }
  return std::string(lanes::kCDNGlobal);
}

bool Task::SourceCheck(std::string_view source_used) const {
  const std::string cdn = FastPathCDNID();
  if (profile_.id == "lark-cli") return source_used == "github_release" || source_used == "lark_cli_mirror/" + cdn;
  if (profile_.id == "officecli") return source_used == "officecli_mirror/" + cdn;
  return true;
}

bool Task::VersionCheck(const ctx::Context& context, std::string_view version) {
  if (profile_.version_policy == "track_latest") {
    // A lane that cannot tell its latest version is a miss: the walk decides.
    Result<std::string> latest = latestMirrorProductVersion(context);
    return latest.has_value() && *latest == version;
  }
  if (!profile_.expect.version.empty()) return version == profile_.expect.version;
  return true;
}

std::optional<Task::FastPathHit> Task::ProbeStoreFastPath(const ctx::Context& context, bool* store_exists) {
  const std::filesystem::path root = dest_root_ / ".managed-v2" / profile_.id;
  struct stat status {};
  *store_exists = true;
  if (::lstat(root.c_str(), &status) != 0) {
    if (errno == ENOENT) *store_exists = false;
    return std::nullopt;
  }
  Result<genstore::GenerationStore> store = genstore::NewGenerationStore(root);
  if (!store.has_value()) return std::nullopt;
  Result<genstore::ActiveGeneration> active = store->ReadActive();
  if (!active.has_value()) return std::nullopt;
  Result<genstore::VerifiedGeneration> verified = store->Verify(active->generation_id);
  if (!verified.has_value()) return std::nullopt;
  const genstore::GenerationMetadata& meta = verified->metadata;
  if (meta.profile_id != profile_.id || !SourceCheck(meta.source_used) || !VersionCheck(context, meta.version)) {
    return std::nullopt;
  }
  if (!RunSmokeExpect(context, verified->binary_path, profile_.smoke.quick, profile_.smoke.expect_match).has_value() ||
      !RunFullSmokeBin(context, verified->binary_path).has_value()) {
    return std::nullopt;
  }
  return FastPathHit{meta.version,        verified->binary_path,      root.string(), meta.source_used, "",
                     TimeOf(active->activated_at), active->generation_id, root.string(), active->placement_seq};
}

std::optional<Task::FastPathHit> Task::TryAdoptRecordFastPath(const ctx::Context& context) {
  Result<ledger::AdoptInfo> info = ledger::ReadAdopt(dest_root_ / profile_.id / "installed.json");
  if (!info.has_value()) return std::nullopt;
  if (info->profile_id != profile_.id || !SourceCheck(info->source_used) || !VersionCheck(context, info->version)) {
    return std::nullopt;
  }
  if (!RunSmokeExpect(context, info->bin_path, profile_.smoke.quick, profile_.smoke.expect_match).has_value() ||
      !RunFullSmokeBin(context, info->bin_path).has_value()) {
    return std::nullopt;
  }
  return FastPathHit{info->version, info->bin_path, info->dest_dir, info->source_used, info->strategy,
                     info->adopted_at, "", "", 0};
}

std::string DestRuntimeDir(std::string_view root, std::string_view runtime_dir) {
  if (runtime_dir.empty()) return fmt::format("{}/runtimes", root);
  return fmt::format("{}/{}", root, runtime_dir);
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& extra) {
  if (extra.empty()) return base;
  std::vector<std::string> out = base;
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

std::vector<std::string> ManagedCLIBaseEnv() {
  return envcontract::Build(envcontract::kLaneManagedCLI, sysproc::Environ());
}

}  // namespace zolt::cliinstall::installtask
