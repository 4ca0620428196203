#include "backend/modules/managed-settings/service/catalogue.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zolt::managedsettings {
namespace {

using Json = nlohmann::json;

std::string KindWord(Kind kind) {
  switch (kind) {
    case Kind::kBool: return "boolean";
    case Kind::kText: return "text";
    case Kind::kTextList: return "list of text";
    case Kind::kObject: return "object";
    case Kind::kWhole: return "whole number";
  }
  return "?";
}

// The table as the catalogue's readers know it: default in words.
Json DefaultFromWords(const std::string& words) {
  if (words == "empty list") return Json::array();
  if (words == "empty text") return "";
  if (words == "none") return nullptr;
  return Json::parse(words);
}

TEST(PolicyCatalogue, EveryKeyHasItsCategoryKindDefaultAndFlags) {
  const struct {
    const char* key;
    const char* category;
    const char* kind;
    const char* default_words;
    bool enforced;
    bool rungs_only;
  } expected[] = {
      {"permissionMode", "permissions", "text", "\"ask\"", false, false},
      {"disableBypassPermissions", "permissions", "boolean", "false", true, true},
      {"forcedOffFeatureFlags", "permissions", "list of text", "empty list", true, true},
      {"forcedOnFeatureFlags", "permissions", "list of text", "empty list", true, true},
      {"loginRiskControlAllowed", "permissions", "boolean", "true", true, true},
      {"cloudExecutionAllowed", "permissions", "boolean", "true", true, true},
      {"cloudEnvironmentCustomAllowed", "permissions", "boolean", "true", true, true},
      {"cloudSessionSyncAllowed", "network", "boolean", "true", true, true},
      {"assistantContinuityAllowed", "permissions", "boolean", "true", true, true},
      {"assistantGroupCollabAllowed", "permissions", "boolean", "true", true, true},
      {"assistantMemoryCloudAllowed", "permissions", "boolean", "true", true, true},
      {"adaptiveResponseAllowed", "permissions", "boolean", "true", true, true},
      {"peerTaskAcceptAllowed", "permissions", "boolean", "true", true, true},
      {"hubTaskAcceptAllowed", "permissions", "boolean", "true", true, true},
      {"swarmShareOutflowAllowed", "permissions", "boolean", "true", true, true},
      {"swarmAcceptInflowAllowed", "permissions", "boolean", "true", true, true},
      {"peerTaskDispatchAllowed", "permissions", "boolean", "true", true, true},
      {"enableAllProjectMcpServers", "mcp", "boolean", "false", false, true},
      {"disabledMcpServers", "mcp", "list of text", "empty list", true, true},
      {"allowedMcpServers", "mcp", "list of text", "empty list", true, true},
      {"mcpAllowlistOnly", "mcp", "boolean", "false", true, true},
      {"reviewMcpServers", "mcp", "list of text", "empty list", true, true},
      {"allowedSkills", "plugins", "list of text", "empty list", true, true},
      {"allowExternalPlugins", "plugins", "boolean", "true", true, true},
      {"skillsCompanyDirName", "plugins", "text", "\".zolt-company\"", true, false},
      {"skillsCompanyPersonalDirName", "plugins", "text", "\".zolt-company-personal\"", true, false},
      {"localFallbackAllowed", "identity", "boolean", "true", true, true},
      {"featureProfile", "profile", "object", "none", true, false},
      {"brandingProfile", "profile", "object", "none", true, false},
      {"identityProfile", "profile", "object", "none", true, false},
      {"autoRunRoutines", "routines", "boolean", "true", true, true},
      {"ledgerContinuationAllowed", "routines", "boolean", "true", false, true},
      {"disabledTelemetrySignals", "telemetry", "list of text", "empty list", true, true},
      {"telemetryEndpoint", "telemetry", "text", "empty text", true, false},
      {"telemetryMetadataOnly", "telemetry", "boolean", "false", true, true},
      {"auditEndpoint", "telemetry", "text", "empty text", true, false},
      {"minimumVersion", "updates", "text", "empty text", true, true},
      {"allowedModels", "modelProviders", "list of text", "empty list", true, true},
      {"onDisallowedModel", "modelProviders", "text", "\"refuse\"", true, true},
      {"defaultProvider", "modelProviders", "text", "empty text", true, false},
      {"defaultModel", "modelProviders", "text", "empty text", true, false},
      {"allowedAgentEngines", "modelProviders", "list of text", "empty list", true, true},
      {"disabledRecallWorlds", "memory", "list of text", "empty list", false, true},
      {"egressPolicy", "network", "object", "none", false, true},
      {"webSearchChannel", "network", "text", "empty text", false, true},
      {"webSearchEndpoint", "network", "text", "empty text", false, true},
      {"officialSearchFallbackAllowed", "network", "boolean", "true", false, true},
      {"envAllow", "environment", "list of text", "empty list", true, true},
      {"worktreeCommandsAllowed", "permissions", "boolean", "true", true, true},
      {"managedRuntimeDownloadAllowed", "network", "boolean", "true", true, true},
      {"sitesPublishAllowed", "network", "boolean", "true", true, true},
      {"evolutionPublishAllowed", "network", "boolean", "true", true, true},
      {"swarmAllowed", "permissions", "boolean", "true", true, true},
      {"swarmBudgetAllowUnlimited", "permissions", "boolean", "true", true, true},
      {"swarmBudgetMaxRunMinutes", "permissions", "whole number", "0", true, true},
      {"swarmBudgetMaxWorkerToolCalls", "permissions", "whole number", "0", true, true},
      {"networkTasksAllowed", "permissions", "boolean", "true", true, true},
      {"agentRosterAllowed", "permissions", "boolean", "true", true, true},
      {"councilAllowed", "permissions", "boolean", "true", true, true},
      {"allowedDeployHosts", "network", "list of text", "empty list", true, true},
      {"taskPackageExportAllowed", "permissions", "boolean", "true", true, true},
      {"taskPackageImportAllowed", "permissions", "boolean", "true", true, true},
      {"sharePublishAllowed", "network", "boolean", "true", true, true},
      {"managedAllowedOrigins", "network", "list of text", "empty list", true, true},
      {"cookieImportAllowed", "permissions", "boolean", "true", true, true},
      {"computerUseAllowed", "permissions", "boolean", "true", true, true},
      {"cloudWorkstationAllowed", "permissions", "boolean", "true", true, true},
      {"remoteControlAllowed", "permissions", "boolean", "true", true, true},
      {"systemBrowserProvidersDisabled", "permissions", "boolean", "false", true, true},
      {"systemBrowserAttachDisabled", "permissions", "boolean", "false", true, true},
      {"energyProfile", "performance", "text", "\"auto\"", true, false},
      {"taskGuardAllowed", "permissions", "boolean", "true", true, true},
      {"taskGuardPauseAllowed", "permissions", "boolean", "true", true, true},
      {"taskGuardHotspotAllowed", "network", "boolean", "true", true, true},
      {"allowedImChannels", "network", "list of text", "empty list", true, true},
      {"agentImSendAllowed", "permissions", "boolean", "true", true, true},
      {"imAgentPresence", "permissions", "boolean", "true", true, true},
      {"imProactiveMessagesDisabled", "permissions", "boolean", "false", true, true},
      {"localKnowledgeSearchDisabled", "permissions", "boolean", "false", true, true},
      {"chatLocalFileReadAllowed", "permissions", "boolean", "true", true, true},
      {"groupchatAgentParticipants", "permissions", "boolean", "true", true, true},
      {"groupchatRemoteRooms", "permissions", "boolean", "false", true, true},
      {"hooksAllowed", "plugins", "boolean", "true", true, true},
      {"disabledMcpTools", "mcp", "list of text", "empty list", true, true},
      {"toolchainInstallAllowed", "updates", "boolean", "true", true, true},
      {"debugLabAllowed", "permissions", "boolean", "true", true, true},
      {"environmentOverrideAllowed", "environment", "boolean", "true", true, true},
      {"autostartMode", "permissions", "text", "\"user\"", true, false},
      {"deepLinkSurfaces", "permissions", "list of text", "empty list", true, true},
      {"trayItemsHidden", "permissions", "list of text", "empty list", true, true},
      {"releaseConfigSyncAllowed", "permissions", "boolean", "true", true, true},
      {"notificationsAllowed", "permissions", "boolean", "true", true, true},
      {"updateChannel", "updates", "text", "empty text", true, false},
      {"updateFeedURL", "updates", "text", "empty text", true, false},
      {"updateDownloadRoute", "updates", "text", "empty text", true, false},
      {"crashReportEndpoint", "telemetry", "text", "empty text", true, false},
      {"memoryEmbedder", "memory", "text", "empty text", false, true},
      {"proxyLocked", "network", "text", "empty text", true, true},
      {"managedPermissionRules", "permissions", "object", "none", true, true},
  };
  const auto catalogue = PolicyCatalogue();
  ASSERT_EQ(catalogue.size(), std::size(expected));
  std::set<std::string_view> seen;
  const auto categories = PolicyCategories();
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const PolicyDef& def = catalogue[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.key);
    EXPECT_EQ(def.key, want.key);
    EXPECT_TRUE(seen.insert(def.key).second) << "twice";
    EXPECT_EQ(def.category, want.category);
    EXPECT_NE(std::find(categories.begin(), categories.end(), def.category), categories.end());
    EXPECT_EQ(KindWord(def.kind), want.kind);
    EXPECT_EQ(def.Default(), DefaultFromWords(want.default_words));
    EXPECT_EQ(def.enforced, want.enforced);
    EXPECT_EQ(def.governance_rungs_only, want.rungs_only);
    EXPECT_EQ(def.direction, "deny");
    EXPECT_FALSE(def.desc.empty());
    EXPECT_EQ(FindPolicyDef(want.key), &def);
    EXPECT_EQ(def.kernel_read_feature.empty(), def.key != "memoryEmbedder");
  }
  EXPECT_EQ(FindPolicyDef("PermissionMode"), nullptr);  // Keys compare exactly.
  EXPECT_EQ(categories.back(), "other");
}

TEST(PolicyCatalogue, MemoryEmbedderPinIsReadByTheEngineOnlyForKnownNames) {
  const PolicyDef* def = FindPolicyDef("memoryEmbedder");
  ASSERT_NE(def, nullptr);
  ASSERT_NE(def->kernel_read_value, nullptr);
  const struct {
    Json value;
    bool reads;
  } cases[] = {
      {" OpenAI ", true}, {"hub", true}, {"open ai", false}, {42, false}, {"", false}, {"ｈub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(def->kernel_read_value(c.value), c.reads);
  }
}

}  // namespace
}  // namespace zolt::managedsettings
