#pragma once
// The engine gateways found in every agent home this user is known to have:
// the view the engine management surface shows, listing each home whose
// endpoint file is valid and whose endpoint answers. Paths are compared
// exactly after lexical cleaning (no case folding).
//
// Internal to the supervisor's module. Any thread; takes no lock. Building
// the list costs one HTTP request of up to 2 s per home with a valid file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::sidecar {

struct GatewayInstance {
  std::filesystem::path agent_home{};
  std::string endpoint{};  // The normalised base URL.
  std::int64_t pid = 0;
  std::int64_t started_at = 0;
  std::string version{};  // Trimmed.
  // The home is this supervisor's and its pidfile records the pid as its child.
  bool owned_by_this_app = false;
};

// The lexical key of a path: trimmed and cleaned ("a//b/" -> "a/b"; "" -> ".").
std::string CleanPathKey(std::string_view path);
// Both paths have the same key.
bool SameCleanPath(std::string_view a, std::string_view b);
// `paths` without later entries whose key an earlier one has; the form met
// first is kept, and the order.
std::vector<std::string> DedupePaths(const std::vector<std::string>& paths);

// The known agent homes, cleaned, blanks skipped, without duplicates, in this
// order: `own_agent_home`; the default agent home; when the user's home is
// known ($HOME, else the password database) <home>/.zolt_dev/agent and every
// existing <home>/.zolt/cells/*/agent, sorted.
std::vector<std::string> KnownGatewayAgentDirs(std::string_view own_agent_home);

// Whether the pidfile of `own_agent_home` reads and records `pid` as its
// child, a pid not reused since (RecordedChildStillItself).
bool OwnsDiscoveredInstance(std::string_view own_agent_home, std::int64_t pid);

// One instance per known agent home whose endpoint file is valid and whose
// record validates (process not gone, loopback HTTP base that answers), in the
// order of KnownGatewayAgentDirs. Built anew on every call.
std::vector<GatewayInstance> GatewayInstances(std::string_view own_agent_home);

}  // namespace zolt::sidecar
