// Session maintenance through the engine stand-in: the stop with proof of
// teardown, the maintenance run's command line and environment, and every
// way its receipt can be refused.

#include "backend/adapters/sidechannels/sessionmaintenance/session_maintenance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/status.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::sessionmaintenance {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempHome;

constexpr std::string_view kId = "op-7f3c";

std::string Receipt(std::string_view id, int completed = 0, int skipped = 0, int failed = 0,
                    std::string_view incomplete = "false") {
  return fmt::format(
      R"({{"version":1,"operationId":"{}","completed":{},"skippedActive":{},"failed":{},"incomplete":{}}})", id,
      completed, skipped, failed, incomplete);
}

// A loopback port nobody listens on (it was free a moment ago).
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The recorded launches of the stand-in in `agent_home` (written atomically).
std::vector<nlohmann::json> Launches(const fs::path& agent_home) {
  std::vector<nlohmann::json> launches;
  const fs::path runs = agent_home / "standin-engine" / "runs";
  if (!fs::exists(runs)) return launches;
  for (const auto& run : fs::directory_iterator(runs)) {
    // A run directory exists a moment before its launch is recorded.
    if (!fs::exists(run.path() / "launch.json")) continue;
    std::ifstream in(run.path() / "launch.json");
    std::stringstream text;
    text << in.rdbuf();
    launches.push_back(nlohmann::json::parse(text.str()));
  }
  return launches;
}

bool HasEnvName(const nlohmann::json& launch, std::string_view name) {
  for (const auto& entry : launch["env"]) {
    if (entry.get<std::string>().starts_with(std::string(name) + "=")) return true;
  }
  return false;
}

class SessionMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
    supervisor_ = sidecar::Supervisor::New(home_.agent_home().string());
  }
  void TearDown() override { supervisor_->Close(); }

  void Script(const nlohmann::json& script) { home_.Write("standin-engine/maintenance.json", script.dump()); }

  ScopedEnv env_;
  TempHome home_;
  std::unique_ptr<sidecar::Supervisor> supervisor_;
};

TEST_F(SessionMaintenanceTest, ChecksTheReceiptStrictlyAndNamesTheOperationInEveryFailure) {
  const std::string invalid = fmt::format("native maintenance receipt invalid; retry operation {}: ", kId);
  const std::string incomplete = fmt::format("native maintenance incomplete; retry operation {} ", kId);
  const std::string pad8192 = std::string(8192 - Receipt(kId).size(), ' ') + Receipt(kId);
  const struct {
    const char* name;
    nlohmann::json script;  // Empty: the stand-in's own receipt.
    std::string error;      // Empty: success.
    SessionMaintenanceResult result;
  } cases[] = {
      {"the stand-in's own receipt", nlohmann::json::object(), "", {1, std::string(kId), 0, 0, 0, false}},
      {"any order, white space after",
       {{"stdout", fmt::format(R"( {{"incomplete":false,"failed":0,"skippedActive":0,"completed":3,)"
                               R"("operationId":"{}","version":1}} )"
                               "\n\t",
                               kId)}},
       "",
       {1, std::string(kId), 3, 0, 0, false}},
      {"counts at the bound", {{"stdout", Receipt(kId, 100000)}}, "", {1, std::string(kId), 100000, 0, 0, false}},
      {"exactly 8192 bytes", {{"stdout", pad8192}}, "", {1, std::string(kId), 0, 0, 0, false}},
      {"8193 bytes", {{"stdout", " " + pad8192}}, invalid, {1, std::string(kId), 0, 0, 0, true}},
      {"a repeated key",
       {{"stdout", R"({"version":1,"failed":0,"failed":0,"completed":0,"skippedActive":0,"operationId":"op-7f3c"})"}},
       invalid + "duplicate receipt field",
       {1, std::string(kId), 0, 0, 0, true}},
      {"a null value",
       {{"stdout", fmt::format(R"({{"version":1,"operationId":"{}","completed":null,"skippedActive":0,"failed":0,)"
                               R"("incomplete":false}})",
                               kId)}},
       invalid + "null receipt field",
       {1, std::string(kId), 0, 0, 0, true}},
      {"an added key",
       {{"stdout", Receipt(kId).substr(0, Receipt(kId).size() - 1) + R"(,"note":"x"})"}},
       invalid + "unknown receipt field",
       {1, std::string(kId), 0, 0, 0, true}},
      {"a key in another case",
       {{"stdout", fmt::format(R"({{"Version":1,"operationId":"{}","completed":0,"skippedActive":0,"failed":0,)"
                               R"("incomplete":false}})",
                               kId)}},
       invalid + "unknown receipt field",
       {1, std::string(kId), 0, 0, 0, true}},
      {"five members",
       {{"stdout", fmt::format(R"({{"version":1,"operationId":"{}","completed":0,"skippedActive":0,"failed":0}})",
                               kId)}},
       invalid + "missing receipt field",
       {1, std::string(kId), 0, 0, 0, true}},
      {"a second value after it", {{"stdout", Receipt(kId) + "\n{}"}}, invalid + "trailing receipt data",
       {1, std::string(kId), 0, 0, 0, true}},
      {"another operation", {{"stdout", Receipt("op-other")}}, invalid + "receipt identity mismatch",
       {1, std::string(kId), 0, 0, 0, true}},
      {"version 2",
       {{"stdout", fmt::format(R"({{"version":2,"operationId":"{}","completed":0,"skippedActive":0,"failed":0,)"
                               R"("incomplete":false}})",
                               kId)}},
       invalid + "receipt identity mismatch",
       {1, std::string(kId), 0, 0, 0, true}},
      {"a count past the bound", {{"stdout", Receipt(kId, 0, 0, 100001)}}, invalid + "receipt count exceeds bound",
       {1, std::string(kId), 0, 0, 0, true}},
      {"an array", {{"stdout", "[1]"}}, invalid + "expected object", {1, std::string(kId), 0, 0, 0, true}},
      {"a count as text",
       {{"stdout", fmt::format(R"({{"version":1,"operationId":"{}","completed":"3","skippedActive":0,"failed":0,)"
                               R"("incomplete":false}})",
                               kId)}},
       invalid + "json: receipt field completed is not an unsigned integer",
       {1, std::string(kId), 0, 0, 0, true}},
      {"exit 1 after a clean receipt",
       {{"stdout", Receipt(kId)}, {"exit_code", 1}},
       incomplete + "(completed=0 skippedActive=0 failed=0): exit status 1\nhistory retained",
       {1, std::string(kId), 0, 0, 0, true}},
      {"an active conversation skipped",
       {{"stdout", Receipt(kId, 2, 1, 0)}},
       incomplete + "(completed=2 skippedActive=1 failed=0): history retained",
       {1, std::string(kId), 2, 1, 0, true}},
      {"unfinished", {{"stdout", Receipt(kId, 4, 0, 0, "true")}},
       incomplete + "(completed=4 skippedActive=0 failed=0): history retained",
       {1, std::string(kId), 4, 0, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.agent_home() / "standin-engine");
    if (!c.script.empty()) Script(c.script);
    const MaintenanceRun run = RunSessionMaintenance(*supervisor_, ctx::Context::Background(), kId);
    if (c.error.empty()) {
      EXPECT_FALSE(run.err.has_value()) << run.err->Text();
    } else if (std::string_view(c.name) == "8193 bytes") {
      // Cut wherever the pipe split the write; the run never succeeds.
      ASSERT_TRUE(run.err.has_value());
      EXPECT_TRUE(run.err->Text().starts_with(invalid)) << run.err->Text();
    } else {
      ASSERT_TRUE(run.err.has_value());
      EXPECT_EQ(run.err->Text(), c.error);
      if (c.error.starts_with(incomplete)) {
        EXPECT_TRUE(errors::Is(*run.err, ErrHistoryRetained));
      }
    }
    EXPECT_EQ(run.result, c.result);
  }
}

TEST_F(SessionMaintenanceTest, RunsTheEngineCommandWithTheAgentHomeAsItsOnlyHome) {
  env_.Set("ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE", "aud");
  env_.Set("zolt_desktop_mcp_caller_identity_secret", "s3cret");
  env_.Set("ZOLT_CODING_AGENT_DIR", "/somewhere/else");
  env_.Set("Zolt_Cell_Name", "cell");
  env_.Set("ZOLT_KEEP_ME", "kept");
  env_.Set("Node_Options", "--no-warnings");
  env_.Set("PYTHONPATH", "/p");
  const MaintenanceRun run = RunSessionMaintenance(*supervisor_, ctx::Context::Background(), kId);
  ASSERT_FALSE(run.err.has_value()) << run.err->Text();

  const std::vector<nlohmann::json> launches = Launches(home_.agent_home());
  ASSERT_EQ(launches.size(), 1u) << "recorded under the agent home the run was given";
  const nlohmann::json& launch = launches[0];
  EXPECT_EQ(launch["argv"], nlohmann::json({ZOLT_ENGINE_STANDIN, "session-maintenance", "soft-delete-all", "--json",
                                            "--operation-id", std::string(kId)}));
  std::vector<std::string> homes;
  for (const auto& entry : launch["env"]) {
    if (entry.get<std::string>().starts_with("ZOLT_CODING_AGENT_DIR=")) homes.push_back(entry);
  }
  EXPECT_EQ(homes, std::vector<std::string>{"ZOLT_CODING_AGENT_DIR=" + home_.agent_home().string()});
  EXPECT_FALSE(HasEnvName(launch, "ZOLT_AGENT_DIR"));
  EXPECT_FALSE(HasEnvName(launch, "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE"));
  EXPECT_FALSE(HasEnvName(launch, "zolt_desktop_mcp_caller_identity_secret"));
  EXPECT_FALSE(HasEnvName(launch, "Zolt_Cell_Name"));
  EXPECT_TRUE(HasEnvName(launch, "ZOLT_KEEP_ME"));
  EXPECT_FALSE(HasEnvName(launch, "Node_Options"));
  EXPECT_FALSE(HasEnvName(launch, "PYTHONPATH"));
}

TEST_F(SessionMaintenanceTest, AnEngineThatDoesNotAnswerInTimeLeavesTheOutcomeUncertain) {
  Script({{"sleep_ms", 600000}});
  {
    SCOPED_TRACE("the time limit passes");
    const MaintenanceRun run =
        RunSessionMaintenance(*supervisor_, ctx::Context::Background(), kId, {.time_limit = 300ms});
    ASSERT_TRUE(run.err.has_value());
    EXPECT_EQ(run.err->Text(), fmt::format("native maintenance outcome uncertain; retry operation {}: "
                                           "context deadline exceeded",
                                           kId));
    EXPECT_TRUE(errors::Is(*run.err, ctx::ErrDeadlineExceeded));
    EXPECT_EQ(run.result, (SessionMaintenanceResult{1, std::string(kId), 0, 0, 0, true}));
  }
  {
    SCOPED_TRACE("the caller cancels");
    const ctx::Cancelable caller = ctx::WithCancel(ctx::Context::Background());
    // The engine of the first case may have been killed before it recorded
    // its launch: count from what is there now.
    const std::size_t before = Launches(home_.agent_home()).size();
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
      // Cancels once this run's engine is up (it records its launch first).
      while (!returned.load() && Launches(home_.agent_home()).size() <= before) std::this_thread::yield();
      caller.cancel();
    });
    const MaintenanceRun run = RunSessionMaintenance(*supervisor_, caller.context, kId);
    returned.store(true);
    canceller.join();
    ASSERT_TRUE(run.err.has_value());
    EXPECT_EQ(run.err->Text(),
              fmt::format("native maintenance outcome uncertain; retry operation {}: context canceled", kId));
  }
  for (const nlohmann::json& launch : Launches(home_.agent_home())) {
    EXPECT_NE(processliveness::Probe(launch["pid"].get<int>()), processliveness::LivenessAlive)
        << "the engine was killed with its tree";
  }
}

TEST_F(SessionMaintenanceTest, WithoutAnExecutableNothingRuns) {
  env_.Set("ZOLT_CLI_BIN", std::nullopt);
  env_.Set("PATH", home_.root().string());
  const MaintenanceRun run = RunSessionMaintenance(*supervisor_, ctx::Context::Background(), kId);
  ASSERT_TRUE(run.err.has_value());
  EXPECT_EQ(run.result, SessionMaintenanceResult{});
  EXPECT_TRUE(Launches(home_.agent_home()).empty());
}

TEST_F(SessionMaintenanceTest, BeginStopsARunningEngineWithProofAndHoldsStartsUntilReleased) {
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_TRUE(supervisor_->WaitForRunning(60s));
  const sidecar::SidecarStatus running = supervisor_->Status();
  ASSERT_TRUE(std::holds_alternative<sidecar::StatusRunning>(running));
  const int engine = std::get<sidecar::StatusRunning>(running).pid;

  auto begun = BeginSessionMaintenance(*supervisor_);
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  EXPECT_NE(processliveness::Probe(engine), processliveness::LivenessAlive);
  EXPECT_TRUE(std::holds_alternative<sidecar::StatusIdle>(supervisor_->Status()));

  // A start during the window waits for the release and launches nothing.
  const std::size_t launches_before = Launches(home_.agent_home()).size();
  auto start = std::async(std::launch::async, [&] { return supervisor_->Start(); });
  EXPECT_EQ(start.wait_for(300ms), std::future_status::timeout);

  const MaintenanceRun run = RunSessionMaintenance(*supervisor_, ctx::Context::Background(), kId);
  EXPECT_FALSE(run.err.has_value()) << run.err->Text();
  EXPECT_TRUE(std::holds_alternative<sidecar::StatusIdle>(supervisor_->Status()));
  EXPECT_EQ(Launches(home_.agent_home()).size(), launches_before + 1) << "only the maintenance run";

  // Released on another thread than took it, as an owner may.
  std::thread([window = std::move(*begun)]() mutable { window.Release(); }).join();
  ASSERT_TRUE(start.get().has_value());
  EXPECT_TRUE(supervisor_->WaitForRunning(60s));
}

TEST_F(SessionMaintenanceTest, BeginRefusesWhenTheRecordedEngineCannotBeProvenGone) {
  auto foreign = testsupport::SpawnProgram("/usr/bin/sleep", {"600"});
  ASSERT_TRUE(foreign.has_value());
  home_.Write("desktop-supervisor.pid",
              fmt::format(R"({{"supervisor_pid": 1, "child_pid": {}, "port": {}, "started_at": 1}})", foreign->pid(),
                          ClosedPort()));
  auto begun = BeginSessionMaintenance(*supervisor_);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().Text(), "gateway_teardown_unverified");
  EXPECT_EQ(processliveness::Probe(foreign->pid()), processliveness::LivenessAlive) << "not ours: left alone";
}

TEST(DecodeMaintenanceResult, RefusesWhatIsNotExactlyOneReceipt) {
  const struct {
    std::string text;
    std::string error;  // Empty: accepted.
  } cases[] = {
      {Receipt("a", 1, 2, 3, "false"), ""},
      {"", "syntax error"},
      {"   ", "syntax error"},
      {"\"text\"", "expected object"},
      {"null", "expected object"},
      {"{", "syntax error"},
      {Receipt("a") + "x", "trailing receipt data"},
      {R"({"version":1,"version":1})", "duplicate receipt field"},
      {R"({"version":null})", "null receipt field"},
      {R"({"version":1,"operationId":"a","completed":0,"skippedActive":0,"failed":0,"incomplete":0})",
       "json: receipt field incomplete is not a boolean"},
      {R"({"version":1,"operationId":"a","completed":-1,"skippedActive":0,"failed":0,"incomplete":false})",
       "json: receipt field completed is not an unsigned integer"},
      {R"({"version":1.0,"operationId":"a","completed":0,"skippedActive":0,"failed":0,"incomplete":false})",
       "json: receipt field version is not an integer"},
      {R"({"version":{"a":null},"operationId":"a","completed":0,"skippedActive":0,"failed":0,"incomplete":false})",
       "json: receipt field version is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeMaintenanceResult(c.text, "a");
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
      EXPECT_EQ(*decoded, (SessionMaintenanceResult{1, "a", 1, 2, 3, false}));
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_NE(decoded.error().Text().find(c.error), std::string::npos) << decoded.error().Text();
    }
  }
}

}  // namespace
}  // namespace zolt::sidechannels::sessionmaintenance
