// Where the engine listens and which token it wants: against the real
// supervisor running the engine stand-in, and the token file read on its own.

#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::gatewayauth {
namespace {

using namespace std::chrono_literals;
using sidecar::testing::ClosedPort;
using sidecar::testing::CountOf;
using sidecar::testing::ScopedEnv;
using testsupport::TempHome;

constexpr std::string_view kUnusable = "gateway.token unusable, ignoring";

class GatewayEndpoint : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(ClosedPort()));
  }
  void TearDown() override {
    if (supervisor_) supervisor_->Close();
    CapturedLogTest::TearDown();
  }

  // A supervisor whose engine runs with `behaviour` (a behaviour.json text).
  sidecar::Supervisor& RunEngine(const TempHome& home, std::string_view behaviour) {
    home.Write("standin-engine/behaviour.json", behaviour);
    supervisor_ = sidecar::Supervisor::New(home.agent_home());
    EXPECT_TRUE(supervisor_->Start().has_value());
    EXPECT_TRUE(supervisor_->WaitForRunning(60s)) << sidecar::StatusEventLabel(supervisor_->Status());
    return *supervisor_;
  }

  ScopedEnv env_;
  std::unique_ptr<sidecar::Supervisor> supervisor_;
};

TEST_F(GatewayEndpoint, RunningEngineGivesItsURLAndOneOfThreeTokenStates) {
  const struct {
    const char* name;
    std::string behaviour;
    std::optional<std::string> token;  // Endpoint's.
    std::string loopback_token;        // LoopbackTarget's.
  } cases[] = {
      {"token file written", R"({"token":"standin-token-1"})", "standin-token-1", "standin-token-1"},
      {"engine without authentication", R"({"auth_off":true})", "", ""},
      {"token expected but its file missing", R"({"omit_token_file":true})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    sidecar::Supervisor& supervisor = RunEngine(home, c.behaviour);
    const std::string url = supervisor.EndpointURL();
    ASSERT_FALSE(url.empty());

    const Target target = Endpoint(supervisor);
    EXPECT_EQ(target.base_url, url);
    EXPECT_EQ(target.token, c.token);

    const LoopbackAddress loopback = LoopbackTarget(supervisor);
    EXPECT_EQ(loopback.base_url, url);
    EXPECT_EQ(loopback.token, c.loopback_token);

    supervisor_->Close();
    supervisor_.reset();
  }
  EXPECT_EQ(CountOf(sink_.All(), kUnusable), 0) << sink_.All();
}

TEST_F(GatewayEndpoint, LoopbackTargetUsesAnExistingTokenFileEvenWithoutAuthentication) {
  TempHome home;
  sidecar::Supervisor& supervisor = RunEngine(home, R"({"auth_off":true})");
  home.Write("gateway.token", "left-over\n");
  EXPECT_EQ(Endpoint(supervisor).token, "");
  EXPECT_EQ(LoopbackTarget(supervisor).token, "left-over");
}

TEST_F(GatewayEndpoint, SupervisorURLLosesTrailingSlashesAndEmptyMeansTheDefault) {
  const struct {
    const char* name;
    std::string reported;
    std::string base_url;
  } cases[] = {
      {"two trailing slashes", "http://127.0.0.1:4321//", "http://127.0.0.1:4321"},
      {"empty", "", "http://127.0.0.1:9700"},
      {"plain", "http://127.0.0.1:4321", "http://127.0.0.1:4321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    auto supervisor = sidecar::Supervisor::New(home.agent_home());
    {
      // What the supervisor reports: its record's endpoint.
      const std::lock_guard lock(supervisor->record().mu);
      supervisor->record().endpoint_url = c.reported;
    }
    EXPECT_EQ(LoopbackTarget(*supervisor).base_url, c.base_url);
    // Never started: the decision does not come, so only the short wait passes.
    EXPECT_EQ(Endpoint(*supervisor, 10ms).base_url, c.base_url);
  }
}

TEST_F(GatewayEndpoint, ReadTokenTrimsAndRefusesWhatItCannotUse) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file.
    std::optional<std::string> token;
    bool warned;
  } cases[] = {
      {"token and line break", "abc123\n", "abc123", false},
      {"surrounding white space", " \t abc123 \r\n", "abc123", false},
      {"only white space", " \n\t ", std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"missing", std::nullopt, std::nullopt, false},
      {"exactly 4096 bytes", std::string(4096, 't'), std::string(4096, 't'), false},
      {"4097 bytes", std::string(4097, 't'), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.content) home.Write("gateway.token", *c.content);
    const std::size_t lines_before = sink_.Writes().size();
    EXPECT_EQ(ReadToken(home.agent_home()), c.token);
    const auto writes = sink_.Writes();
    std::string logged;
    for (std::size_t i = lines_before; i < writes.size(); ++i) logged += writes[i];
    EXPECT_EQ(CountOf(logged, kUnusable), c.warned ? 1 : 0) << logged;
    EXPECT_EQ(CountOf(logged, "tttt"), 0) << "the token reached the log";
  }
}

TEST_F(GatewayEndpoint, ReadTokenRefusesEntriesThatAreNoFileWithoutBlocking) {
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& path);
  } cases[] = {
      {"directory", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }},
      {"fifo without a writer", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.make(home.agent_home() / "gateway.token");
    const std::size_t lines_before = sink_.Writes().size();
    EXPECT_EQ(ReadToken(home.agent_home()), std::nullopt);
    const auto writes = sink_.Writes();
    ASSERT_EQ(writes.size(), lines_before + 1);
    EXPECT_NE(writes.back().find("[warn] gatewayauth: gateway.token unusable, ignoring err="), std::string::npos)
        << writes.back();
  }
}

TEST(EndpointID, NamesHostAndPortOrTheTrimmedText) {
  const struct {
    std::string text;
    std::string id;
  } cases[] = {
      {"  http://127.0.0.1:9700/api/health  ", "127.0.0.1:9700"},
      {"http://127.0.0.1:9700", "127.0.0.1:9700"},
      {"http://localhost:4000//", "localhost:4000"},
      {"http://[::1]:9700/x", "[::1]:9700"},
      {"http://127.0.0.1/", "127.0.0.1"},
      {"engine-a//", "engine-a"},
      {" /just/a/path/ ", "/just/a/path"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EndpointID(c.text), c.id);
  }
}

}  // namespace
}  // namespace zolt::gatewayauth
