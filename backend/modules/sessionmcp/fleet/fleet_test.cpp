#include "backend/modules/sessionmcp/fleet/fleet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zolt::sessionmcp::fleet {
namespace {

using nlohmann::json;

json Call(const FleetTools& tools, bool nodes) {
  auto answer = nodes ? tools.ListNodes(ctx::Context::Background(), "ignored")
                      : tools.RuntimeConfig(ctx::Context::Background(), "ignored");
  EXPECT_TRUE(answer.has_value());
  return answer ? json::parse(*answer) : json();
}

TEST(ListNodes, ProviderAbsentFailingOrAnswering) {
  FleetTools tools;
  json out = Call(tools, true);
  EXPECT_EQ(out["total"], 0);
  EXPECT_EQ(out["nodes"], json::array());
  EXPECT_EQ(out["note"],
            "This desktop build does not expose the account's node roster. Say so plainly rather than guessing whether "
            "the user has nodes.");

  tools.SetFleetRosterProvider([]() -> Result<FleetHealth> { return Fail("context deadline exceeded"); });
  out = Call(tools, true);
  EXPECT_EQ(out["offline"], 0);
  EXPECT_EQ(out["nodes"], json::array());
  EXPECT_EQ(out["note"],
            "The node roster could not be read from the Tollan hub: context deadline exceeded. This is a read "
            "failure, NOT an empty fleet — do not tell the user they have no nodes.");

  tools.SetFleetRosterProvider([]() -> Result<FleetHealth> {
    return FleetHealth{.fleet = {{.node_id = "n1", .alias = "desk", .device_id = "secret-device", .status = "up",
                                  .version = "1.2", .last_seen_at = "2026-01-01T00:00:00Z", .online = true},
                                 {.node_id = "n2"}},
                       .stats = {.total = 3, .online = 1, .offline = 2}};
  });
  auto raw = tools.ListNodes(ctx::Context::Background(), "");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw,
            R"({"total":3,"online":1,"offline":2,"nodes":[{"node_id":"n1","alias":"desk","status":"up",)"
            R"("version":"1.2","last_seen_at":"2026-01-01T00:00:00Z","online":true},{"node_id":"n2","online":false}]})");
  EXPECT_EQ(raw->find("secret-device"), std::string::npos);
}

TEST(RuntimeConfig, AmbientSignalsAreLeftOutOfTheRead) {
  FleetTools tools;
  json out = Call(tools, false);
  EXPECT_EQ(out, (json{{"summary", ""},
                       {"sections", json::array()},
                       {"findings", json::array()},
                       {"note",
                        "This desktop build does not expose a runtime-configuration snapshot. Say so plainly rather "
                        "than inferring the configuration."}}));

  runtimecontext::Snapshot snapshot{
      .generated_at_ms = 1,
      .sections = {{.id = "account",
                    .title = "Account",
                    .signals = {{.key = "account.ambient_only", .value = "amb-value", .scope = "ambient"},
                                {.key = "account.email", .value = "req-value", .source = "hub", .scope = "on_request"},
                                {.key = "account.both", .value = "both-value"}}},
                   {.id = "node", .title = "Node", .degraded = true, .degraded_reason = "hub unreachable"}}};
  int calls = 0;
  tools.SetRuntimeSnapshotProvider([&](const ctx::Context&) {
    ++calls;
    return snapshot;
  });
  out = Call(tools, false);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(out["sections"].size(), 2u);
  const json& section = out["sections"][0];
  EXPECT_EQ(section["signals"], (json::array({{{"key", "account.email"}, {"value", "req-value"}, {"source", "hub"},
                                               {"scope", "on_request"}},
                                              {{"key", "account.both"}, {"value", "both-value"}}})));
  EXPECT_FALSE(section.contains("degraded"));
  EXPECT_EQ(out["sections"][1]["degraded"], true);
  EXPECT_EQ(out["sections"][1]["degradedReason"], "hub unreachable");
  EXPECT_FALSE(out.contains("note"));
  const std::string summary = out["summary"];
  EXPECT_EQ(summary.find("amb-value"), std::string::npos) << summary;
  EXPECT_NE(summary.find("req-value"), std::string::npos) << summary;
  EXPECT_FALSE(out["findings"].empty());  // The degraded section is a finding.
  // The provider's snapshot is not changed.
  EXPECT_EQ(snapshot.sections[0].signals.size(), 3u);
  EXPECT_FALSE(snapshot.on_demand);
}

}  // namespace
}  // namespace zolt::sessionmcp::fleet
