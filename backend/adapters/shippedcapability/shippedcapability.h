#pragma once
// Shipped capabilities: a capability name ("wextorn", "playwright-mcp",
// "pdf-mcp", ...) turned into a Node executable and an entry script, tier by
// tier: the MCP bundle store when the bundle tier is switched on, the
// external environment's payload, then the payloads shipped beside the
// program (a Windows-only layout). Also the tests callers use to recognise a
// managed launch, and the audit of a payload against its file list.
//
// Keeps no state and reports no errors: a tier that cannot answer gives way
// to the next. Thread-safety: any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/noderuntime/lookup.h"

namespace zolt::shippedcapability {

struct ShippedCapability {
  std::string Node{};
  std::string Entry{};
  std::string Package{};  // The policy's npm package; the capability for the bundle store.
  std::string Version{};
  bool FromBundleStore = false;
};

struct PayloadAudit {
  std::string Root{};
  int64_t ManifestFiles = 0;
  int64_t Missing = 0;
  std::vector<std::string> FirstMissing{};  // At most 8.
  int64_t SizeMismatch = 0;
  std::vector<std::string> FirstSizeMismatch{};  // At most 8.
};

// For the current agent home.
std::optional<ShippedCapability> ResolveShippedCapability(std::string_view name);
// For `agent_home`, from the running executable's place.
std::optional<ShippedCapability> ResolveShippedCapabilityWithAgentDir(const std::filesystem::path& agent_home,
                                                                      std::string_view name);
// Only the external environment's payload.
std::optional<ShippedCapability> ExternalCapabilityLaunchWithAgentDir(const std::filesystem::path& agent_home,
                                                                      std::string_view name);
// The tiers for an explicit platform and executable (the two above use this
// program's own).
std::optional<ShippedCapability> ResolveShippedCapabilityFrom(const noderuntime::Platform& platform,
                                                              const std::filesystem::path& agent_home,
                                                              const std::filesystem::path& executable,
                                                              std::string_view name);

// `flags.mcpbBundleTier` of `<agent_home>/desktop/feature_flags.json`; false
// for an empty home, a file that cannot be read, one above 262144 bytes or
// one that does not decode.
bool BundleTierEnabled(const std::filesystem::path& agent_home);

// Whether `path` names a script (".js", ".mjs", ".cjs") at least two
// directories below an "mcpb" directory.
bool IsBundleStoreEntryPath(std::string_view path);
// Whether `path` lies in the node_modules of a shipped Windows payload.
bool IsShippedCapabilityPayloadPath(std::string_view path);

// Presence and sizes of the files `file-hashes.json` lists, in the payload
// that holds `entry` (found up to 12 directories up); nothing when there is
// no payload root or no usable list.
std::optional<PayloadAudit> AuditCapabilityPayload(std::string_view entry);

}  // namespace zolt::shippedcapability
