#include "backend/modules/officecli/service/service.h"

#include <array>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/sys/random.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::officecli::service {
namespace {

constexpr std::array<std::chrono::nanoseconds, 3> kStartupRetryDelays = {
    std::chrono::seconds(30), std::chrono::minutes(2), std::chrono::minutes(10)};
constexpr std::chrono::seconds kResumeLimit{30};

applog::Logger Log() { return applog::For("officecli"); }

// 16 random bytes in hex; the hex of the time's text when the random source fails.
std::string NewOperationID() {
  if (Result<std::string> id = sys::RandomHex(16)) return *id;
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string now = timetext::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  std::string out;
  for (const unsigned char c : now) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// Blocks until `a` or `b` ends.
void WaitFirst(const ctx::Context& a, const ctx::Context& b) {
  const ctx::Cancelable either = ctx::WithCancel(a);
  const std::function<bool()> stop = ctx::AfterFunc(b, [cancel = either.cancel] { cancel(); });
  either.context.Wait();
  stop();
}

// A context that ends with `context` or with `other`; call `release` after use.
struct Linked {
  ctx::Cancelable cancelable;
  std::function<bool()> release;
};
Linked Link(const ctx::Context& context, const ctx::Context& other) {
  ctx::Cancelable c = ctx::WithCancel(context);
  std::function<bool()> release = ctx::AfterFunc(other, [cancel = c.cancel] { cancel(); });
  return {std::move(c), std::move(release)};
}

bool Final(std::string_view state) {
  return state == "DONE" || state == "FAILED" || state == "CANCELLED" || state == "INTERRUPTED";
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

bool EqualsFoldCN(std::string_view text) {
  return text.size() == 2 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'N' || text[1] == 'n');
}

}  // namespace

struct OfficeService::Flight {
  std::string id;
  uint64_t epoch = 0;
  ctx::Cancelable done = ctx::WithCancel(ctx::Context::Background());
  ManagedOfficeReadiness result;  // Valid once done.
};

// Set from the pipeline's own tasks through the rebuild hook.
struct OfficeService::QuiesceRecord {
  std::atomic<bool> quiesce_owed{false};
  std::atomic<bool> loop_closed{false};
};

std::map<std::string, std::string> ManagedOfficeEnv(const std::map<std::string, std::string>& env,
                                                    int64_t placement_seq) {
  std::map<std::string, std::string> out = env;
  out["ZOLT_MANAGED_PLACEMENT"] = std::to_string(placement_seq);
  return out;
}

OfficeService::OfficeService(Ports ports, Overrides overrides)
    : ports_(std::move(ports)),
      overrides_(std::move(overrides)),
      publication_([this] { return Lifetime(); }, [this] { return LatestOperation(); }) {}

OfficeService::~OfficeService() { tasks_.Close(); }

ctx::Context OfficeService::Lifetime() const {
  return ports_.quit ? ports_.quit() : ctx::Context::Background();
}

OperationRef OfficeService::LatestOperation() const {
  const std::shared_lock lock(operation_mu_);
  return {operation_id_, operation_epoch_};
}

void OfficeService::SetEmitter(Publication::Emitter emit) { publication_.SetEmitter(std::move(emit)); }

ManagedOfficeReadiness OfficeService::Snapshot() const { return publication_.Current(); }

Reconciled OfficeService::ReconcileContext(const ctx::Context& context) {
  std::shared_ptr<Flight> flight;
  {
    const std::unique_lock lock(flight_mu_);
    if (flight_ == nullptr) {
      const ctx::Context lifetime = Lifetime();
      if (lifetime.Done()) return {publication_.Current(), lifetime.Err()};
      flight = std::make_shared<Flight>();
      flight->id = NewOperationID();
      {
        const std::unique_lock op(operation_mu_);
        flight->epoch = ++operation_epoch_;
        operation_id_ = flight->id;
      }
      flight_ = flight;
      publication_.PublishChecking({flight->id, flight->epoch});
      const bool started = tasks_.Go("officecli-reconcile", [this, flight] {
        // The pass outlives the caller that started it, not the program.
        const ctx::Cancelable pass = ctx::WithTimeout(Lifetime(), kReconcileLimit);
        ManagedOfficeReadiness result;
        try {
          result = overrides_.reconcile_run ? overrides_.reconcile_run(pass.context) : RunPass(pass.context);
        } catch (...) {
          pass.cancel();
          // Joined callers are released before the panic goes on to the task's report.
          Settle(flight, publication_.PublishAttemptFailure(Error("officecli: managed reconcile panicked"),
                                                            Failure("operation", "OPERATION_FAILED")));
          throw;
        }
        pass.cancel();
        Settle(flight, std::move(result));
      });
      // A service being destroyed runs no more passes.
      if (!started) {
        flight->result = publication_.Current();
        flight_.reset();
        flight->done.cancel();
      }
    } else {
      flight = flight_;
    }
  }
  if (overrides_.flight_joined) overrides_.flight_joined();
  WaitFirst(flight->done.context, context);
  if (flight->done.context.Done()) return {flight->result, std::nullopt};
  ManagedOfficeReadiness r = publication_.Current();
  r.OperationID = flight->id;
  r.OperationEpoch = flight->epoch;
  r.Checking = true;
  r.Fresh = false;
  return {std::move(r), context.Err()};
}

void OfficeService::Settle(const std::shared_ptr<Flight>& flight, ManagedOfficeReadiness result) {
  const std::unique_lock lock(flight_mu_);
  flight->result = std::move(result);
  if (flight_ == flight) flight_.reset();
  flight->done.cancel();
}

ManagedOfficeReadiness OfficeService::RefreshReadinessContext(const ctx::Context& context) {
  Reconciled r = ReconcileContext(context);
  if (r.err) {
    r.snapshot.Checking = true;
    r.snapshot.Fresh = false;
    r.snapshot.Ready = false;
  }
  return r.snapshot;
}

InstallResult OfficeService::EnsureInstalled(const ctx::Context& context) {
  const ManagedOfficeReadiness r = ReconcileContext(context).snapshot;
  return {.path = "", .ok = r.Ready, .reason = r.Ready ? "" : r.Reason};
}

ProbeResult OfficeService::Probe(const std::string& path) {
  if (ports_.prober == nullptr) return {.Reason = "not-installed"};
  ProbeResult r = ports_.prober->Probe(path);
  if (r.Installed) InstallSkill();
  return r;
}

void OfficeService::InstallSkill() {
  if (ports_.agent_dir.empty() || ports_.environment == nullptr || ports_.skills == nullptr) return;
  if (Result<void> installed = ports_.skills->InstallSkill(ports_.agent_dir.string()); !installed) {
    Log().Warn("officecli pptx-design skill install failed", {{"err", installed.error()}});
  }
}

ManagedOfficeReadiness OfficeService::RunPass(const ctx::Context& context) {
  if (ports_.engine == nullptr || ports_.registrar == nullptr) {
    return publication_.PublishAttemptFailure(Error("managed runtime unavailable"),
                                              Failure("runtime", "MANAGED_RUNTIME_UNAVAILABLE"));
  }
  const auto quiesce = std::make_shared<QuiesceRecord>();
  ManagedOfficeReadiness out = Pipeline(context, quiesce);
  ResumeQuiesceIfOwed(*quiesce);
  return out;
}

ManagedOfficeReadiness OfficeService::Pipeline(const ctx::Context& context,
                                               const std::shared_ptr<QuiesceRecord>& quiesce) {
  const std::string dest_root = (ports_.agent_dir / "managed-cli-v2").string();
  Result<Profile> profile = ports_.engine->LoadProfile();
  if (!profile) return publication_.PublishAttemptFailure(profile.error(), Failure("profile", "PROFILE_FAILED"));

  // A failed local proof is reported only when the install lane cannot repair it.
  Engine::Proof proof = ports_.engine->RecoverLocal(context, *profile, dest_root);
  std::function<ManagedOfficeReadiness()> proof_report;
  if (proof.outcome && proof.err) {
    proof_report = [this, outcome = *proof.outcome, err = *proof.err] {
      return publication_.PublishCliinstallFailure({.State = "", .Committed = false, .Code = outcome.Code,
                                                    .Stage = outcome.Stage},
                                                   outcome, err);
    };
    if (context.Done()) return proof_report();
    Log().Warn("managed Office local proof failed; trying the install lane to repair it",
               {{"code", proof.outcome->Code}, {"err", *proof.err}});
    proof.outcome.reset();
  } else if (proof.err) {
    proof.outcome.reset();
  }
  if (proof.outcome && proof.outcome->State == "done") {
    Closed closed = CloseManagedLoop(context, *profile, *proof.outcome);
    if (!closed.err) {
      quiesce->loop_closed = true;
      publication_.PublishInterimReadiness(std::move(closed.record));
    }
  }

  Options options{.DestRoot = dest_root,
                  .PreferredCDNID = ChooseCDN(context),
                  .BeforeReferencedRebuild = [this, quiesce](const ctx::Context& hook, std::string_view) {
                    return QuiesceHook(hook, *quiesce);
                  }};
  Result<std::shared_ptr<Operation>> operation =
      ports_.engine->StartOrJoin(context, *profile, std::string(kContractID), dest_root, std::move(options));
  if (!operation) {
    if (proof_report) return proof_report();
    return publication_.PublishAttemptFailure(operation.error(), Failure("operation", "OPERATION_FAILED"));
  }
  const Operation::Wait wait = AwaitInstall(context, *operation);
  const std::optional<InstallOutcome> outcome = wait.err ? (*operation)->TerminalResult() : (*operation)->Result();
  if (wait.err && !Installed(outcome)) {
    if (proof_report) return proof_report();
    return publication_.PublishCliinstallFailure(wait.snapshot, outcome, *wait.err);
  }
  if (outcome && !outcome->GenerationID.empty() && !outcome->BinPath.empty()) {
    Closed closed = CloseManagedLoop(context, *profile, *outcome);
    if (closed.err) return publication_.PublishAttemptFailure(*closed.err, std::move(closed.record));
    quiesce->loop_closed = true;
    InstallSkill();
    const bool good = closed.record.Ready && closed.record.Fresh && !closed.record.Checking;
    return publication_.PublishSnapshot(good, std::move(closed.record));
  }
  if (proof_report) return proof_report();
  return publication_.PublishAttemptFailure(Error("generation evidence missing"),
                                            Failure("generation", "GENERATION_INVALID"));
}

OfficeService::Closed OfficeService::CloseManagedLoop(const ctx::Context& context, const Profile& profile,
                                                      const InstallOutcome& outcome) {
  const auto handover = std::chrono::system_clock::now();
  ManagedOfficeReadiness r;
  r.ReceiptVerified = true;
  r.Reason = "mcp";
  r.LastAttemptCode = "MCP_FAILED";
  r.GenerationID = outcome.GenerationID;
  r.Version = outcome.Version;
  r.SourceUsed = outcome.SourceUsed;
  r.ForceUpdate = outcome.ForceUpdate;
  r.SmokeCheckedAt = handover;
  Result<Registration> registered = ports_.registrar->RegisterManagedOffice(
      context, Candidate{.GenerationID = outcome.GenerationID,
                         .Version = outcome.Version,
                         .Command = outcome.BinPath,
                         .Env = ManagedOfficeEnv(profile.Env, outcome.PlacementSeq),
                         .SourceUsed = outcome.SourceUsed,
                         .SmokeCheckedAt = handover});
  if (!registered) return {std::move(r), registered.error()};
  r.RegisteredGeneration = registered->RegisteredGeneration;
  r.ConfigGeneration = registered->ConfigGeneration;
  r.AppliedGeneration = registered->AppliedGeneration;
  r.LiveCheckedAt = registered->LiveCheckedAt;
  r.Ready = r.RegisteredGeneration == outcome.GenerationID && r.ConfigGeneration != 0 &&
            r.AppliedGeneration >= r.ConfigGeneration && r.LiveCheckedAt.has_value();
  r.Fresh = true;
  r.Reason.clear();
  r.LastAttemptCode.clear();
  return {std::move(r), std::nullopt};
}

std::string OfficeService::ChooseCDN(const ctx::Context& context) {
  if (ports_.region == nullptr) return "global";
  Result<RegionSnapshot> region = ports_.region->Snapshot(context, false);
  if (!region) {
    if (!context.Done()) Log().Warn("region probe failed; preferring global CDN", {{"err", region.error()}});
    return "global";
  }
  return region->Fresh && EqualsFoldCN(Trimmed(region->Region)) ? "cn" : "global";
}

Operation::Wait OfficeService::AwaitInstall(const ctx::Context& context, const std::shared_ptr<Operation>& operation) {
  // Quitting cancels the install, also one that runs on after this wait.
  std::function<bool()> arrangement = ctx::AfterFunc(Lifetime(), [operation] { (void)operation->Cancel(); });
  Operation::Wait wait = operation->WaitContext(context);
  if (wait.err && context.Done() && !Final(wait.snapshot.State)) {
    tasks_.Go("officecli-install-quit-hold", [operation, arrangement] {
      (void)operation->WaitContext(ctx::Context::Background());
      arrangement();
    });
    return wait;
  }
  arrangement();
  return wait;
}

Result<void> OfficeService::QuiesceHook(const ctx::Context& context, QuiesceRecord& quiesce) {
  if (ports_.registrar == nullptr) return Ok();
  const ctx::Context lifetime = Lifetime();
  if (lifetime.Done() || context.Done()) {
    std::vector<Error> ended;
    if (std::optional<Error> err = lifetime.Err()) ended.push_back(*err);
    if (std::optional<Error> err = context.Err()) ended.push_back(*err);
    return Fail(errors::Join(std::move(ended)));
  }
  quiesce.loop_closed = false;
  quiesce.quiesce_owed = true;
  const Linked call = Link(context, lifetime);
  Result<void> quiesced = ports_.registrar->QuiesceManagedOffice(call.cancelable.context);
  call.release();
  call.cancelable.cancel();
  return quiesced;
}

void OfficeService::ResumeQuiesceIfOwed(const QuiesceRecord& quiesce) {
  if (!quiesce.quiesce_owed || quiesce.loop_closed || ports_.registrar == nullptr) return;
  const ctx::Context lifetime = Lifetime();
  if (lifetime.Done()) return;
  const ctx::Cancelable call = ctx::WithTimeout(lifetime, kResumeLimit);
  Result<void> resumed = ports_.registrar->ResumeManagedOffice(call.context);
  call.cancel();
  if (!resumed && !Lifetime().Done()) {
    Log().Warn("managed Office quiesce not lifted; the entry may stay disabled until the next successful install",
               {{"err", resumed.error()}});
  }
}

void OfficeService::StartupReconcile(const ctx::Context& context) {
  if (ports_.environment == nullptr || !ports_.environment->SelfUpdateEnabled()) return;
  std::call_once(startup_once_, [&] {
    tasks_.Go("officecli-startup-reconcile", [this, context] { StartupLoop(context); });
  });
}

void OfficeService::StartupLoop(const ctx::Context& context) {
  std::vector<std::chrono::nanoseconds> delays(kStartupRetryDelays.begin(), kStartupRetryDelays.end());
  if (overrides_.startup_retry_delays) delays = *overrides_.startup_retry_delays;
  for (std::size_t i = 0;; ++i) {
    const ctx::Cancelable attempt = ctx::WithTimeout(context, kReconcileLimit);
    const ManagedOfficeReadiness r = ReconcileContext(attempt.context).snapshot;
    attempt.cancel();
    if (i == delays.size()) return;
    const std::string& code = r.LastAttemptCode;
    if (r.Checking || (r.Ready && r.Fresh) || code == "RUNTIME_MISSING" || code == "RUNTIME_UNSUPPORTED" ||
        code == "PREFLIGHT_UNSUPPORTED_PLATFORM") {
      return;
    }
    Log().Info("managed Office not ready after startup check; retrying",
               {{"attempt", i + 1}, {"reason", r.Reason}, {"lastAttemptCode", code}});
    const ctx::Context lifetime = Lifetime();
    const ctx::Cancelable delay = ctx::WithTimeout(context, delays[i]);
    const Linked wait = Link(delay.context, lifetime);
    wait.cancelable.context.Wait();
    wait.release();
    delay.cancel();
    if (context.Done() || lifetime.Done()) return;
  }
}

}  // namespace zolt::officecli::service
