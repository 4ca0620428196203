// The service over in-process ports: what the pass does with each answer,
// the single flight, the start-up retries and the quiesce bookkeeping. The
// real install pipeline is exercised in backend/modules/officecli/impl.

#include "backend/modules/officecli/service/service.h"
#include "backend/modules/officecli/service/readiness_testing.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"

namespace zolt::officecli::service {
namespace {

using namespace std::chrono_literals;

class FakeOperation final : public Operation {
 public:
  FakeOperation(std::optional<InstallOutcome> outcome, Wait wait) : outcome_(std::move(outcome)), wait_(std::move(wait)) {}
  zolt::Result<void> Cancel() override { return Ok(); }
  std::optional<InstallOutcome> Result() override { return wait_.err ? std::nullopt : outcome_; }
  std::optional<InstallOutcome> TerminalResult() override { return outcome_; }
  Wait WaitContext(const ctx::Context&) override { return wait_; }

 private:
  std::optional<InstallOutcome> outcome_;
  Wait wait_;
};

InstallOutcome Done(std::string generation) {
  return {.State = "done", .GenerationID = std::move(generation), .PlacementSeq = 4, .Version = "1.0.150",
          .BinPath = "/opt/officecli", .SourceUsed = "officecli_mirror/global", .Committed = true};
}

// Answers as scripted; the install may call the rebuild hook first.
class FakeEngine final : public Engine {
 public:
  zolt::Result<Profile> LoadProfile() override {
    if (profile_error) return Fail(*profile_error);
    return Profile{.Env = {{"OFFICECLI_SKIP_UPDATE", "1"}}, .Raw = {}};
  }
  Proof RecoverLocal(const ctx::Context&, const Profile&, const std::string&) override { return proof; }
  zolt::Result<std::shared_ptr<Operation>> StartOrJoin(const ctx::Context& context, const Profile&,
                                                       const std::string& contract_id, const std::string& dest_root,
                                                       Options options) override {
    const std::lock_guard lock(mu);
    contract_ids.push_back(contract_id);
    dest_roots.push_back(dest_root);
    cdns.push_back(options.PreferredCDNID);
    if (call_rebuild_hook) hook_results.push_back(options.BeforeReferencedRebuild(context, "g-old").has_value());
    if (start_error) return Fail(*start_error);
    return std::shared_ptr<Operation>(std::make_shared<FakeOperation>(install, wait));
  }

  std::optional<Error> profile_error;
  Proof proof;
  std::optional<Error> start_error;
  std::optional<InstallOutcome> install = Done("g1");
  Operation::Wait wait{.snapshot = {.State = "DONE", .Committed = true}, .err = std::nullopt};
  bool call_rebuild_hook = false;
  std::mutex mu;
  std::vector<std::string> contract_ids, dest_roots, cdns;
  std::vector<bool> hook_results;
};

class RecordingRegistrar final : public Registrar {
 public:
  Result<void> QuiesceManagedOffice(const ctx::Context&) override {
    const std::lock_guard lock(mu);
    calls.push_back("quiesce");
    return Ok();
  }
  zolt::Result<Registration> RegisterManagedOffice(const ctx::Context&, const Candidate& candidate) override {
    const std::lock_guard lock(mu);
    calls.push_back("register");
    candidates.push_back(candidate);
    if (register_error) return Fail(*register_error);
    Registration r = answer;
    if (r.RegisteredGeneration.empty()) r.RegisteredGeneration = candidate.GenerationID;
    return r;
  }
  Result<void> ResumeManagedOffice(const ctx::Context&) override {
    const std::lock_guard lock(mu);
    calls.push_back("resume");
    return Ok();
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Candidate> candidates;
  std::optional<Error> register_error;
  Registration answer{.RegisteredGeneration = "", .ConfigGeneration = 3, .AppliedGeneration = 3,
                      .LiveCheckedAt = std::chrono::system_clock::now()};
};

class FakeRegion final : public RegionProvider {
 public:
  zolt::Result<RegionSnapshot> Snapshot(const ctx::Context&, bool force) override {
    EXPECT_FALSE(force);
    if (error) return Fail(*error);
    return answer;
  }
  RegionSnapshot answer;
  std::optional<Error> error;
};

class FakeEnvironment final : public Environment {
 public:
  bool SelfUpdateEnabled() override { return enabled; }
  std::atomic<bool> enabled{true};
};

class CountingSkills final : public SkillInstaller {
 public:
  Result<void> InstallSkill(const std::string& agent_dir) override {
    EXPECT_FALSE(agent_dir.empty());
    ++installs;
    return Ok();
  }
  std::atomic<int> installs{0};
};

class FixedProber final : public Prober {
 public:
  ProbeResult Probe(const std::string&) override { return answer; }
  ProbeResult answer;
};

class ServiceTest : public ::testing::Test {
 protected:
  ~ServiceTest() override { lifetime_.cancel(); }

  std::unique_ptr<OfficeService> Make(Overrides overrides = {}) {
    auto svc = std::make_unique<OfficeService>(
        Ports{.agent_dir = "/agent",
              .engine = engine_,
              .region = region_,
              .registrar = registrar_,
              .environment = environment_,
              .skills = skills_,
              .prober = prober_,
              .quit = [c = lifetime_.context] { return c; }},
        std::move(overrides));
    svc->SetEmitter(recorder_.Emitter());
    return svc;
  }

  std::vector<ManagedOfficeReadiness> Emitted() { return recorder_.Snapshots(); }

  ctx::Cancelable lifetime_ = ctx::WithCancel(ctx::Context::Background());
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeRegion> region_ = std::make_shared<FakeRegion>();
  std::shared_ptr<RecordingRegistrar> registrar_ = std::make_shared<RecordingRegistrar>();
  std::shared_ptr<FakeEnvironment> environment_ = std::make_shared<FakeEnvironment>();
  std::shared_ptr<CountingSkills> skills_ = std::make_shared<CountingSkills>();
  std::shared_ptr<FixedProber> prober_ = std::make_shared<FixedProber>();
  SnapshotRecorder recorder_;
};

TEST_F(ServiceTest, AnInstallThatRegistersIsReadyAndGood) {
  auto svc = Make();
  const Reconciled r = svc->ReconcileContext(ctx::Context::Background());
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.snapshot.Ready);
  EXPECT_TRUE(r.snapshot.Fresh);
  EXPECT_FALSE(r.snapshot.Checking);
  EXPECT_EQ(r.snapshot.GenerationID, "g1");
  EXPECT_EQ(r.snapshot.RegisteredGeneration, "g1");
  EXPECT_EQ(r.snapshot.OperationEpoch, 1u);
  EXPECT_EQ(r.snapshot.OperationID.size(), 32u);
  EXPECT_EQ(engine_->contract_ids, std::vector<std::string>{"office-cli"});
  EXPECT_EQ(engine_->dest_roots, std::vector<std::string>{"/agent/managed-cli-v2"});
  ASSERT_EQ(registrar_->candidates.size(), 1u);
  const Candidate& c = registrar_->candidates[0];
  EXPECT_EQ(c.Command, "/opt/officecli");
  EXPECT_EQ(c.Env, (std::map<std::string, std::string>{{"OFFICECLI_SKIP_UPDATE", "1"}, {"ZOLT_MANAGED_PLACEMENT", "4"}}));
  EXPECT_TRUE(c.SmokeCheckedAt.has_value());
  EXPECT_EQ(skills_->installs.load(), 1);
  const std::vector<ManagedOfficeReadiness> events = Emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].Checking);
  EXPECT_EQ(events[0].Sequence, 1u);
  EXPECT_EQ(events[1].Sequence, 2u);
  EXPECT_EQ(events[1], svc->Snapshot());
}

// Each way a pass can end, as the snapshot shows it.
TEST_F(ServiceTest, PassOutcomes) {
  struct Case {
    std::string name;
    std::function<void(FakeEngine&, RecordingRegistrar&)> arrange;
    bool ready;
    bool fresh;
    std::string reason;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"profile fails", [](FakeEngine& e, RecordingRegistrar&) { e.profile_error = Error("no profile"); }, false,
       false, "profile", "PROFILE_FAILED"},
      {"the install does not start", [](FakeEngine& e, RecordingRegistrar&) { e.start_error = Error("busy"); },
       false, false, "operation", "OPERATION_FAILED"},
      {"the install fails",
       [](FakeEngine& e, RecordingRegistrar&) {
         e.install = InstallOutcome{.State = "failed", .Code = "SOURCE_ALL_DOWN", .Stage = "acquire"};
         e.wait = {.snapshot = {.State = "FAILED", .Code = "SOURCE_ALL_DOWN", .Stage = "acquire"},
                   .err = Error("SOURCE_ALL_DOWN")};
       },
       false, false, "install:acquire", "SOURCE_ALL_DOWN"},
      {"a failed proof is reported instead of the failed repair",
       [](FakeEngine& e, RecordingRegistrar&) {
         e.proof = {.outcome = InstallOutcome{.State = "failed", .GenerationID = "g0", .Code = "SMOKE_FAIL",
                                              .Stage = "validate"},
                    .err = Error("smoke")};
         e.install = InstallOutcome{.State = "failed", .Code = "SOURCE_ALL_DOWN", .Stage = "acquire"};
         e.wait = {.snapshot = {.State = "FAILED"}, .err = Error("down")};
       },
       false, false, "install:validate", "SMOKE_FAIL"},
      {"success without evidence", [](FakeEngine& e, RecordingRegistrar&) { e.install->BinPath.clear(); }, false,
       false, "generation", "GENERATION_INVALID"},
      {"registration fails", [](FakeEngine&, RecordingRegistrar& r) { r.register_error = Error("engine away"); },
       false, false, "mcp", "MCP_FAILED"},
      {"applied below configured", [](FakeEngine&, RecordingRegistrar& r) { r.answer.AppliedGeneration = 2; }, false,
       true, "", ""},
      {"a committed install whose wait failed still registers",
       [](FakeEngine& e, RecordingRegistrar&) {
         e.wait = {.snapshot = {.State = "DONE", .Committed = true}, .err = Error("persist")};
       },
       true, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<FakeEngine>();
    registrar_ = std::make_shared<RecordingRegistrar>();
    c.arrange(*engine_, *registrar_);
    auto svc = Make();
    const ManagedOfficeReadiness r = svc->ReconcileContext(ctx::Context::Background()).snapshot;
    EXPECT_EQ(r.Ready, c.ready);
    EXPECT_EQ(r.Fresh, c.fresh);
    EXPECT_FALSE(r.Checking);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.LastAttemptCode, c.code);
  }
}

TEST_F(ServiceTest, WithoutAnEngineTheRuntimeIsUnavailable) {
  engine_ = nullptr;
  auto svc = Make();
  const ManagedOfficeReadiness r = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  EXPECT_EQ(r.Reason, "runtime");
  EXPECT_EQ(r.LastAttemptCode, "MANAGED_RUNTIME_UNAVAILABLE");
  EXPECT_EQ(svc->EnsureInstalled(ctx::Context::Background()).reason, "runtime");
}

TEST_F(ServiceTest, AProvenGenerationIsShownBeforeTheInstallEnds) {
  engine_->proof = {.outcome = Done("g0"), .err = std::nullopt};
  engine_->start_error = Error("coordinator unavailable");
  auto svc = Make();
  const ManagedOfficeReadiness r = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  EXPECT_TRUE(r.Ready) << "the proven state is kept";
  EXPECT_EQ(r.GenerationID, "g0");
  EXPECT_EQ(r.Warning, "operation");
  EXPECT_EQ(r.LastAttemptCode, "OPERATION_FAILED");
  EXPECT_TRUE(r.UpdateCheckFailed);
  const std::vector<ManagedOfficeReadiness> events = Emitted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].Ready);
  EXPECT_TRUE(events[1].Checking) << "interim readiness";
}

TEST_F(ServiceTest, TheRegionChoosesTheCDN) {
  struct Case {
    RegionSnapshot region;
    std::optional<Error> error;
    std::string cdn;
  };
  const std::vector<Case> cases = {
      {{.Region = "CN", .Fresh = false}, std::nullopt, "global"},
      {{.Region = " cn ", .Fresh = true}, std::nullopt, "cn"},
      {{.Region = "US", .Fresh = true}, std::nullopt, "global"},
      {{}, Error("probe down"), "global"},
  };
  for (const Case& c : cases) {
    region_->answer = c.region;
    region_->error = c.error;
    auto svc = Make();
    svc->ReconcileContext(ctx::Context::Background());
  }
  EXPECT_EQ(engine_->cdns, (std::vector<std::string>{"global", "cn", "global", "global"}));
}

TEST_F(ServiceTest, ConcurrentCallersShareOneFlight) {
  std::mutex m;
  std::condition_variable cv;
  int joined = 0;
  bool release = false;
  auto svc = Make(Overrides{
      .flight_joined =
          [&] {
            const std::lock_guard lock(m);
            ++joined;
            cv.notify_all();
          },
      .reconcile_run =
          [&](const ctx::Context&) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            return ManagedOfficeReadiness{.Reason = "done-by-flight"};
          }});
  Reconciled a;
  Reconciled b;
  std::thread ta([&] { a = svc->ReconcileContext(ctx::Context::Background()); });
  std::thread tb([&] { b = svc->ReconcileContext(ctx::Context::Background()); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return joined == 2; });
    release = true;
    cv.notify_all();
  }
  ta.join();
  tb.join();
  EXPECT_EQ(a.snapshot.Reason, "done-by-flight");
  EXPECT_EQ(a.snapshot, b.snapshot);
  const std::vector<ManagedOfficeReadiness> events = Emitted();
  ASSERT_EQ(events.size(), 1u) << "one checking publication for both";
  EXPECT_EQ(events[0].OperationEpoch, 1u);

  // The next reconcile is a new flight with the next epoch.
  release = true;
  svc->ReconcileContext(ctx::Context::Background());
  EXPECT_EQ(Emitted().back().OperationEpoch, 2u);
  EXPECT_NE(Emitted().back().OperationID, events[0].OperationID);
}

TEST_F(ServiceTest, ACallerThatStopsWaitingGetsTheCheckingSnapshotAndTheFlightGoesOn) {
  ctx::Cancelable gate = ctx::WithCancel(ctx::Context::Background());
  auto svc = Make(Overrides{.reconcile_run = [&](const ctx::Context&) {
    gate.context.Wait();
    return ManagedOfficeReadiness{.Reason = "late"};
  }});
  const ctx::Cancelable ended = ctx::WithCancel(ctx::Context::Background());
  ended.cancel();
  const Reconciled r = svc->ReconcileContext(ended.context);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.snapshot.Checking);
  EXPECT_EQ(r.snapshot.OperationEpoch, 1u);
  const ManagedOfficeReadiness refreshed = svc->RefreshReadinessContext(ended.context);
  EXPECT_TRUE(refreshed.Checking);
  EXPECT_FALSE(refreshed.Ready);
  EXPECT_EQ(refreshed.OperationID, r.snapshot.OperationID) << "joined the running flight";
  gate.cancel();
  EXPECT_EQ(svc->ReconcileContext(ctx::Context::Background()).snapshot.Reason, "late");
}

TEST_F(ServiceTest, APanickingPassReleasesItsCallersWithAnOperationFailure) {
  auto svc = Make(Overrides{.reconcile_run = [](const ctx::Context&) -> ManagedOfficeReadiness {
    throw Panic("pass broke");
  }});
  const Reconciled r = svc->ReconcileContext(ctx::Context::Background());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.snapshot.Reason, "operation");
  EXPECT_EQ(r.snapshot.LastAttemptCode, "OPERATION_FAILED");
}

TEST_F(ServiceTest, NothingStartsOrIsPublishedAfterQuit) {
  auto svc = Make();
  lifetime_.cancel();
  const Reconciled r = svc->ReconcileContext(ctx::Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.snapshot.Sequence, 0u);
  EXPECT_TRUE(Emitted().empty());
  EXPECT_TRUE(engine_->contract_ids.empty());
}

TEST_F(ServiceTest, AnOwedQuiesceIsResumedOnlyWhenNoRegistrationFollowed) {
  struct Case {
    std::string name;
    bool registration_fails;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"successful registration closes the loop", false, {"quiesce", "register"}},
      {"failed registration lifts the quiesce", true, {"quiesce", "register", "resume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<FakeEngine>();
    engine_->call_rebuild_hook = true;
    registrar_ = std::make_shared<RecordingRegistrar>();
    if (c.registration_fails) registrar_->register_error = Error("engine away");
    auto svc = Make();
    svc->ReconcileContext(ctx::Context::Background());
    EXPECT_EQ(registrar_->calls, c.calls);
    EXPECT_EQ(engine_->hook_results, std::vector<bool>{true});
  }
  // A failed install after the quiesce resumes too.
  engine_ = std::make_shared<FakeEngine>();
  engine_->call_rebuild_hook = true;
  engine_->install = InstallOutcome{.State = "failed", .Code = "PLACE_FAILED", .Stage = "place"};
  engine_->wait = {.snapshot = {.State = "FAILED"}, .err = Error("place")};
  registrar_ = std::make_shared<RecordingRegistrar>();
  auto svc = Make();
  svc->ReconcileContext(ctx::Context::Background());
  EXPECT_EQ(registrar_->calls, (std::vector<std::string>{"quiesce", "resume"}));
}

// Waits until `count` reaches `want`, then long enough for a loop that did
// not stop to make one attempt more.
void AwaitSettled(const std::atomic<int>& count, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count.load() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
}

TEST_F(ServiceTest, StartupRetriesStopAtAFinalCodeAndMakeAtMostFourAttempts) {
  struct Case {
    std::string code;
    int attempts;
  };
  for (const Case& c : std::vector<Case>{{"RUNTIME_MISSING", 1}, {"SOURCE_ALL_DOWN", 4}, {"PREFLIGHT_UNSUPPORTED_PLATFORM", 1}}) {
    SCOPED_TRACE(c.code);
    std::atomic<int> attempts{0};
    auto svc = Make(Overrides{.reconcile_run =
                                  [&, code = c.code](const ctx::Context&) {
                                    ++attempts;
                                    return ManagedOfficeReadiness{.Reason = "install:x", .LastAttemptCode = code};
                                  },
                              .startup_retry_delays = std::vector<std::chrono::nanoseconds>{1ms, 1ms, 1ms}});
    svc->StartupReconcile(ctx::Context::Background());
    svc->StartupReconcile(ctx::Context::Background());  // Once per service.
    AwaitSettled(attempts, c.attempts);
    EXPECT_EQ(attempts.load(), c.attempts);
  }
}

TEST_F(ServiceTest, StartupReconcileWaitsForTheSelfUpdateModule) {
  std::atomic<int> attempts{0};
  environment_->enabled = false;
  auto svc = Make(Overrides{.reconcile_run = [&](const ctx::Context&) {
    ++attempts;
    return ManagedOfficeReadiness{.Ready = true, .Fresh = true};
  }});
  svc->StartupReconcile(ctx::Context::Background());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts.load(), 0);
  environment_->enabled = true;
  svc->StartupReconcile(ctx::Context::Background());
  AwaitSettled(attempts, 1);
  EXPECT_EQ(attempts.load(), 1) << "ready and fresh: no retry";
}

TEST_F(ServiceTest, QuitStopsTheStartupRetries) {
  std::atomic<int> attempts{0};
  auto svc = Make(Overrides{.reconcile_run =
                                [&](const ctx::Context&) {
                                  ++attempts;
                                  return ManagedOfficeReadiness{.LastAttemptCode = "SOURCE_ALL_DOWN"};
                                },
                            .startup_retry_delays = std::vector<std::chrono::nanoseconds>{1h, 1h, 1h}});
  svc->StartupReconcile(ctx::Context::Background());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (attempts.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  lifetime_.cancel();
  svc.reset();  // Returns only once the loop stopped waiting.
  EXPECT_EQ(attempts.load(), 1);
}

TEST_F(ServiceTest, ProbeInstallsTheSkillForAnInstalledCopy) {
  auto svc = Make();
  prober_->answer = {.Installed = false, .Version = "", .Healthy = false, .Reason = "not-installed"};
  EXPECT_EQ(svc->Probe(".officecli/bin/officecli").Reason, "not-installed");
  EXPECT_EQ(skills_->installs.load(), 0);
  prober_->answer = {.Installed = true, .Version = "1.0.150", .Healthy = true, .Reason = ""};
  EXPECT_TRUE(svc->Probe(".officecli/bin/officecli").Healthy);
  EXPECT_EQ(skills_->installs.load(), 1);
}

}  // namespace
}  // namespace zolt::officecli::service
