// The mcp module's last step hands the composition's Office apply policy to
// the session MCP server.

#include "backend/appwiring/modules/mcp/mcp.h"

#include <memory>

#include <gtest/gtest.h>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "testsupport/temp_home.h"

namespace zolt::appwiring::mcp {
namespace {

using namespace std::chrono_literals;

TEST(McpModule, RuntimeProvidersStepSetsTheOfficeApplyPolicy) {
  struct Case {
    std::string name;
    modulewiring::Deps::OfficeApplyPolicy composition;
    std::chrono::nanoseconds budget;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"the app host's values", {}, 300s, 5},
      {"a shorter budget and fewer attempts", {.budget = 45s, .hard_fail_attempts = 2}, 45s, 2},
      {"values not above zero keep the server's", {.budget = 0s, .hard_fail_attempts = 0}, 300s, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    clock::FakeClock clock{std::chrono::system_clock::now()};
    managedsettings::ManagedSettings policy{{.default_path = home.Write("managed-settings.json", "{}"), .clock = &clock}};
    auto server = std::make_shared<sessionmcp::server::SessionMcpServer>(
        sessionmcp::server::SessionMcpServer::Deps{.policy = &policy, .agent_dir = home.agent_home()});
    // A policy left from an earlier call, so the step's interval is seen to be set.
    server->SetOfficeApplyPolicy(0s, 7s, 0);
    modulewiring::Runtime runtime;
    runtime.session_mcp.Set(server);
    modulewiring::Deps deps;
    deps.office_apply_policy = c.composition;
    modulewiring::Context context{.runtime = runtime, .deps = deps, .env = {}, .vuruva_files = nullptr};
    for (const modulewiring::Step& step : Module().Steps()) {
      if (step.at == 1058) step.build(context);
    }
    const sessionmcp::server::OfficeApplyPolicy applied = server->OfficeApply();
    EXPECT_EQ(applied.budget, c.budget);
    EXPECT_EQ(applied.interval, 1s);
    EXPECT_EQ(applied.hard_fail_attempts, c.attempts);
  }
}

}  // namespace
}  // namespace zolt::appwiring::mcp
