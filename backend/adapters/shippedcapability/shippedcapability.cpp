#include "backend/adapters/shippedcapability/shippedcapability.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/adapters/mcpbstore/mcpbstore.h"
#include "backend/adapters/noderuntime/capability.h"
#include "backend/adapters/noderuntime/package.h"
#include "backend/adapters/noderuntime/resource_set.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/path.h"

namespace zolt::shippedcapability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kFlagsLimit = 262144;
constexpr size_t kHashManifestLimit = 16777216;
constexpr int kRootSearchDepth = 12;
constexpr size_t kFirstPaths = 8;
constexpr std::string_view kWindowsTriple = "x86_64-pc-windows-msvc";

// At most `limit` + 1 bytes of `path`; nothing when it cannot be read or is longer than `limit`.
std::optional<std::string> ReadLimited(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > limit) return std::nullopt;
  return text;
}

std::optional<ShippedCapability> CapabilityAt(const fs::path& root, std::string_view triple, const std::string& node,
                                              std::string_view name) {
  const auto policy = noderuntime::ReadCapabilityPolicyFor(triple, root / "capabilities.json");
  if (!policy) return std::nullopt;
  for (const auto& entry : policy->capabilities) {
    if (entry.name != name) continue;
    // Only the first entry of a name counts.
    if (!noderuntime::IsCleanNpmPackagePath(entry.package)) return std::nullopt;
    const fs::path dir = root / "node_modules" / entry.package;
    std::string script = noderuntime::PackageBinEntry(dir, entry.bin, noderuntime::kManifestLimit);
    if (script.empty()) return std::nullopt;
    const auto manifest = noderuntime::ReadPackageManifest(dir, noderuntime::kManifestLimit);
    return ShippedCapability{node, std::move(script), entry.package, manifest ? manifest->version : "", false};
  }
  return std::nullopt;
}

std::optional<ShippedCapability> ExternalTier(const noderuntime::Platform& platform, const fs::path& agent_home,
                                              std::string_view name) {
  if (agent_home.empty()) return std::nullopt;
  const auto set = noderuntime::ExternalResourceSetFor({platform.system, "amd64"}, agent_home, true);
  if (!set) return std::nullopt;
  const auto node = noderuntime::NodeInDirFor(platform.system, set->resources_dir / "weixin-bridge" / "runtime", true);
  if (!node) return std::nullopt;
  return CapabilityAt(set->resources_dir / "node-capabilities" / set->target, set->target, *node, name);
}

std::optional<std::string> BundleTierNode(const noderuntime::Platform& platform, const fs::path& agent_home,
                                          const fs::path& executable) {
  if (!agent_home.empty()) {
    if (const auto set = noderuntime::ExternalResourceSetFor({platform.system, "amd64"}, agent_home, true)) {
      if (auto node = noderuntime::NodeInDirFor(platform.system, set->resources_dir / "weixin-bridge" / "runtime", true)) {
        return node;
      }
    }
  }
  for (const fs::path& dir : noderuntime::CandidateRuntimeDirs(executable)) {
    if (auto node = noderuntime::NodeInDirFor(platform.system, dir, true)) return node;
  }
  return std::nullopt;
}

std::optional<ShippedCapability> BundleStoreTier(const noderuntime::Platform& platform, const fs::path& agent_home,
                                                 const fs::path& executable, std::string_view name) {
  if (agent_home.empty() || !BundleTierEnabled(agent_home)) return std::nullopt;
  // Only the pointer and the generation are read: nothing is downloaded.
  zolt::Result<std::unique_ptr<mcpbstore::Store>> store = mcpbstore::New((agent_home / "mcpb").string(), {}, nullptr, {});
  if (!store) return std::nullopt;
  const std::optional<mcpbstore::Installed> installed = (*store)->ResolveInstalled(name);
  if (!installed) return std::nullopt;
  const std::optional<std::string> node = BundleTierNode(platform, agent_home, executable);
  if (!node) return std::nullopt;
  return ShippedCapability{*node, installed->EntryPath, installed->Capability, installed->Version, true};
}

bool IsCleanManifestPath(std::string_view path) {
  if (path.empty() || path.find_first_of("\\:") != std::string_view::npos || path.starts_with('/')) return false;
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<ShippedCapability> ResolveShippedCapabilityFrom(const noderuntime::Platform& platform,
                                                              const fs::path& agent_home, const fs::path& executable,
                                                              std::string_view name) {
  if (auto found = BundleStoreTier(platform, agent_home, executable, name)) return found;
  if (auto found = ExternalTier(platform, agent_home, name)) return found;
  // Payloads ship beside the executable only in the Windows build.
  if (platform.system != "windows") return std::nullopt;
  for (const fs::path& dir : noderuntime::CandidateResourceDirs(executable)) {
    const auto node = noderuntime::NodeInDirFor(platform.system, dir / "weixin-bridge" / "runtime", true);
    if (!node) continue;
    if (auto found = CapabilityAt(dir / "node-capabilities" / kWindowsTriple, kWindowsTriple, *node, name)) return found;
  }
  return std::nullopt;
}

std::optional<ShippedCapability> ResolveShippedCapability(std::string_view name) {
  return ResolveShippedCapabilityWithAgentDir(agenthome::Dir(), name);
}

std::optional<ShippedCapability> ResolveShippedCapabilityWithAgentDir(const fs::path& agent_home, std::string_view name) {
  return ResolveShippedCapabilityFrom(noderuntime::ThisPlatform(), agent_home, noderuntime::ExecutablePath(), name);
}

std::optional<ShippedCapability> ExternalCapabilityLaunchWithAgentDir(const fs::path& agent_home, std::string_view name) {
  return ExternalTier(noderuntime::ThisPlatform(), agent_home, name);
}

bool BundleTierEnabled(const fs::path& agent_home) {
  if (agent_home.empty()) return false;
  const std::optional<std::string> text = ReadLimited(agent_home / "desktop" / "feature_flags.json", kFlagsLimit);
  if (!text) return false;
  const json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto flags = doc.find("flags");
  if (flags == doc.end() || !flags->is_object()) return false;
  for (const auto& [key, value] : flags->items()) {
    if (!value.is_boolean()) return false;
  }
  const auto tier = flags->find("mcpbBundleTier");
  return tier != flags->end() && tier->get<bool>();
}

bool IsBundleStoreEntryPath(std::string_view raw) {
  std::string path(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  const size_t at = path.find("/mcpb/");
  if (at == std::string::npos) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(path).substr(at + 6);
  for (size_t start = 0;;) {
    const size_t end = rest.find('/', start);
    parts.push_back(rest.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 3 || parts[0].empty() || parts[1].empty()) return false;
  const std::string_view last = parts.back();
  return last.ends_with(".js") || last.ends_with(".mjs") || last.ends_with(".cjs");
}

bool IsShippedCapabilityPayloadPath(std::string_view path) {
  return path.find("resources/node-capabilities/x86_64-pc-windows-msvc/node_modules/") != std::string_view::npos ||
         path.find("resources/node-capabilities/aarch64-pc-windows-msvc/node_modules/") != std::string_view::npos;
}

std::optional<PayloadAudit> AuditCapabilityPayload(std::string_view entry) {
  if (ascii::TrimSpace(entry).empty()) return std::nullopt;
  fs::path dir = fs::path(entry).parent_path();
  std::optional<fs::path> root;
  for (int i = 0; i < kRootSearchDepth; ++i) {
    std::error_code ec;
    const fs::file_status st = fs::status(dir / "capabilities.json", ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
      root = dir;
      break;
    }
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  if (!root) return std::nullopt;
  const std::optional<std::string> text = ReadLimited(*root / "file-hashes.json", kHashManifestLimit);
  if (!text) return std::nullopt;
  const json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("schema_version") ||
      !doc["schema_version"].is_number_integer() || doc["schema_version"].get<int64_t>() != 1 || !doc.contains("files") ||
      !doc["files"].is_array() || doc["files"].empty()) {
    return std::nullopt;
  }
  PayloadAudit audit;
  audit.Root = root->string();
  audit.ManifestFiles = static_cast<int64_t>(doc["files"].size());
  for (const json& file : doc["files"]) {
    if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) continue;
    const std::string path = file["path"].get<std::string>();
    if (!IsCleanManifestPath(path)) continue;
    const int64_t bytes = file.contains("bytes") && file["bytes"].is_number_integer() ? file["bytes"].get<int64_t>() : 0;
    struct ::stat st {};
    if (::stat((*root / path).c_str(), &st) != 0) {
      ++audit.Missing;
      if (audit.FirstMissing.size() < kFirstPaths) audit.FirstMissing.push_back(path);
    } else if (S_ISDIR(st.st_mode) || st.st_size != bytes) {
      ++audit.SizeMismatch;
      if (audit.FirstSizeMismatch.size() < kFirstPaths) audit.FirstSizeMismatch.push_back(path);
    }
  }
  return audit;
}

}  // namespace zolt::shippedcapability
