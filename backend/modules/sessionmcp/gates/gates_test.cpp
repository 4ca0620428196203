#include "backend/modules/sessionmcp/gates/gates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::gates {
namespace {

namespace fs = std::filesystem;

// A policy over a managed file of the test's own.
struct Policy {
  testsupport::TempHome home;
  fs::path file = home.Write("managed-settings.json", "");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  managedsettings::ManagedSettings settings{{.default_path = file, .clock = &clock}};

  explicit Policy(const std::string& managed = "{}") {
    managedsettings::WriteFileForTest(file, managed);
    settings.InvalidateCaches();
  }
};

TEST(BareName, DropsOnlyTheServerSegment) {
  const struct {
    const char* in;
    const char* bare;
  } cases[] = {{" send_message ", "send_message"},
               {"mcp_zolt-sessions_send_message", "send_message"},
               {"mcp_srv_generate_image", "generate_image"},
               {"mcp_word", "mcp_word"},
               {"mcp_my_srv_send_message", "srv_send_message"}};
  for (const auto& c : cases) EXPECT_EQ(BareMcpToolName(c.in), c.bare) << c.in;
}

TEST(ToolBlocklist, BareEntriesBlockBothFormsPrefixedOnlyThemselves) {
  const std::vector<std::string> list = {" send_message ", "mcp_zolt-sessions_list_sessions", "  "};
  const struct {
    const char* tool;
    bool blocked;
  } cases[] = {{"send_message", true},
               {"mcp_zolt-sessions_send_message", true},
               {"mcp_my_srv_send_message", false},  // A server name with "_" splits early.
               {"mcp_zolt-sessions_list_sessions", true},
               {"list_sessions", false},
               {" ", false}};
  for (const auto& c : cases) EXPECT_EQ(McpToolMatchesBlocklist(c.tool, list), c.blocked) << c.tool;
}

TEST(Refusals, ModuleSwitchesAnswerTheirTextsWithOneAudit) {
  Policy policy(R"({"featureProfile":{"disabled":{"im":true,"computer-use":true,"media-generation":true}}})");
  Gates gates(policy.settings);
  managedsettings::RecordingAudit audit;

  const auto im = gates.RefuseWhileIMModuleOff("mcp_zolt-sessions_slack_send");
  ASSERT_TRUE(im);
  EXPECT_EQ(im->text,
            "tool slack_send belongs to the IM module, which is turned off by this installation's administrator; it "
            "is unavailable until the module is turned back on (IM archives on this computer are kept)");
  EXPECT_TRUE(im->is_error);
  EXPECT_FALSE(gates.RefuseWhileIMModuleOff("send_message"));

  EXPECT_FALSE(gates.RefuseWhileComputerUseModuleOff("computer_use_stop", "computer-use"));
  EXPECT_TRUE(gates.RefuseWhileComputerUseModuleOff("computer_use_status", "computer-use"));
  EXPECT_FALSE(gates.RefuseWhileComputerUseModuleOff("computer_use_status", "sessions"));

  const auto media = gates.RefuseWhileProfileModuleOff("generate_image", "image-generation", "");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->text,
            "tool generate_image belongs to the media generation module, which is turned off by this installation's "
            "administrator; it is unavailable until the module is turned back on (images, audio and voice profiles "
            "already on this computer are kept)");
  EXPECT_FALSE(gates.RefuseWhileProfileModuleOff("generate_chart_svg", "chart-generation", ""));
  EXPECT_TRUE(gates.ProfileListingClosed("image-generation"));
  EXPECT_FALSE(gates.ProfileListingClosed("sessions"));

  const auto events = audit.Events();
  ASSERT_EQ(events.size(), 3u);
  const struct {
    const char* module;
    const char* tool;
  } want[] = {{"im", "mcp_zolt-sessions_slack_send"}, {"computer-use", "computer_use_status"},
              {"media-generation", "generate_image"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].name, "tool_called");
    EXPECT_EQ(events[i].module, want[i].module);
    ASSERT_EQ(events[i].fields.size(), 4u);
    EXPECT_EQ(std::get<std::string>(events[i].fields[0].value), want[i].tool);
    EXPECT_EQ(std::get<std::string>(events[i].fields[1].value), "loopback");
    EXPECT_EQ(std::get<bool>(events[i].fields[2].value), false);
    EXPECT_EQ(std::get<std::string>(events[i].fields[3].value), "module-off");
  }
}

TEST(Refusals, BrowserPaneWithoutHostIsClosedAndManagedPolicyOutranksTheEnterpriseList) {
  const std::vector<std::string> pane_tools = {"browser_open"};
  const struct {
    const char* name;
    std::string flag_reason;
    bool enterprise_list;
    std::string text;
  } cases[] = {
      {"no host", "", false, "The Browser pane host is not available in this build."},
      {"managed pane, enterprise list", "managed-disabled", true,
       "tool browser_open is unavailable: the Browser pane is turned off by this computer's managed policy"},
      {"managed pane, managed list", "managed-disabled", false,
       "tool browser_open is turned off by your organization's policy; it is not available in this workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy policy(c.enterprise_list ? "{}" : R"({"disabledMcpTools":["browser_open"]})");
    if (c.enterprise_list) {
      policy.settings.PublishEnterprisePolicy(nlohmann::json::parse(R"({"disabledMcpTools":["browser_open"]})"),
                                              std::nullopt, 1);
    }
    BrowserPanePort port{.tools = [&] { return pane_tools; }};
    if (!c.flag_reason.empty()) port.flag_reason = [&] { return c.flag_reason; };
    Gates gates(policy.settings, port);
    managedsettings::RecordingAudit audit;
    EXPECT_TRUE(gates.ProfileListingClosed("browser-pane"));
    std::optional<ToolResult> result;
    if (c.flag_reason.empty()) {
      result = gates.RefuseWhileBrowserPaneClosed("browser_open", "browser-pane", "");
    } else {
      ASSERT_TRUE(gates.ToolBlockedByPolicy("browser_open"));
      result = gates.RefuseManagedBrowserPaneBeforeOrgBlocklist("browser_open", "browser-pane", "");
      if (!result) result = gates.RefuseBlockedTool("browser_open", "browser-pane", "");
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->meta.at("errorClass"), "capability_unavailable");
    EXPECT_EQ(result->meta.at("sessionKey"), "desktop-foreground");
    EXPECT_EQ(audit.Events().size(), 1u);
  }
}

TEST(ServerBlocklist, ListsAndAllowlist) {
  Policy policy(R"({"disabledMcpServers":["a"],"reviewMcpServers":["r"],"allowedMcpServers":["a","b"],
                    "mcpAllowlistOnly":true})");
  Gates gates(policy.settings);
  EXPECT_TRUE(gates.ServerBlockedByPolicy("a"));
  EXPECT_TRUE(gates.ServerBlockedByPolicy("r"));
  EXPECT_FALSE(gates.ServerBlockedByPolicy("b"));
  EXPECT_TRUE(gates.ServerBlockedByPolicy("c"));
}

}  // namespace
}  // namespace zolt::sessionmcp::gates
