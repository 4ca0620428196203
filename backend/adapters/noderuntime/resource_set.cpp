#include "backend/adapters/noderuntime/resource_set.h"

#include <array>
#include <utility>

#include "backend/adapters/noderuntime/capability.h"
#include "backend/adapters/noderuntime/json_read.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::noderuntime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Pointer, receipt and bundle manifest are each at most this large.
constexpr std::size_t kSmallJsonLimit = 1048576;

struct ActivePointer {
  std::string generation_id{};
  std::string receipt_sha256{};
};

struct Receipt {
  std::string target{};
  std::string manifest_sha256{};
  std::string resources{};
};

struct BundleManifest {
  std::string bundle_version{};
  std::string target{};
  std::string node_version{};
  std::string layout_abi{};
};

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsGenerationId(std::string_view id) {
  return id.size() == 20 && id.starts_with("env-") && IsLowerHex(id.substr(4));
}

std::optional<json> ReadSmallJson(const fs::path& path) {
  const auto text = ReadUpTo(path, kSmallJsonLimit);
  if (!text || text->size() > kSmallJsonLimit) return std::nullopt;
  return DecodeWhole(*text);
}

std::optional<ActivePointer> ReadEnvironmentActive(const fs::path& env_dir) {
  const auto value = ReadSmallJson(env_dir / "active.json");
  if (!value || !IntegerMemberIs(*value, "schema", 1)) return std::nullopt;
  const auto id = TextMember(*value, "generationId");
  const auto digest = TextMember(*value, "receiptSha256");
  const auto activated = TextMember(*value, "activatedAt");
  if (!id || !digest || !activated || !IsGenerationId(*id)) return std::nullopt;
  if (digest->size() != 64 || !IsLowerHex(*digest)) return std::nullopt;
  return ActivePointer{.generation_id = *id, .receipt_sha256 = *digest};
}

std::optional<Receipt> ReadEnvironmentReceipt(const fs::path& generation_dir, const ActivePointer& pointer) {
  const auto text = ReadUpTo(generation_dir / "receipt.json", kSmallJsonLimit);
  if (!text || text->size() > kSmallJsonLimit) return std::nullopt;
  if (sha256::Sha256Hex(*text) != pointer.receipt_sha256) return std::nullopt;
  const auto value = DecodeWhole(*text);
  if (!value || !IntegerMemberIs(*value, "schema", 1)) return std::nullopt;
  const auto id = TextMember(*value, "generationId");
  const auto target = TextMember(*value, "target");
  if (!id || !target || *id != pointer.generation_id) return std::nullopt;
  Receipt receipt{.target = *target};
  const auto components = value->find("components");
  if (components == value->end() || components->is_null()) return receipt;
  if (!components->is_object()) return std::nullopt;
  const auto node = components->find("nodeIntegration");
  if (node == components->end() || node->is_null()) return receipt;
  const auto tag = TextMember(*node, "tag");
  const auto manifest_sha256 = TextMember(*node, "manifestSha256");
  const auto resources = TextMember(*node, "resources");
  if (!tag || !manifest_sha256 || !resources) return std::nullopt;
  receipt.manifest_sha256 = *manifest_sha256;
  receipt.resources = *resources;
  return receipt;
}

// The manifest and the digest of its bytes.
std::optional<std::pair<BundleManifest, std::string>> ReadEnvironmentBundleManifest(const fs::path& dir) {
  auto text = ReadUpTo(dir / "bundle-manifest.json", kSmallJsonLimit);
  // A file that fills the whole limit may have been cut: refused.
  if (!text || text->size() >= kSmallJsonLimit) return std::nullopt;
  const auto value = DecodeWhole(*text);
  if (!value || !IntegerMemberIs(*value, "schema_version", 1)) return std::nullopt;
  const auto bundle_version = TextMember(*value, "bundle_version");
  const auto target = TextMember(*value, "target");
  const auto node_version = TextMember(*value, "node_version");
  const auto layout_abi = TextMember(*value, "layout_abi");
  if (!bundle_version || !target || !node_version || !layout_abi) return std::nullopt;
  return std::pair{BundleManifest{.bundle_version = *bundle_version,
                                  .target = *target,
                                  .node_version = *node_version,
                                  .layout_abi = *layout_abi},
                   sha256::Sha256Hex(*text)};
}

}  // namespace

std::optional<std::string> TargetTriple(std::string_view system, std::string_view arch) {
  static constexpr std::array<std::array<std::string_view, 3>, 4> kTriples = {{
      {"darwin", "amd64", "x86_64-apple-darwin"},
      {"darwin", "arm64", "aarch64-apple-darwin"},
      {"windows", "amd64", "x86_64-pc-windows-msvc"},
      {"windows", "arm64", "aarch64-pc-windows-msvc"},
  }};
  for (const auto& row : kTriples) {
    if (row[0] == system && row[1] == arch) return std::string(row[2]);
  }
  return std::nullopt;
}

std::optional<ResourceSet> ExternalResourceSetFor(const Platform& platform, const fs::path& agent_home, bool repair) {
  const auto triple = TargetTriple(platform.system, platform.arch);
  if (!triple) return std::nullopt;
  const fs::path env_dir = agent_home / "environment-installer";
  const auto pointer = ReadEnvironmentActive(env_dir);
  if (!pointer) return std::nullopt;
  const fs::path generation_dir = env_dir / "generations" / pointer->generation_id;
  const auto receipt = ReadEnvironmentReceipt(generation_dir, *pointer);
  if (!receipt || receipt->target != *triple) return std::nullopt;
  const fs::path resources_dir =
      JoinClean(generation_dir, receipt->resources.empty() ? "node/resources" : receipt->resources);
  if (!PathInside(generation_dir, resources_dir)) return std::nullopt;
  if (!NodeInDirFor(platform.system, resources_dir / "weixin-bridge" / "runtime", repair)) return std::nullopt;
  if (!ReadCapabilityPolicyFor(*triple, resources_dir / "node-capabilities" / *triple / "capabilities.json")) {
    return std::nullopt;
  }
  const auto manifest = ReadEnvironmentBundleManifest(resources_dir.parent_path());
  if (!manifest) return std::nullopt;
  const auto& [bundle, digest] = *manifest;
  if (bundle.target != *triple || bundle.layout_abi != "layout-v1") return std::nullopt;
  if (!receipt->manifest_sha256.empty() && receipt->manifest_sha256 != digest) return std::nullopt;
  return ResourceSet{.kind = "external",
                     .target = *triple,
                     .generation_id = pointer->generation_id,
                     .bundle_version = bundle.bundle_version,
                     .node_version = bundle.node_version,
                     .resources_dir = resources_dir,
                     .manifest_sha256 = receipt->manifest_sha256};
}

std::optional<ResourceSet> PackagedResourceSetFor(std::string_view system, const fs::path& executable, bool repair) {
  const std::string target = TargetTriple(system, "amd64").value_or("");
  for (const fs::path& dir : CandidateResourceDirs(executable)) {
    if (RuntimeAtFor(system, dir / "weixin-bridge" / "runtime", repair)) {
      return ResourceSet{.kind = "packaged", .target = target, .resources_dir = dir};
    }
  }
  return std::nullopt;
}

std::optional<ResourceSet> ResolveResourceSet(const Platform& platform, const fs::path& agent_home,
                                              const fs::path& executable, bool repair) {
  if (!agent_home.empty()) {
    if (auto set = ExternalResourceSetFor(platform, agent_home, repair)) return set;
  }
  return PackagedResourceSetFor(platform.system, executable, repair);
}

}  // namespace zolt::noderuntime
