// The readiness service over the real install pipeline: the mirror stand-in
// serves the OfficeCLI lane with the OfficeCLI stand-in as its payload, the
// shared coordinator runs the install, and a recording registrar stands in
// for the session MCP server.

#include "backend/modules/officecli/impl/adapters.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/installtask/mirror_lane_testing.h"
#include "backend/adapters/officecli/probe.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/officecli/service/service.h"
#include "backend/modules/officecli/service/readiness_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::officecli::impl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cliinstall::installtask::LaneRelease;
using cliinstall::installtask::MirrorLanes;
using service::ManagedOfficeReadiness;
using service::SnapshotRecorder;

// Records every call; registration can be held at a gate and answer a
// scripted error.
class RecordingRegistrar final : public ManagedRegistrar {
 public:
  Result<void> QuiesceManagedOffice(const ctx::Context&) override {
    Record("quiesce");
    return Ok();
  }
  Result<ManagedRegistration> RegisterManagedOffice(const ctx::Context&, const ManagedCandidate& candidate) override {
    {
      std::unique_lock lock(mu);
      calls.push_back("register");
      candidates.push_back(candidate);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      if (error) return Fail(*error);
    }
    return ManagedRegistration{.Generation = candidate.GenerationID,
                               .ConfigGeneration = 2,
                               .AppliedGeneration = 2,
                               .LiveCheckedAt = std::chrono::system_clock::now()};
  }
  Result<void> ResumeManagedOffice(const ctx::Context&) override {
    Record("resume");
    return Ok();
  }
  void Record(std::string call) {
    const std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  std::mutex mu;
  std::condition_variable changed;
  bool open = true;
  std::optional<Error> error;
  std::vector<std::string> calls;
  std::vector<ManagedCandidate> candidates;
};

class ReadinessOverPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.root() / "tmp");
    env_.Set("TMPDIR", (home_.root() / "tmp").string());
    lanes_ = std::make_unique<MirrorLanes>(home_.root() / "mirror");
    office_ = cliinstall::lanes::OfficeLaneContract().WithApprovedOriginsForTest(lanes_->Origins());
    cliinstall::installtask::SetMirrorLaneForTest("officecli", office_);
    const std::string tool = cliinstall::installtask::ReadFile(ZOLT_OFFICECLI_STANDIN);
    lanes_->Publish(office_, LaneRelease{"v1.0.150", {{"officecli-linux-x64", tool}, {"officecli-linux-arm64", tool}}});
    Result<cliinstall::opcoordinator::OperationCoordinator> coordinator =
        cliinstall::opcoordinator::NewOperationCoordinator(home_.agent_home() / "managed-cli-operations");
    ASSERT_TRUE(coordinator.has_value()) << coordinator.error().Text();
    coordinator_ = *coordinator;
  }
  void TearDown() override {
    lifetime_.cancel();
    cliinstall::installtask::SetMirrorLaneForTest("officecli", std::nullopt);
  }

  std::unique_ptr<service::OfficeService> Make(service::Overrides overrides = {}) {
    auto svc = std::make_unique<service::OfficeService>(
        service::Ports{.agent_dir = home_.agent_home(),
                       .engine = std::make_shared<Engine>(coordinator_),
                       .region = nullptr,
                       .registrar = std::make_shared<Registrar>(inner_),
                       .environment = std::make_shared<Environment>(policy_),
                       .skills = std::make_shared<Skills>(),
                       .prober = std::make_shared<Prober>(),
                       .quit = [c = lifetime_.context] { return c; }},
        std::move(overrides));
    svc->SetEmitter(recorder_.Emitter());
    return svc;
  }

  std::vector<ManagedOfficeReadiness> Emitted() { return recorder_.Snapshots(); }

  testsupport::TempHome home_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<MirrorLanes> lanes_;
  cliinstall::lanes::LaneContract office_ = cliinstall::lanes::OfficeLaneContract();
  std::optional<cliinstall::opcoordinator::OperationCoordinator> coordinator_;
  managedsettings::ManagedSettings policy_{{.default_path = home_.Write("managed-settings.json", "{}")}};
  std::shared_ptr<RecordingRegistrar> inner_ = std::make_shared<RecordingRegistrar>();
  ctx::Cancelable lifetime_ = ctx::WithCancel(ctx::Context::Background());
  SnapshotRecorder recorder_;
};

TEST_F(ReadinessOverPipeline, InstallsRegistersAndThenProvesTheInstalledGeneration) {
  auto svc = Make();
  const service::Reconciled first = svc->ReconcileContext(ctx::Context::Background());
  ASSERT_FALSE(first.err);
  const ManagedOfficeReadiness& r = first.snapshot;
  ASSERT_TRUE(r.Ready) << r.Reason << " " << r.LastAttemptCode;
  EXPECT_TRUE(r.Fresh);
  EXPECT_FALSE(r.Checking);
  EXPECT_EQ(r.Version, "1.0.150");
  EXPECT_EQ(r.SourceUsed, "officecli_mirror/global");
  EXPECT_TRUE(r.ReceiptVerified);
  ASSERT_EQ(inner_->candidates.size(), 1u);
  const ManagedCandidate& candidate = inner_->candidates[0];
  EXPECT_EQ(candidate.GenerationID, r.GenerationID);
  EXPECT_TRUE(fs::is_regular_file(candidate.Command)) << candidate.Command;
  EXPECT_TRUE(candidate.Command.starts_with((home_.agent_home() / "managed-cli-v2").string())) << candidate.Command;
  EXPECT_EQ(candidate.Env.at("OFFICECLI_SKIP_UPDATE"), "1");
  EXPECT_FALSE(candidate.Env.at("ZOLT_MANAGED_PLACEMENT").empty());
  EXPECT_TRUE(fs::exists(home_.agent_home() / "skills" / "officecli-pptx-design" / ".zolt-officecli-skill-hash"));

  // The second pass proves the installed copy first and shows it at once.
  const ManagedOfficeReadiness second = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  EXPECT_TRUE(second.Ready);
  EXPECT_EQ(second.GenerationID, r.GenerationID);
  EXPECT_EQ(second.OperationEpoch, 2u);
  const std::vector<ManagedOfficeReadiness> events = Emitted();
  ASSERT_EQ(events.size(), 5u) << "checking, ready; checking, interim, ready";
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].Sequence, i + 1);
  EXPECT_TRUE(events[3].Checking);
  EXPECT_TRUE(events[3].Ready);
  EXPECT_EQ(inner_->calls, (std::vector<std::string>{"register", "register", "register"}));
}

TEST_F(ReadinessOverPipeline, TwoConcurrentReconcilesShareOneOperation) {
  std::atomic<int> joined{0};
  auto svc = Make({.flight_joined = [&] { ++joined; }});
  {
    const std::lock_guard lock(inner_->mu);
    inner_->open = false;
  }
  service::Reconciled a;
  service::Reconciled b;
  std::thread ta([&] { a = svc->ReconcileContext(ctx::Context::Background()); });
  {
    // The flight is held at registration until both callers are in.
    std::unique_lock lock(inner_->mu);
    ASSERT_TRUE(inner_->changed.wait_for(lock, 120s, [&] { return !inner_->calls.empty(); }));
  }
  std::thread tb([&] { b = svc->ReconcileContext(ctx::Context::Background()); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (joined.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  {
    const std::lock_guard lock(inner_->mu);
    inner_->open = true;
    inner_->changed.notify_all();
  }
  ta.join();
  tb.join();
  EXPECT_TRUE(a.snapshot.Ready);
  EXPECT_EQ(a.snapshot, b.snapshot);
  EXPECT_EQ(a.snapshot.OperationEpoch, 1u);
  EXPECT_EQ(inner_->candidates.size(), 1u) << "one pass for both";
  EXPECT_EQ(svc->ReconcileContext(ctx::Context::Background()).snapshot.OperationEpoch, 2u);
}

TEST_F(ReadinessOverPipeline, ATransientRegistrationFailureKeepsTheLastGoodState) {
  auto svc = Make();
  const ManagedOfficeReadiness good = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  ASSERT_TRUE(good.Ready);
  inner_->error = errors::Make<ManagedRegistrationError>("live", true, false, Error("engine busy"));
  const ManagedOfficeReadiness r = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.GenerationID, good.GenerationID);
  EXPECT_EQ(r.LastAttemptCode, "MCP_TRANSIENT");
  EXPECT_EQ(r.Warning, "mcp");
  EXPECT_TRUE(r.UpdateCheckFailed);
  EXPECT_FALSE(r.Fresh) << "the failure concerns the good generation";

  // Disconnected on the same generation drops it.
  inner_->error = errors::Make<ManagedRegistrationError>("live", false, true, std::nullopt);
  const ManagedOfficeReadiness dropped = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  EXPECT_FALSE(dropped.Ready);
  EXPECT_EQ(dropped.Reason, "mcp");
  EXPECT_EQ(dropped.LastAttemptCode, "MCP_FAILED");
}

TEST_F(ReadinessOverPipeline, ASmokeFailureOfTheGoodGenerationDropsIt) {
  auto svc = Make();
  const ManagedOfficeReadiness good = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  ASSERT_TRUE(good.Ready) << good.Reason << " " << good.LastAttemptCode;
  // The installed tool no longer passes its smoke vectors, nor does a fresh copy.
  cliinstall::installtask::WriteFile(home_.home() / ".officecli-standin" / "knobs.json", R"({"fail":"view"})");
  const ManagedOfficeReadiness r = svc->ReconcileContext(ctx::Context::Background()).snapshot;
  EXPECT_FALSE(r.Ready);
  EXPECT_FALSE(r.Fresh);
  EXPECT_FALSE(r.UpdateCheckFailed) << "nothing good is left to show";
  EXPECT_EQ(r.GenerationID, good.GenerationID) << "the proof's failure is the one reported";
  EXPECT_EQ(r.Reason, "install:validate");
  EXPECT_EQ(r.LastAttemptCode, "SMOKE_FAIL");
}

TEST_F(ReadinessOverPipeline, MissingCollaboratorsEndThePassWithTheirReason) {
  struct Case {
    std::string name;
    bool coordinator;
    bool inner;
    std::string reason;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"no coordinator", false, true, "operation", "OPERATION_FAILED"},
                                         {"no inner registrar", true, false, "mcp", "MCP_FAILED"}}) {
    SCOPED_TRACE(c.name);
    service::OfficeService svc(service::Ports{
        .agent_dir = home_.agent_home() / c.name,
        .engine = std::make_shared<Engine>(c.coordinator ? coordinator_ : std::nullopt),
        .region = nullptr,
        .registrar = std::make_shared<Registrar>(c.inner ? inner_ : nullptr),
        .environment = nullptr,
        .skills = nullptr,
        .prober = nullptr,
        .quit = {}});
    const ManagedOfficeReadiness r = svc.ReconcileContext(ctx::Context::Background()).snapshot;
    EXPECT_FALSE(r.Ready);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.LastAttemptCode, c.code);
  }
}

TEST_F(ReadinessOverPipeline, QuittingDuringTheInstallCancelsItAndPublishesNothingMore) {
  lanes_->SetBehaviour({{"* /downloads/office-cli/releases/v1.0.150/officecli-linux-x64", {{"stall_after", 1000}}}});
  auto svc = Make();
  std::thread quitter([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lanes_->Requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
    lifetime_.cancel();
  });
  const service::Reconciled r = svc->ReconcileContext(ctx::Context::Background());
  quitter.join();
  EXPECT_FALSE(r.snapshot.Ready);
  const std::vector<ManagedOfficeReadiness> events = Emitted();
  ASSERT_EQ(events.size(), 1u) << "only the checking snapshot";
  EXPECT_TRUE(events[0].Checking);
  EXPECT_TRUE(inner_->candidates.empty());
  const service::Reconciled after = svc->ReconcileContext(ctx::Context::Background());
  EXPECT_TRUE(after.err.has_value());
  EXPECT_EQ(Emitted().size(), 1u);
}

TEST(Prober, OnlyTheManagedPathIsProbed) {
  testsupport::TempHome home;
  Prober prober;
  EXPECT_EQ(prober.Probe("bin/officecli").Reason, "resolve-path");
  EXPECT_EQ(prober.Probe("../.officecli/bin/officecli").Reason, "resolve-path");
  const service::ProbeResult absent = prober.Probe(std::string(kProbePath));
  EXPECT_FALSE(absent.Installed);
  EXPECT_EQ(absent.Reason, "not-installed");
}

TEST(EnvironmentPort, SelfUpdateFollowsManagedPolicy) {
  testsupport::TempHome home;
  const fs::path managed = home.Write("managed-settings.json", R"({"featureProfile":{"disabled":{"self-update":true}}})");
  managedsettings::ManagedSettings policy({.default_path = managed, .cache_life = 0ns});
  Environment environment(policy);
  EXPECT_FALSE(environment.SelfUpdateEnabled());
  cliinstall::installtask::WriteFile(managed, "{}");
  EXPECT_TRUE(environment.SelfUpdateEnabled());
}

}  // namespace
}  // namespace zolt::officecli::impl
