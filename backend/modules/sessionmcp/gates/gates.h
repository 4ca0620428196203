#pragma once
// The gates the session MCP server consults before a tool runs and when it
// lists a profile's tools. They change nothing: they answer from the managed
// settings and the browser pane switch at the moment of the call and, when
// they refuse, record exactly one audit event "tool_called" (server
// "loopback", ok false, the reason).
//
//   gates::Gates gates(managedsettings::Process());
//   if (auto refused = gates.RefuseWhileIMModuleOff("slack_send")) return *refused;
//   if (gates.ToolBlockedByPolicy(name)) { ... }
//
// Thread-safety: any thread; the ports are read-only after construction.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::managedsettings {
class ManagedSettings;
}

namespace zolt::sessionmcp::gates {

// A plain MCP tool result: one text item, the error mark, and (browser pane
// refusals only) the members of its "_meta".
struct ToolResult {
  std::string text{};
  bool is_error = false;
  std::map<std::string, std::string> meta{};
};

// The name trimmed; "mcp_<server>_<tool>" gives "<tool>" (split at the first
// "_" after the prefix); any other name unchanged.
std::string BareMcpToolName(std::string_view name);
// Whether a trimmed, non-blank entry equals the trimmed name or its bare name.
bool McpToolMatchesBlocklist(std::string_view name, const std::vector<std::string>& list);
// Which media profile owns a tool, by bare name; empty for none.
std::string MediaProfileOfTool(std::string_view bare_name);

// The browser pane as the gates see it. Unset members mean there is no pane
// host in this build: the switch then reads "no-host".
struct BrowserPanePort {
  std::function<std::string()> flag_reason{};           // The "browserPane" flag's reason it is off; "" on.
  std::function<bool()> available{};                    // The pane host's capabilities say available.
  std::function<std::string()> unavailable_reason{};    // Its reason when not.
  std::function<std::vector<std::string>()> tools{};    // The pane's tool names.
};

class Gates {
 public:
  explicit Gates(managedsettings::ManagedSettings& policy, BrowserPanePort pane = {});

  bool ToolBlockedByPolicy(std::string_view name) const;
  // Blocked when named in "disabledMcpServers" or "reviewMcpServers", or, with
  // "mcpAllowlistOnly" true, when not in "allowedMcpServers".
  bool ServerBlockedByPolicy(std::string_view server) const;
  bool ProfileOwnsTool(std::string_view profile, std::string_view name) const;
  // The module name when the profile's module is off; empty otherwise.
  std::string ProfileModuleOff(std::string_view profile) const;
  // The browser pane switch's closing reason; empty when open.
  std::string BrowserPaneSwitchClosed() const;
  // Whether "tools/list" on the profile must answer an empty list.
  bool ProfileListingClosed(std::string_view profile) const;

  // Whether the tool belongs to the IM module while "im" is off, or is one of
  // computer use's start, status and permission tools while "computer-use" is
  // off (bare names). For the listings, which leave them out.
  bool IMModuleToolOff(std::string_view name) const;
  bool ComputerUseModuleToolOff(std::string_view name) const;

  // The refusals of a tool call, in the order the dispatcher asks them; each
  // answers the refusal result, or nullopt when the tool may go on.
  std::optional<ToolResult> RefuseWhileIMModuleOff(std::string_view name) const;
  std::optional<ToolResult> RefuseWhileComputerUseModuleOff(std::string_view name, std::string_view profile) const;
  std::optional<ToolResult> RefuseWhileProfileModuleOff(std::string_view name, std::string_view profile,
                                                        std::string_view session_key) const;
  // For a tool the blocklist blocks: the pane's managed-policy refusal when
  // it outranks the organisation's list.
  std::optional<ToolResult> RefuseManagedBrowserPaneBeforeOrgBlocklist(std::string_view name,
                                                                       std::string_view profile,
                                                                       std::string_view session_key) const;
  // The organisation's blocklist refusal, with its audit event.
  ToolResult RefuseBlockedTool(std::string_view name, std::string_view profile, std::string_view session_key) const;
  std::optional<ToolResult> RefuseWhileBrowserPaneClosed(std::string_view name, std::string_view profile,
                                                         std::string_view session_key) const;

  // An error result for the profile; on "browser-pane" it carries the pane's
  // metadata with `error_class`. `session_key` is the calling conversation,
  // or empty for the foreground desktop.
  ToolResult ProfileToolErrorResult(std::string_view profile, std::string text, std::string_view error_class,
                                    std::string_view session_key) const;

 private:
  std::string BrowserPaneClosedMessage(std::string_view name, std::string_view reason) const;
  ToolResult RefuseProfileTool(std::string_view name, std::string_view profile, std::string_view module,
                               std::string_view reason, std::string_view session_key) const;
  bool ModuleOn(std::string_view module) const;

  managedsettings::ManagedSettings& policy_;
  const BrowserPanePort pane_;
};

// Writes the audit event "tool_called" of one refusal.
void AuditToolRefused(std::string_view name, std::string_view module, std::string_view reason);

}  // namespace zolt::sessionmcp::gates
