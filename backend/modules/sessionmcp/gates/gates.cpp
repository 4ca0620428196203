#include "backend/modules/sessionmcp/gates/gates.h"

#include <algorithm>
#include <array>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/auditport/auditport.h"

namespace zolt::sessionmcp::gates {
namespace {

using ascii::TrimSpace;

constexpr std::array<std::string_view, 8> kIMTools = {
    "read_im_target_history", "feishu_im_read", "search_group_chat_history", "list_monitored_groups",
    "slack_send", "prepare_im_message", "lark_workflow_im_chat_messages_list",
    "lark_workflow_im_message_resource_download"};
constexpr std::array<std::string_view, 3> kComputerUseModuleTools = {
    "computer_use_start", "computer_use_status", "computer_use_open_permissions"};

bool In(std::string_view name, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string ModuleOfProfile(std::string_view profile) {
  if (profile == "browser-pane") return "browser-pane";
  if (profile == "image-generation" || profile == "speech-generation") return "media-generation";
  return "";
}

std::string MediaModuleText(std::string_view bare) {
  return "tool " + std::string(bare) +
         " belongs to the media generation module, which is turned off by this installation's administrator; it is "
         "unavailable until the module is turned back on (images, audio and voice profiles already on this computer "
         "are kept)";
}

}  // namespace

void AuditToolRefused(std::string_view name, std::string_view module, std::string_view reason) {
  auditport::Emit("tool_called", module,
                  {auditport::Plain("tool", std::string(name)), auditport::Plain("server", std::string("loopback")),
                   auditport::Plain("ok", false), auditport::Plain("reason", std::string(reason))});
}

std::string BareMcpToolName(std::string_view name) {
  name = TrimSpace(name);
  if (!name.starts_with("mcp_")) return std::string(name);
  const std::string_view rest = name.substr(4);
  const std::size_t split = rest.find('_');
  if (split == std::string_view::npos) return std::string(name);
  return std::string(rest.substr(split + 1));
}

bool McpToolMatchesBlocklist(std::string_view name, const std::vector<std::string>& list) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return false;
  const std::string bare = BareMcpToolName(trimmed);
  for (const std::string& entry : list) {
    const std::string_view e = TrimSpace(entry);
    if (!e.empty() && (e == trimmed || e == bare)) return true;
  }
  return false;
}

std::string MediaProfileOfTool(std::string_view bare) {
  static constexpr std::array<std::string_view, 3> kImage = {"generate_image", "transform_image", "edit_image"};
  static constexpr std::array<std::string_view, 6> kSpeech = {"list_voices",   "preview_voice",     "clone_voice",
                                                              "forget_voice", "synthesize_speech", "transcribe_audio"};
  if (In(bare, kImage)) return "image-generation";
  if (In(bare, kSpeech)) return "speech-generation";
  return "";
}

Gates::Gates(managedsettings::ManagedSettings& policy, BrowserPanePort pane) : policy_(policy), pane_(std::move(pane)) {}

bool Gates::ModuleOn(std::string_view module) const { return policy_.ModuleEnabled(module); }

bool Gates::ToolBlockedByPolicy(std::string_view name) const {
  return McpToolMatchesBlocklist(name, policy_.PolicyStringList("disabledMcpTools"));
}

bool Gates::ServerBlockedByPolicy(std::string_view server) const {
  if (Contains(policy_.PolicyStringList("disabledMcpServers"), server) ||
      Contains(policy_.PolicyStringList("reviewMcpServers"), server)) {
    return true;
  }
  if (policy_.PolicyBool("mcpAllowlistOnly", false).first) {
    return !Contains(policy_.PolicyStringList("allowedMcpServers"), server);
  }
  return false;
}

bool Gates::ProfileOwnsTool(std::string_view profile, std::string_view name) const {
  const std::string bare = BareMcpToolName(name);
  if (profile == "browser-pane") return pane_.tools && Contains(pane_.tools(), bare);
  return MediaProfileOfTool(bare) == profile;
}

std::string Gates::ProfileModuleOff(std::string_view profile) const {
  const std::string module = ModuleOfProfile(profile);
  if (module.empty() || ModuleOn(module)) return "";
  return module;
}

std::string Gates::BrowserPaneSwitchClosed() const {
  if (pane_.flag_reason) {
    if (std::string reason = pane_.flag_reason(); !reason.empty()) return reason;
  }
  if (pane_.available && pane_.available()) return "";
  return "no-host";
}

bool Gates::ProfileListingClosed(std::string_view profile) const {
  if (profile == "image-generation" || profile == "speech-generation") {
    const managedsettings::ModuleReceipt decision = policy_.ModuleDecision("media-generation");
    if (!decision.observation || !decision.Enabled()) return true;
  }
  if (!ProfileModuleOff(profile).empty()) return true;
  return profile == "browser-pane" && !BrowserPaneSwitchClosed().empty();
}

bool Gates::IMModuleToolOff(std::string_view name) const {
  return In(BareMcpToolName(name), kIMTools) && !ModuleOn("im");
}

bool Gates::ComputerUseModuleToolOff(std::string_view name) const {
  return In(BareMcpToolName(name), kComputerUseModuleTools) && !ModuleOn("computer-use");
}

std::optional<ToolResult> Gates::RefuseWhileIMModuleOff(std::string_view name) const {
  const std::string bare = BareMcpToolName(name);
  if (!IMModuleToolOff(name)) return std::nullopt;
  AuditToolRefused(name, "im", "module-off");
  return ToolResult{.text = "tool " + bare +
                            " belongs to the IM module, which is turned off by this installation's administrator; it "
                            "is unavailable until the module is turned back on (IM archives on this computer are kept)",
                    .is_error = true};
}

std::optional<ToolResult> Gates::RefuseWhileComputerUseModuleOff(std::string_view name,
                                                                 std::string_view profile) const {
  const std::string bare = BareMcpToolName(name);
  if (profile != "computer-use" || !ComputerUseModuleToolOff(name)) return std::nullopt;
  AuditToolRefused(name, "computer-use", "module-off");
  return ToolResult{.text = "tool " + bare +
                            " belongs to the Computer Use module, which is turned off by this installation's "
                            "administrator; it is unavailable until the module is turned back on (existing sessions "
                            "can still be stopped)",
                    .is_error = true};
}

std::optional<ToolResult> Gates::RefuseWhileProfileModuleOff(std::string_view name, std::string_view profile,
                                                             std::string_view session_key) const {
  const std::string module = ProfileModuleOff(profile);
  if (module.empty() || !ProfileOwnsTool(profile, name)) return std::nullopt;
  return RefuseProfileTool(name, profile, module, "module-off", session_key);
}

std::optional<ToolResult> Gates::RefuseManagedBrowserPaneBeforeOrgBlocklist(std::string_view name,
                                                                           std::string_view profile,
                                                                           std::string_view session_key) const {
  if (profile != "browser-pane" || !ProfileOwnsTool(profile, name)) return std::nullopt;
  // A computer whose managed policy has the pane off answers with the pane's
  // text rather than the enterprise blocklist's.
  if (BrowserPaneSwitchClosed() != "managed-disabled" ||
      policy_.PolicyStringListSource("disabledMcpTools").source != "enterprise") {
    return std::nullopt;
  }
  return RefuseProfileTool(name, profile, "browser-pane", "managed-disabled", session_key);
}

ToolResult Gates::RefuseBlockedTool(std::string_view name, std::string_view profile,
                                    std::string_view session_key) const {
  AuditToolRefused(name, "extensions", "managed-disabled");
  return ProfileToolErrorResult(
      profile,
      "tool " + std::string(TrimSpace(name)) +
          " is turned off by your organization's policy; it is not available in this workspace",
      "capability_unavailable", session_key);
}

std::optional<ToolResult> Gates::RefuseWhileBrowserPaneClosed(std::string_view name, std::string_view profile,
                                                              std::string_view session_key) const {
  if (profile != "browser-pane") return std::nullopt;
  const std::string reason = BrowserPaneSwitchClosed();
  if (reason.empty() || !ProfileOwnsTool(profile, name)) return std::nullopt;
  return RefuseProfileTool(name, profile, "browser-pane", reason, session_key);
}

ToolResult Gates::RefuseProfileTool(std::string_view name, std::string_view profile, std::string_view module,
                                    std::string_view reason, std::string_view session_key) const {
  AuditToolRefused(name, module, reason);
  if (profile == "browser-pane") {
    return ProfileToolErrorResult(profile, BrowserPaneClosedMessage(name, reason), "capability_unavailable",
                                  session_key);
  }
  return ToolResult{.text = MediaModuleText(BareMcpToolName(name)), .is_error = true};
}

std::string Gates::BrowserPaneClosedMessage(std::string_view name, std::string_view reason) const {
  const std::string tool = "tool " + BareMcpToolName(name);
  if (reason == "user-off") {
    return tool + " is unavailable: the Browser pane is turned off in Labs on this computer; the user can turn it "
                  "back on there";
  }
  if (reason == "module-off") {
    return tool + " belongs to the Browser pane module, which is turned off by this installation's administrator; it "
                  "is unavailable until the module is turned back on (browser data on this computer is kept)";
  }
  if (reason == "org-disabled") return tool + " is unavailable: the Browser pane is turned off by your organization's policy";
  if (reason == "managed-disabled") {
    return tool + " is unavailable: the Browser pane is turned off by this computer's managed policy";
  }
  if (!pane_.available) return "The Browser pane host is not available in this build.";
  if (pane_.unavailable_reason) {
    if (const std::string own(TrimSpace(pane_.unavailable_reason())); !own.empty()) return own;
  }
  return "The Browser pane host is not available on this computer.";
}

ToolResult Gates::ProfileToolErrorResult(std::string_view profile, std::string text, std::string_view error_class,
                                         std::string_view session_key) const {
  ToolResult result{.text = std::move(text), .is_error = true};
  if (profile == "browser-pane") {
    // Without a pane service the pane counts as not open and the window as
    // visible (no window-state reader is wired here).
    result.meta = {{"paneVisibility", "not_open"},
                   {"appWindowState", "visible"},
                   {"sessionKey", session_key.empty() ? "desktop-foreground" : std::string(session_key)},
                   {"errorClass", std::string(error_class)}};
  }
  return result;
}

}  // namespace zolt::sessionmcp::gates
