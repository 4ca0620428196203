#pragma once
// The Node runtime the program runs: found in the Node integration environment
// under the agent home when that is complete and valid, else in the resources
// shipped beside the executable. Every call looks at the disk again; nothing
// is cached or locked, and a failed lookup is an empty answer, never an error.
// Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zolt::noderuntime {

struct Runtime {
  std::string node{};     // The node executable.
  std::string npm_cli{};  // npm's bin/npm-cli.js, or empty.
  std::string npx_cli{};  // npm's bin/npx-cli.js, or empty; set together with npm_cli.

  bool HasNpm() const { return !npm_cli.empty() && !npx_cli.empty(); }
  bool operator==(const Runtime&) const = default;
};

// The runtime for the current agent home. A node without any execute bit is
// given 0755 on top of its mode; a node that cannot be repaired is passed over.
std::optional<Runtime> Resolve();
// As Resolve, but changes nothing on disk: a node without any execute bit is
// passed over. For status reports.
std::optional<Runtime> Inspect();
// As Resolve, for the given agent home (empty: the shipped runtime only).
std::optional<Runtime> ResolveWithAgentDir(const std::filesystem::path& agent_home);

// The node executable in `dir` (`dir/node`, else `dir/bin/node`), repairing
// its execute bits as Resolve does.
std::optional<std::string> NodeInDir(const std::filesystem::path& dir);

struct SourceStatusCapability {
  std::string name{};
  bool available = false;
};

// Where the runtime comes from, for the engine's log.
struct SourceStatus {
  std::string source = "unavailable";  // "unavailable", "external" or "packaged".
  bool found = false;
  std::string bundle_version{};  // External environment only.
  std::string node_version{};    // External environment only.
  std::string target{};          // The resource set's target triple.
  // Always "wextorn", "playwright-mcp", "pdf-mcp", in this order.
  std::vector<SourceStatusCapability> capabilities{};
};

// The source of the runtime for `agent_home` (empty: the current agent home).
SourceStatus SourceStatusWithAgentDir(const std::filesystem::path& agent_home);

}  // namespace zolt::noderuntime
