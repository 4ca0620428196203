#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/nativehost/service.h"
#include "backend/adapters/nativehost/wire.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::nativehost {
namespace {

using namespace std::chrono_literals;

Service::Config On() {
  Service::Config config;
  config.enabled = [] { return true; };
  return config;
}

bool IsLowerHex(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(NativeHostLineage, SetListenerTakesOnlyAnExactLoopbackOrigin) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080", true},     {"http://localhost:8080", false},   {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},   {"http://127.0.0.1:080", false},    {"http://127.0.0.1:8080/", false},
      {"https://127.0.0.1:8080", false},   {"http://u@127.0.0.1:8080", false}, {"http://127.0.0.1", false},
      {"http://127.0.0.1:8080?x", false},  {"http://[::1]:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Service service(On());
    auto set = service.SetListener(c.url);
    EXPECT_EQ(set.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(set.error().Text(), "invalid_native_audience");
    }
  }
}

TEST(NativeHostLineage, BeginLaunchFillsTheBootstrapAndSupersedes) {
  Service service(On());
  auto refused = service.BeginLaunch("/agent", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "native_host_not_listening");
  ASSERT_TRUE(service.SetListener("http://127.0.0.1:4567").has_value());
  auto relative = service.BeginLaunch("agent", 1);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Text(), "native_agent_dir_not_absolute");

  auto first = service.BeginLaunch("/agent", 3);
  ASSERT_TRUE(first.has_value() && first->has_value());
  const Bootstrap& b = (*first)->bootstrap();
  EXPECT_EQ(b.version, 1);
  EXPECT_TRUE(IsLowerHex(b.launch_id, 32));
  EXPECT_TRUE(IsLowerHex(b.listener_id, 32));
  EXPECT_EQ(b.agent_dir, "/agent");
  EXPECT_EQ(b.generation, 3u);
  EXPECT_EQ(b.endpoint, "http://127.0.0.1:4567/native-host/v1/recursive");
  EXPECT_EQ(b.secret.bytes().size(), 32u);
  EXPECT_EQ(b.recursive_enabled, std::optional<bool>(true));
  EXPECT_FALSE((*first)->Authenticated());

  auto second = service.BeginLaunch("/agent", 4);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_NE((*second)->bootstrap().launch_id, b.launch_id);
  EXPECT_NE((*second)->bootstrap().secret.RevealHex(), b.secret.RevealHex());
  ASSERT_TRUE((*first)->WaitDone(5s));
  EXPECT_EQ((*first)->EndCause(), "superseded");
  EXPECT_EQ((*first)->LastLossCause(), "");
  EXPECT_EQ((*second)->EndCause(), "");  // Still running.
  auto ready = (*first)->WaitReady(ctx::Context::Background());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().Text(), "native_launch_revoked");
}

TEST(NativeHostLineage, EndCausesOfALineageWithoutRearm) {
  const struct {
    const char* name;
    std::function<void(Service&, const Launch&)> act;
    const char* cause;
  } cases[] = {
      {"revoke the service", [](Service& s, const Launch&) { s.Revoke(); }, "revoked"},
      {"revoke the launch", [](Service&, const Launch& l) { l.Revoke(); }, "revoked"},
      {"same listener again", [](Service& s, const Launch&) { (void)s.SetListener("http://127.0.0.1:4567"); },
       "listener_replaced"},
      {"another listener", [](Service& s, const Launch&) { (void)s.SetListener("http://127.0.0.1:4568"); },
       "listener_replaced"},
      {"listener closed", [](Service& s, const Launch&) { s.CloseListener(); }, "listener_closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(On());
    ASSERT_TRUE(service.SetListener("http://127.0.0.1:4567").has_value());
    auto launch = service.BeginLaunch("/agent", 1);
    ASSERT_TRUE(launch.has_value() && launch->has_value());
    c.act(service, **launch);
    ASSERT_TRUE((*launch)->WaitDone(5s));
    EXPECT_EQ((*launch)->EndCause(), c.cause);
    EXPECT_EQ((*launch)->LastLossCause(), "");  // Not re-arm capable: no loss window.
  }
}

TEST(NativeHostGenerations, PolicyAndIdentityRiseByOne) {
  std::string actor = "a";
  Service::Config config = On();
  config.identity = [&] { return actor; };
  Service service(std::move(config));
  EXPECT_EQ(service.PolicyGeneration(), 1u);
  EXPECT_EQ(service.IdentityGeneration(), 1u);
  service.PolicyChanged();
  service.PolicyChanged();
  EXPECT_EQ(service.PolicyGeneration(), 3u);
  service.IdentityChanged();  // First read takes "a": a change from the empty identity.
  EXPECT_EQ(service.IdentityGeneration(), 2u);
  service.IdentityChanged();  // Same actor: no rise.
  EXPECT_EQ(service.IdentityGeneration(), 2u);
  actor = "b";
  service.IdentityChanged();
  EXPECT_EQ(service.IdentityGeneration(), 3u);
}

class NativeHostGenerationLog : public applog::CapturedLogTest {};

TEST_F(NativeHostGenerationLog, IdentityRiseLogsShortDigestsAndScopeParts) {
  Service::Config config = On();
  config.identity = [] { return std::string("actor-1"); };
  // 16 characters, "/", 17 characters: each side is cut to 12.
  config.identity_scope = [] { return std::string("0123456789abcdef/account-scope-17"); };
  Service service(std::move(config));
  service.IdentityChanged();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (sink_.All().find("kind=identity") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string log = sink_.All();
  EXPECT_NE(log.find("native host generation changed; daemon scopes bound before it end Stale and rebind"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kind=identity from=1 to=2"), std::string::npos) << log;
  EXPECT_NE(log.find("actor_after=" + sha256::Sha256Hex("actor-1").substr(0, 12)), std::string::npos) << log;
  EXPECT_NE(log.find("profile_after=0123456789ab"), std::string::npos) << log;
  EXPECT_NE(log.find("account_scope_after=account-scop "), std::string::npos) << log;
  EXPECT_NE(log.find("scopes_dropped=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("actor-1"), std::string::npos) << log;  // Only its digest.
}

TEST(NativeHostWiring, DeniesWithoutAHostAndAuditsFacts) {
  std::vector<auditport::Event> events;
  auditport::SetEmitter([&](const auditport::Event& e) { events.push_back(e); });
  WiredHost wired = WireRecursiveNativeHost({.options = {}, .recursive_enabled = [] { return true; },
                                             .identity = [] { return std::string("actor-1"); }});
  ASSERT_NE(wired.service, nullptr);
  EXPECT_TRUE(wired.service->RecursiveGovernanceEnabled());
  const Decision d = EvaluateRecursiveGovernance(ctx::Context::Background(), Scope{}, Check{});
  EXPECT_EQ(d.effect, "deny");
  EXPECT_EQ(d.reason, "no-host");
  Fact fact{.scope_handle = "h", .operation_id = "op", .decision_id = "", .action = "stop_sealed",
            .outcome = "stopped", .counts = {}, .error_code = ""};
  EmitRecursiveFact(Scope{.session_id = "s"}, fact, Decision{.policy_generation = 2, .identity_generation = 1},
                    "actor-1", "scope");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "recursive_swarm_lifecycle");
  EXPECT_EQ(events[0].module, "core");
  bool has_action = false;
  for (const auto& f : events[0].fields) {
    if (f.key == "action") has_action = std::get<std::string>(f.value) == "stop_sealed";
  }
  EXPECT_TRUE(has_action);
  auditport::ResetForTest();
}

}  // namespace
}  // namespace zolt::nativehost
