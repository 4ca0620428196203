#include "backend/modules/managed-settings/service/catalogue.h"

#include <array>
#include <string>

namespace zolt::managedsettings {
namespace {

constexpr std::array<std::string_view, 14> kCategories = {
    "permissions", "mcp",       "plugins", "routines", "modelProviders", "memory",  "network",
    "environment", "telemetry", "updates", "performance", "identity",   "profile", "other"};

struct Row {
  std::string_view key;
  std::string_view category;
  Kind kind;
  std::string_view default_json;
  bool enforced;
  bool governance_rungs_only;
  std::string_view desc;
};

// clang-format off
constexpr Row kRows[] = {
  {"permissionMode", "permissions", Kind::kText, R"("ask")", false, false,
   "Default code permission mode: ask, allow or bypass."},
  {"disableBypassPermissions", "permissions", Kind::kBool, R"(false)", true, true,
   "Forbids the bypass-permissions mode on every surface."},
  {"forcedOffFeatureFlags", "permissions", Kind::kTextList, R"([])", true, true,
   "Feature flags forced off for every user. A flag named in both lock lists resolves to OFF — off always wins."},
  {"forcedOnFeatureFlags", "permissions", Kind::kTextList, R"([])", true, true,
   "Feature flags forced on for every user, only from the eligible set. A flag named in both lock lists resolves to OFF — off always wins."},
  {"loginRiskControlAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows login risk control to collect evidence and submit the environment verification."},
  {"cloudExecutionAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows tasks to run in a cloud execution environment."},
  {"cloudEnvironmentCustomAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows user-defined cloud environments."},
  {"cloudSessionSyncAllowed", "network", Kind::kBool, R"(true)", true, true,
   "Allows opt-in cloud synchronisation of conversations and artifacts."},
  {"assistantContinuityAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the global assistant's standing duties."},
  {"assistantGroupCollabAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the personal assistant in group chat rooms."},
  {"assistantMemoryCloudAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the account memory cloud."},
  {"adaptiveResponseAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the adaptive-response subsystem."},
  {"peerTaskAcceptAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows accepting tasks from paired peers; false locks the engine's accept_tasks off."},
  {"hubTaskAcceptAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows claiming public-bounty tasks from the hub."},
  {"swarmShareOutflowAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows sharing swarm genes, capsules and announcements with peers."},
  {"swarmAcceptInflowAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows adopting genes and capsules offered by peers."},
  {"peerTaskDispatchAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows handing tasks to paired swarm peers."},
  {"enableAllProjectMcpServers", "mcp", Kind::kBool, R"(false)", false, true,
   "Approves every project-scoped MCP server."},
  {"disabledMcpServers", "mcp", Kind::kTextList, R"([])", true, true,
   "MCP servers blocked whatever the project configuration says."},
  {"allowedMcpServers", "mcp", Kind::kTextList, R"([])", true, true,
   "MCP servers admitted while mcpAllowlistOnly is on."},
  {"mcpAllowlistOnly", "mcp", Kind::kBool, R"(false)", true, true,
   "Blocks every MCP server that allowedMcpServers does not name."},
  {"reviewMcpServers", "mcp", Kind::kTextList, R"([])", true, true,
   "MCP servers held pending review, not connectable."},
  {"allowedSkills", "plugins", Kind::kTextList, R"([])", true, true,
   "Skills the organisation admits; empty means no roster."},
  {"allowExternalPlugins", "plugins", Kind::kBool, R"(true)", true, true,
   "Allows installing outside extensions and plugins."},
  {"skillsCompanyDirName", "plugins", Kind::kText, R"(".zolt-company")", true, false,
   "Dot-prefixed folder of the enterprise skills region under the skills root."},
  {"skillsCompanyPersonalDirName", "plugins", Kind::kText, R"(".zolt-company-personal")", true, false,
   "Dot-prefixed folder of the enterprise personal skill area under the skills root."},
  {"localFallbackAllowed", "identity", Kind::kBool, R"(true)", true, true,
   "Offers the personal-account path inside a managed install."},
  {"featureProfile", "profile", Kind::kObject, R"(null)", true, false,
   "Modules switched off for every user, as {\"disabled\": {\"<module id>\": true}}. A module the object does not name stays on, and core cannot be switched off."},
  {"brandingProfile", "profile", Kind::kObject, R"(null)", true, false,
   "Replacement branding: name, icon, lockup, accent colour, text overrides."},
  {"identityProfile", "profile", Kind::kObject, R"(null)", true, false,
   "Sign-in provider and the enterprise hub this install is bound to."},
  {"autoRunRoutines", "routines", Kind::kBool, R"(true)", true, true,
   "Allows scheduled tasks to run, manual runs included."},
  {"ledgerContinuationAllowed", "routines", Kind::kBool, R"(true)", false, true,
   "Reserved: accepted as a known key and read by nothing."},
  {"disabledTelemetrySignals", "telemetry", Kind::kTextList, R"([])", true, true,
   "Product-event names switched off; consent events cannot be."},
  {"telemetryEndpoint", "telemetry", Kind::kText, R"("")", true, false,
   "Https base URL of an in-boundary analytics collector."},
  {"telemetryMetadataOnly", "telemetry", Kind::kBool, R"(false)", true, true,
   "Sends every product event without its fields."},
  {"auditEndpoint", "telemetry", Kind::kText, R"("")", true, false,
   "Https base URL of the organisation's audit collector."},
  {"minimumVersion", "updates", Kind::kText, R"("")", true, true,
   "Lowest client version that may use the app."},
  {"allowedModels", "modelProviders", Kind::kTextList, R"([])", true, true,
   "Models the organisation permits; empty means no restriction."},
  {"onDisallowedModel", "modelProviders", Kind::kText, R"("refuse")", true, true,
   "\"refuse\" or \"fallback\" for a disallowed model choice."},
  {"defaultProvider", "modelProviders", Kind::kText, R"("")", true, false,
   "Default model provider for new conversations."},
  {"defaultModel", "modelProviders", Kind::kText, R"("")", true, false,
   "Default model for new conversations."},
  {"allowedAgentEngines", "modelProviders", Kind::kTextList, R"([])", true, true,
   "Agent engines a conversation's main loop may run on; empty means all."},
  {"disabledRecallWorlds", "memory", Kind::kTextList, R"([])", false, true,
   "Recall worlds always blocked."},
  {"egressPolicy", "network", Kind::kObject, R"(null)", false, true,
   "Sandbox egress policy node (enabled, allowedDomains)."},
  {"webSearchChannel", "network", Kind::kText, R"("")", false, true,
   "Pins the agent's web-search channel, or \"off\"."},
  {"webSearchEndpoint", "network", Kind::kText, R"("")", false, true,
   "Https base URL of the organisation's search service."},
  {"officialSearchFallbackAllowed", "network", Kind::kBool, R"(true)", false, true,
   "Allows the hub's official search channel after a failed search."},
  {"envAllow", "environment", Kind::kTextList, R"([])", true, true,
   "Environment key names released to managed child processes."},
  {"worktreeCommandsAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows worktree commands (shell, terminal, streaming runs)."},
  {"managedRuntimeDownloadAllowed", "network", Kind::kBool, R"(true)", true, true,
   "Allows downloading the managed native runtime a skill declares."},
  {"sitesPublishAllowed", "network", Kind::kBool, R"(true)", true, true,
   "Allows publishing a managed site."},
  {"evolutionPublishAllowed", "network", Kind::kBool, R"(true)", true, true,
   "Allows the evolution publish step to the hub."},
  {"swarmAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the swarm menu entry and window."},
  {"swarmBudgetAllowUnlimited", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows unlimited swarm budgets."},
  {"swarmBudgetMaxRunMinutes", "permissions", Kind::kWhole, R"(0)", true, true,
   "Cap on a swarm run's total minutes, a whole number of at least 1."},
  {"swarmBudgetMaxWorkerToolCalls", "permissions", Kind::kWhole, R"(0)", true, true,
   "Cap on tool calls per swarm subtask, a whole number of at least 1."},
  {"networkTasksAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the network-tasks surface."},
  {"agentRosterAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the agent-roster surface."},
  {"councilAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the council surface."},
  {"allowedDeployHosts", "network", Kind::kTextList, R"([])", true, true,
   "Deploy hosts a site may be published to. EMPTY MEANS ALL, so an expired value would widen — this is a deny-class row."},
  {"taskPackageExportAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows exporting task packages."},
  {"taskPackageImportAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows importing task packages."},
  {"sharePublishAllowed", "network", Kind::kBool, R"(true)", true, true,
   "Allows publishing shared conversation links."},
  {"managedAllowedOrigins", "network", Kind::kTextList, R"([])", true, true,
   "Origins the browser pane may open; empty means all."},
  {"cookieImportAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows importing browser cookies into the pane."},
  {"computerUseAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows activating computer use."},
  {"cloudWorkstationAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows cloud workstations that the agent starts."},
  {"remoteControlAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows remote control of this computer from a phone through the hub."},
  {"systemBrowserProvidersDisabled", "permissions", Kind::kBool, R"(false)", true, true,
   "Turns off the system browser backends."},
  {"systemBrowserAttachDisabled", "permissions", Kind::kBool, R"(false)", true, true,
   "Refuses attaching the agent to a browser the user has open."},
  {"energyProfile", "performance", Kind::kText, R"("auto")", true, false,
   "Pins the process energy profile, \"auto\" or \"off\"."},
  {"taskGuardAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the timed task guard."},
  {"taskGuardPauseAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows pausing chosen apps during a timed guard."},
  {"taskGuardHotspotAllowed", "network", Kind::kBool, R"(true)", true, true,
   "Allows joining the configured hotspot during a timed guard."},
  {"allowedImChannels", "network", Kind::kTextList, R"([])", true, true,
   "Messaging channel slugs users may connect; empty means all."},
  {"agentImSendAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the agent to send on a connected messaging channel."},
  {"imAgentPresence", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows putting the agent into an outside messaging room."},
  {"imProactiveMessagesDisabled", "permissions", Kind::kBool, R"(false)", true, true,
   "Turns off proactive messages on every messaging connection."},
  {"localKnowledgeSearchDisabled", "permissions", Kind::kBool, R"(false)", true, true,
   "Turns off knowledge-base search in the app's own conversations."},
  {"chatLocalFileReadAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows chat to read one local file the user approves."},
  {"groupchatAgentParticipants", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows agent participants in the group chat."},
  {"groupchatRemoteRooms", "permissions", Kind::kBool, R"(false)", true, true,
   "Allows hub-backed group chat rooms."},
  {"hooksAllowed", "plugins", Kind::kBool, R"(true)", true, true,
   "Allows installing agent hooks."},
  {"disabledMcpTools", "mcp", Kind::kTextList, R"([])", true, true,
   "Tool ids the agent may not call on any MCP server."},
  {"toolchainInstallAllowed", "updates", Kind::kBool, R"(true)", true, true,
   "Allows installing command-line toolchains."},
  {"debugLabAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows the debug studio's configuration and environment reads."},
  {"environmentOverrideAllowed", "environment", Kind::kBool, R"(true)", true, true,
   "Allows setting environment overrides from inside the app."},
  {"autostartMode", "permissions", Kind::kText, R"("user")", true, false,
   "Autostart posture: \"user\", \"forced\" or \"forbidden\"."},
  {"deepLinkSurfaces", "permissions", Kind::kTextList, R"([])", true, true,
   "Surfaces a deep link may land on; empty means all."},
  {"trayItemsHidden", "permissions", Kind::kTextList, R"([])", true, true,
   "Tray item ids to hide; never the emergency stop."},
  {"releaseConfigSyncAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows anonymous signed availability synchronisation."},
  {"notificationsAllowed", "permissions", Kind::kBool, R"(true)", true, true,
   "Allows desktop notifications."},
  {"updateChannel", "updates", Kind::kText, R"("")", true, false,
   "Pins the update channel."},
  {"updateFeedURL", "updates", Kind::kText, R"("")", true, false,
   "Redirects the update feed."},
  {"updateDownloadRoute", "updates", Kind::kText, R"("")", true, false,
   "Pins the update download route, \"cn\" or \"global\"."},
  {"crashReportEndpoint", "telemetry", Kind::kText, R"("")", true, false,
   "Redirects crash reports."},
  {"memoryEmbedder", "memory", Kind::kText, R"("")", false, true,
   "Pin the memory embedder. Coordinate key: it decides where recall text is sent for embedding. Reserved: no released kernel reads the pin yet."},
  {"proxyLocked", "network", Kind::kText, R"("")", true, true,
   "Pins the outbound proxy."},
  {"managedPermissionRules", "permissions", Kind::kObject, R"(null)", true, true,
   "Managed tool permission rules: deny and ask rules every user is held to."},
};
// clang-format on

const std::array<PolicyDef, 99>& Catalogue() {
  static_assert(std::size(kRows) == 99);
  static const std::array<PolicyDef, 99> defs = [] {
    std::array<PolicyDef, 99> rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = kRows[i];
      rows[i] = PolicyDef{r.key, r.category, r.kind, r.default_json, r.enforced, r.governance_rungs_only, r.desc,
                          {},    {},         {},     nullptr,        "deny"};
    }
    for (PolicyDef& def : rows) {
      if (def.key != "memoryEmbedder") continue;
      def.kernel_read_feature = "memory_embedder_lock_v1";
      def.desc_while_kernel_reads =
          "Pin the memory embedder. Coordinate key: it decides where recall text is sent for embedding. The running "
          "kernel reads the pin.";
      def.desc_while_kernel_ignores =
          "Pin the memory embedder. Coordinate key: it decides where recall text is sent for embedding. The pinned "
          "value names no embedder this Zolt version can pin, so the pin is not applied.";
      def.kernel_read_value = &KernelReadsMemoryEmbedder;
    }
    return rows;
  }();
  return defs;
}

}  // namespace

std::span<const PolicyDef> PolicyCatalogue() { return Catalogue(); }

const PolicyDef* FindPolicyDef(std::string_view key) {
  for (const PolicyDef& def : Catalogue()) {
    if (def.key == key) return &def;
  }
  return nullptr;
}

std::span<const std::string_view> PolicyCategories() { return kCategories; }

bool KernelReadsMemoryEmbedder(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return false;
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  std::string name;
  for (char c : text.substr(first, last - first + 1)) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (std::string_view known : {"auto", "local", "hash", "gemini", "openai", "vertex", "hub"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace zolt::managedsettings
