#include "backend/adapters/sidecar/gateway_instances.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "backend/adapters/sidecar/endpoint_file.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/path.h"

namespace zolt::sidecar {
namespace {

// Every existing <cells>/<name>/agent, sorted. The home is taken literally:
// only the cell name is a wildcard.
std::vector<std::string> CellAgentDirs(const std::string& cells) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cells, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string candidate = (it->path() / "agent").string();
    struct ::stat info {};
    if (::lstat(candidate.c_str(), &info) == 0) found.push_back(candidate);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void AddCleaned(std::vector<std::string>& out, std::string_view path) {
  const std::string_view trimmed = ascii::TrimSpace(path);
  if (!trimmed.empty()) out.push_back(sys::CleanPath(trimmed));
}

}  // namespace

std::string CleanPathKey(std::string_view path) { return sys::CleanPath(ascii::TrimSpace(path)); }

bool SameCleanPath(std::string_view a, std::string_view b) { return CleanPathKey(a) == CleanPathKey(b); }

std::vector<std::string> DedupePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    if (seen.insert(CleanPathKey(path)).second) out.push_back(path);
  }
  return out;
}

std::vector<std::string> KnownGatewayAgentDirs(std::string_view own_agent_home) {
  std::vector<std::string> dirs;
  AddCleaned(dirs, own_agent_home);
  AddCleaned(dirs, agenthome::DefaultDir().native());
  if (const std::string home = agenthome::HomeDir(); !home.empty()) {
    AddCleaned(dirs, home + "/.zolt_dev/agent");
    for (const std::string& cell : CellAgentDirs(home + "/.zolt/cells")) AddCleaned(dirs, cell);
  }
  return DedupePaths(dirs);
}

bool OwnsDiscoveredInstance(std::string_view own_agent_home, std::int64_t pid) {
  const auto pidfile = ReadSupervisorPidfile(std::string(own_agent_home));
  return pidfile.has_value() && pidfile->child_pid == pid && RecordedChildStillItself(*pidfile);
}

std::vector<GatewayInstance> GatewayInstances(std::string_view own_agent_home) {
  std::vector<GatewayInstance> instances;
  for (const std::string& dir : KnownGatewayAgentDirs(own_agent_home)) {
    const auto record = ReadGatewayEndpointFile(dir);
    if (!record) continue;
    auto endpoint = ValidGatewayEndpointRecord(*record);
    if (!endpoint) continue;
    instances.push_back(GatewayInstance{
        .agent_home = dir,
        .endpoint = std::move(*endpoint),
        .pid = record->pid,
        .started_at = record->started_at,
        .version = std::string(ascii::TrimSpace(record->version)),
        .owned_by_this_app = SameCleanPath(dir, own_agent_home) && OwnsDiscoveredInstance(dir, record->pid),
    });
  }
  return instances;
}

}  // namespace zolt::sidecar
