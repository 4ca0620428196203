// The wire over the engine stand-in run by the real supervisor: what it hands
// the engine's bound object, the command plane's switch and gateways, and
// the shutdown owner.

#include "backend/appwiring/boot/integrationwire/integration_wire.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::appwiring::integrationwire {
namespace {

namespace relaytesting = sidecar::relay::testing;

constexpr std::string_view kSwitchFile = "desktop/pre_switches.json";
constexpr std::string_view kSwitchOn = R"({"version":1,"overrides":{"unified-session-event-stream":true}})";

template <typename T>
std::string CodeOf(const Result<T>& result) {
  if (result) return "";
  const auto* record = errors::As<integration::IntegrationError>(result.error());
  return record != nullptr ? record->code : "not an integration error: " + result.error().Text();
}

std::size_t SessionCalls(const relaytesting::StandinEngine& engine) {
  std::size_t count = 0;
  for (const auto& request : engine.Requests()) {
    if (request.value("target", "").starts_with("/api/agent/sessions")) ++count;
  }
  return count;
}

zolt::session::SessionCreateRequestDto Creation(std::string creation_id) {
  zolt::session::SessionCreateRequestDto request;
  request.creation_request_id = std::move(creation_id);
  request.request_id = "r-" + request.creation_request_id;
  request.surface = "chat";
  return request;
}

class FixedTunnel final : public zolt::session::SessionCommandRemoteEndpoint {
 public:
  explicit FixedTunnel(zolt::session::RemoteGateway gateway) : gateway_(std::move(gateway)) {}
  zolt::session::RemoteGateway CurrentEndpoint() const override { return gateway_; }

 private:
  zolt::session::RemoteGateway gateway_;
};

class WireOverStandin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(engine_.Start()); }
  void TearDown() override {
    for (shutdown::Owner& owner : ShutdownOwners(wire_.get())) owner.run(ctx::Context::Background());
  }

  // Not owned: the engine fixture closes its supervisor.
  std::shared_ptr<sidecar::Supervisor> Supervisor() {
    return std::shared_ptr<sidecar::Supervisor>(std::shared_ptr<void>(), &engine_.supervisor());
  }
  std::shared_ptr<const zolt::session::PreSwitches> Switches(bool honoured) {
    return std::make_shared<const zolt::session::PreSwitches>(zolt::session::PreSwitches::Options{
        .file = engine_.home().agent_home() / kSwitchFile, .overrides_honoured = honoured});
  }

  relaytesting::ScopedAdapters adapters_;
  relaytesting::StandinEngine engine_;
  std::shared_ptr<IntegrationWire> wire_;
};

TEST_F(WireOverStandin, TheFacadeForwardsToTheWiresServicesOnlyOnceHandedThem) {
  auto facade = std::make_shared<sidecar::api::SidecarAPI>(nullptr);
  // A wire built without the facade is complete, and the facade keeps what it had.
  wire_ = IntegrationWire::New({.supervisor = Supervisor(), .pre_switches = Switches(true)});
  ASSERT_NE(wire_->SessionCommand(), nullptr);
  EXPECT_EQ(ShutdownOwners(wire_.get()).size(), 2u);
  auto unwired = facade->ListSessions({});
  EXPECT_EQ(CodeOf(unwired), "unavailable");
  EXPECT_NE(unwired.error().Text().find("session integration service is not wired"), std::string::npos)
      << unwired.error().Text();
  engine_.home().Write(std::string(kSwitchFile), std::string(kSwitchOn));
  EXPECT_TRUE(wire_->SessionCommand()->CreateSession(Creation("c1")).has_value());

  // Handed over, each wired domain answers through the wire's relay.
  const std::vector<std::string> wired = {"session", "timeline", "sessionImport", "memory", "evolution",
                                          "extensions", "mcp", "skills", "models", "plans", "misc", "swarm", "im"};
  for (const std::string& domain : wired) {
    EXPECT_EQ(CodeOf(facade->CancelRequests({.request_id = "r1", .domain = domain})), "unavailable") << domain;
  }
  auto handed = IntegrationWire::New({.supervisor = Supervisor(), .sidecar = facade, .pre_switches = Switches(true)});
  for (const std::string& domain : wired) {
    EXPECT_EQ(CodeOf(facade->CancelRequests({.request_id = "r1", .domain = domain})), "") << domain;
  }
  EXPECT_TRUE(facade->ListSessions({}).has_value());
  EXPECT_TRUE(facade->SessionEvents({.session_id = "standin-s1"}).has_value());
  EXPECT_TRUE(facade->ListSessionImportCandidates({}).has_value());
  EXPECT_TRUE(facade->ListExtensions({}).has_value());
  EXPECT_TRUE(facade->ListMcpServers({}).has_value());
  EXPECT_TRUE(facade->ListSkills({}).has_value());
  EXPECT_TRUE(facade->ListModels({}).has_value());
  EXPECT_TRUE(facade->ListScheduledTasks({}).has_value());
  EXPECT_TRUE(facade->GetConsent({}).has_value());
  EXPECT_TRUE(facade->ListStickers({}).has_value());
  EXPECT_TRUE(facade->ListMemoryEvents({}).has_value());
  EXPECT_TRUE(facade->GetEvolutionSnapshot({}).has_value());
  for (shutdown::Owner& owner : ShutdownOwners(handed.get())) owner.run(ctx::Context::Background());
}

TEST_F(WireOverStandin, TheOwnerClosesTheRelayForEveryServiceAndTheCommandPlane) {
  auto facade = std::make_shared<sidecar::api::SidecarAPI>(nullptr);
  engine_.home().Write(std::string(kSwitchFile), std::string(kSwitchOn));
  wire_ = IntegrationWire::New({.supervisor = Supervisor(), .sidecar = facade, .pre_switches = Switches(true)});
  ASSERT_TRUE(facade->ListSessions({}).has_value());

  std::vector<shutdown::Owner> owners = ShutdownOwners(wire_.get());
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].name, "session_title_relay");
  EXPECT_EQ(owners[1].name, "integration_relay");
  for (shutdown::Owner& owner : owners) {
    SCOPED_TRACE(owner.name);
    EXPECT_FALSE(owner.critical);
    EXPECT_EQ(owner.run(ctx::Context::Background()), std::nullopt);
    // A second run (two shutdown paths) is harmless.
    EXPECT_EQ(owner.run(ctx::Context::Background()), std::nullopt);
  }

  const std::size_t before = engine_.Requests().size();
  auto listed = facade->ListSessions({});
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().Text().find("gateway HTTP relay is closed"), std::string::npos) << listed.error().Text();
  auto created = wire_->SessionCommand()->CreateSession(Creation("c1"));
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().Text().find("gateway HTTP relay is closed"), std::string::npos) << created.error().Text();
  EXPECT_EQ(engine_.Requests().size(), before);

  EXPECT_TRUE(ShutdownOwners(nullptr).empty());
}

TEST_F(WireOverStandin, TheSwitchIsAskedAtEveryCallAndOnlyWhereOverridesCount) {
  const struct {
    const char* name;
    bool honoured;
    bool file;
    std::string want;
  } cases[] = {
      {"local build, no file", true, false, "feature_disabled"},
      {"local build, switched on", true, true, ""},
      {"release build, switched on", false, true, "feature_disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(engine_.home().agent_home() / kSwitchFile);
    auto wire = IntegrationWire::New({.supervisor = Supervisor(), .pre_switches = Switches(c.honoured)});
    // The wire is built before the file appears: what counts is the file now.
    if (c.file) engine_.home().Write(std::string(kSwitchFile), std::string(kSwitchOn));
    const std::size_t before = SessionCalls(engine_);
    EXPECT_EQ(CodeOf(wire->SessionCommand()->CreateSession(Creation(std::string("c-") + c.name[0]))), c.want);
    EXPECT_EQ(SessionCalls(engine_), before + (c.want.empty() ? 1 : 0));
    for (shutdown::Owner& owner : ShutdownOwners(wire.get())) owner.run(ctx::Context::Background());
  }
}

TEST(IntegrationWireLocalID, IsTheHostAndPortOfTheSupervisorsGatewayBase) {
  testsupport::TempHome home;
  std::shared_ptr<sidecar::Supervisor> supervisor(sidecar::Supervisor::New(home.agent_home()));
  const struct {
    const char* name;
    bool supervisor;
    std::string base;
    std::string want;
  } cases[] = {
      {"no supervisor", false, "http://127.0.0.1:4242", ""},
      {"URL with a path", true, "http://127.0.0.1:4242/x", "127.0.0.1:4242"},
      {"not a URL", true, "abc/", "abc"},
      {"blank", true, "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaytesting::ScopedAdapters adapters(std::make_shared<relaytesting::StrangerPort>(
        sidecar::service::Status{.kind = "running"}, c.base));
    EXPECT_EQ(LocalID(c.supervisor ? supervisor.get() : nullptr), c.want);
  }
  supervisor->Close();
}

TEST(IntegrationWireRemote, AnswersTheSourceUnchangedOrNone) {
  const zolt::session::RemoteGateway live{.base_url = "http://127.0.0.1:9", .token = "t", .live = true};
  const struct {
    const char* name;
    RemoteEndpointSource source;
    zolt::session::RemoteGateway want;
  } cases[] = {
      {"no function", nullptr, {}},
      {"no source yet", [] { return std::shared_ptr<zolt::session::SessionCommandRemoteEndpoint>(); }, {}},
      {"a tunnel", [&] { return std::make_shared<FixedTunnel>(live); }, live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const zolt::session::RemoteGateway got = Remote(c.source);
    EXPECT_EQ(got.base_url, c.want.base_url);
    EXPECT_EQ(got.token, c.want.token);
    EXPECT_EQ(got.live, c.want.live);
  }
}

}  // namespace
}  // namespace zolt::appwiring::integrationwire
