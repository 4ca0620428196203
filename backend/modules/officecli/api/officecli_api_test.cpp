#include "backend/modules/officecli/api/officecli_api.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installtask/mirror_lane_testing.h"
#include "shell/runtime/runtime.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::officecli::api {
namespace {

using namespace std::chrono_literals;
using service::ManagedOfficeReadiness;

class DoneOperation final : public service::Operation {
 public:
  zolt::Result<void> Cancel() override { return Ok(); }
  std::optional<service::InstallOutcome> Result() override { return outcome; }
  std::optional<service::InstallOutcome> TerminalResult() override { return outcome; }
  Wait WaitContext(const ctx::Context&) override { return {.snapshot = {.State = "DONE", .Committed = true}, .err = {}}; }
  service::InstallOutcome outcome{.State = "done", .GenerationID = "g1", .PlacementSeq = 1, .Version = "1.0.150",
                                  .BinPath = "/opt/officecli", .Committed = true};
};

class DoneEngine final : public service::Engine {
 public:
  zolt::Result<service::Profile> LoadProfile() override { return service::Profile{}; }
  Proof RecoverLocal(const ctx::Context&, const service::Profile&, const std::string&) override { return {}; }
  zolt::Result<std::shared_ptr<service::Operation>> StartOrJoin(const ctx::Context&, const service::Profile&,
                                                                const std::string&, const std::string&,
                                                                service::Options) override {
    return std::shared_ptr<service::Operation>(std::make_shared<DoneOperation>());
  }
};

// Registers at once, or holds the registration until released.
class GateRegistrar final : public service::Registrar {
 public:
  Result<void> QuiesceManagedOffice(const ctx::Context&) override { return Ok(); }
  zolt::Result<service::Registration> RegisterManagedOffice(const ctx::Context&,
                                                            const service::Candidate& candidate) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return service::Registration{.RegisteredGeneration = candidate.GenerationID, .ConfigGeneration = 1,
                                 .AppliedGeneration = 1, .LiveCheckedAt = std::chrono::system_clock::now()};
  }
  Result<void> ResumeManagedOffice(const ctx::Context&) override { return Ok(); }
  void Set(bool value) {
    const std::lock_guard lock(mu);
    open = value;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
};

struct Emitted {
  WindowContext window;
  std::string name;
  nlohmann::json payload;
};

class OfficecliAPITest : public ::testing::Test {
 protected:
  OfficecliAPITest() {
    api_->SetContext(nullptr);
    svc_->SetEmitter([this](const ManagedOfficeReadiness& r) { api_->emitSnapshot(r); });
  }
  ~OfficecliAPITest() override {
    registrar_->Set(true);
    lifetime_.cancel();
  }

  std::vector<Emitted> Events() {
    const std::lock_guard lock(mu_);
    return events_;
  }

  ctx::Cancelable lifetime_ = ctx::WithCancel(ctx::Context::Background());
  std::shared_ptr<GateRegistrar> registrar_ = std::make_shared<GateRegistrar>();
  std::shared_ptr<service::OfficeService> svc_ = std::make_shared<service::OfficeService>(
      service::Ports{.agent_dir = {}, .engine = std::make_shared<DoneEngine>(), .region = nullptr,
                     .registrar = registrar_, .environment = nullptr, .skills = nullptr, .prober = nullptr,
                     .quit = [c = lifetime_.context] { return c; }});
  std::mutex mu_;
  std::vector<Emitted> events_;
  std::shared_ptr<OfficecliAPI> api_ = std::make_shared<OfficecliAPI>(
      svc_,
      [this](const WindowContext& window, std::string_view name, const nlohmann::json& payload) {
        const std::lock_guard lock(mu_);
        events_.push_back({window, std::string(name), payload});
      },
      200ms);
};

TEST_F(OfficecliAPITest, SnapshotsBeforeTheWindowReachNoPageAndAreNotReplayed) {
  EXPECT_TRUE(api_->EnsureInstalled().ok);
  EXPECT_TRUE(Events().empty());
  const auto window = std::make_shared<const shell::runtime::Context>();
  api_->SetContext(window);
  EXPECT_TRUE(Events().empty()) << "nothing is replayed";
  ASSERT_TRUE(api_->EnsureInstalled().ok);
  const std::vector<Emitted> events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const Emitted& e : events) {
    EXPECT_EQ(e.window, window);
    EXPECT_EQ(e.name, "managed-cli:officecli:snapshot");
    EXPECT_TRUE(e.payload["sequence"].is_number_unsigned());
  }
  EXPECT_EQ(events[0].payload["sequence"], 3);
  EXPECT_EQ(events[1].payload, nlohmann::json(api_->Snapshot()));
}

TEST_F(OfficecliAPITest, CallsPastTheirLimitAnswerChecking) {
  ASSERT_TRUE(api_->EnsureInstalled().ok);
  registrar_->Set(false);
  const ManagedOfficeReadiness reconcile = api_->Reconcile();
  EXPECT_TRUE(reconcile.Checking);
  EXPECT_FALSE(reconcile.Fresh);
  EXPECT_TRUE(reconcile.Ready) << "Reconcile keeps Ready as the running flight shows it";
  const ManagedOfficeReadiness refresh = api_->RefreshReadiness();
  EXPECT_TRUE(refresh.Checking);
  EXPECT_FALSE(refresh.Ready);
  EXPECT_EQ(refresh.OperationID, reconcile.OperationID) << "both joined the same flight";
  registrar_->Set(true);
  // The page later gets the flight's result as an event; here the service holds it.
  EXPECT_TRUE(svc_->ReconcileContext(ctx::Context::Background()).snapshot.Ready);
}

TEST(OfficecliAPIProbe, OnlyTheManagedPathIsProbed) {
  testsupport::TempHome home;
  const std::shared_ptr<OfficecliAPI> api = NewManagedOfficeAPI({.agent_dir = home.agent_home()});
  for (const std::string path : {"", "bin/officecli", "/abs/.officecli/bin/officecli", ".officecli/bin/officecli.exe"}) {
    SCOPED_TRACE(path);
    const OfficecliReadiness r = api->Probe(path);
    EXPECT_EQ(nlohmann::json(r).dump(), R"({"healthy":false,"installed":false,"reason":"resolve-path","version":""})");
  }
  EXPECT_EQ(api->Probe(".officecli/bin/officecli").reason, "not-installed");
}

TEST(OfficecliAPIAssembly, WithoutARegistrarTheInstalledCopyIsNotRegistered) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  std::filesystem::create_directories(home.root() / "tmp");
  env.Set("TMPDIR", (home.root() / "tmp").string());
  cliinstall::installtask::MirrorLanes lanes(home.root() / "mirror");
  const cliinstall::lanes::LaneContract office =
      cliinstall::lanes::OfficeLaneContract().WithApprovedOriginsForTest(lanes.Origins());
  cliinstall::installtask::SetMirrorLaneForTest("officecli", office);
  const std::string tool = cliinstall::installtask::ReadFile(ZOLT_OFFICECLI_STANDIN);
  lanes.Publish(office, {"v1.0.150", {{"officecli-linux-x64", tool}, {"officecli-linux-arm64", tool}}});

  std::vector<nlohmann::json> payloads;
  const std::shared_ptr<OfficecliAPI> api = NewManagedOfficeAPI(
      {.agent_dir = home.agent_home(),
       .emit = [&](const WindowContext&, std::string_view, const nlohmann::json& payload) { payloads.push_back(payload); }});
  api->SetContext(std::make_shared<const shell::runtime::Context>());
  const service::InstallResult r = api->EnsureInstalled();
  cliinstall::installtask::SetMirrorLaneForTest("officecli", std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(nlohmann::json(r).dump(), R"({"ok":false,"path":"","reason":"mcp"})");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1]["lastAttemptCode"], "MCP_FAILED");
  EXPECT_EQ(payloads[1]["version"], "1.0.150");
  EXPECT_TRUE(std::filesystem::is_directory(home.agent_home() / "managed-cli-operations"));
}

}  // namespace
}  // namespace zolt::officecli::api
