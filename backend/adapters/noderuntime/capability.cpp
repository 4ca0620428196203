#include "backend/adapters/noderuntime/capability.h"

#include "backend/adapters/noderuntime/json_read.h"
#include "backend/adapters/noderuntime/package.h"
#include "backend/adapters/noderuntime/resource_set.h"

namespace zolt::noderuntime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kPolicyLimit = 65536;

bool IsCleanNpmNameSegment(std::string_view segment) {
  return !segment.empty() && segment.front() != '.' && segment.find_first_of(":*?\"<>|") == std::string_view::npos;
}

// Whether the payload at `root` offers capability `name` with an entry script.
bool CapabilityAt(const fs::path& root, std::string_view triple, std::string_view name) {
  const auto policy = ReadCapabilityPolicyFor(triple, root / "capabilities.json");
  if (!policy) return false;
  for (const auto& entry : policy->capabilities) {
    if (entry.name != name) continue;
    // Only the first entry of a name counts.
    if (!IsCleanNpmPackagePath(entry.package)) return false;
    return !PackageBinEntry(root / "node_modules" / entry.package, entry.bin, kManifestLimit).empty();
  }
  return false;
}

}  // namespace

std::optional<CapabilityPolicy> ReadCapabilityPolicyFor(std::string_view triple, const fs::path& path) {
  const auto value = ReadFirstValue(path, kPolicyLimit);
  if (!value || !IntegerMemberIs(*value, "schema_version", 1)) return std::nullopt;
  const auto target = TextMember(*value, "target");
  if (!target || *target != triple) return std::nullopt;
  CapabilityPolicy policy{.target = *target};
  const auto list = value->find("capabilities");
  if (list == value->end() || list->is_null()) return policy;
  if (!list->is_array()) return std::nullopt;
  for (const json& item : *list) {
    const auto name = TextMember(item, "name");
    const auto package = TextMember(item, "package");
    const auto bin = TextMember(item, "bin");
    if (!name || !package || !bin) return std::nullopt;
    policy.capabilities.push_back({.name = *name, .package = *package, .bin = *bin});
  }
  return policy;
}

bool IsCleanNpmPackagePath(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos) return false;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return IsCleanNpmNameSegment(name);
  const std::string_view scope = name.substr(0, slash);
  const std::string_view rest = name.substr(slash + 1);
  if (rest.find('/') != std::string_view::npos) return false;
  return scope.starts_with('@') && IsCleanNpmNameSegment(scope.substr(1)) && IsCleanNpmNameSegment(rest);
}

bool ShippedCapabilityAvailable(const Platform& platform, const fs::path& agent_home, const fs::path& executable,
                                std::string_view name) {
  if (!agent_home.empty()) {
    if (const auto set = ExternalResourceSetFor(platform, agent_home, true)) {
      if (NodeInDirFor(platform.system, set->resources_dir / "weixin-bridge" / "runtime", true) &&
          CapabilityAt(set->resources_dir / "node-capabilities" / set->target, set->target, name)) {
        return true;
      }
    }
  }
  // Payloads ship beside the executable only in the Windows build.
  if (platform.system != "windows") return false;
  constexpr std::string_view kTriple = "x86_64-pc-windows-msvc";
  for (const fs::path& dir : CandidateResourceDirs(executable)) {
    if (!NodeInDirFor(platform.system, dir / "weixin-bridge" / "runtime", true)) continue;
    if (CapabilityAt(dir / "node-capabilities" / kTriple, kTriple, name)) return true;
  }
  return false;
}

}  // namespace zolt::noderuntime
