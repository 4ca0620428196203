#pragma once
// Resource sets: the directory the Node runtime and the capability payloads
// are taken from. The "external" set is the Node integration environment an
// environment installer lays out under the agent home; it is only read, and
// taken only when pointer, receipt and bundle manifest agree by digest. The
// "packaged" set is the resources directory beside the executable. Never
// fails: anything amiss is "not found". Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/noderuntime/lookup.h"

namespace zolt::noderuntime {

struct ResourceSet {
  std::string kind{};             // "external" or "packaged".
  std::string target{};           // The target triple.
  std::string generation_id{};    // External only.
  std::string bundle_version{};   // External only.
  std::string node_version{};     // External only.
  std::filesystem::path resources_dir{};  // Holds weixin-bridge/runtime and node-capabilities/<triple>.
  std::string manifest_sha256{};  // External only; may be empty.
};

// The triple of a system and architecture; none for systems the environment
// installer does not serve (this one among them).
std::optional<std::string> TargetTriple(std::string_view system, std::string_view arch);

// The external set when `agent_home` is not empty and it is valid, else the
// packaged one.
std::optional<ResourceSet> ResolveResourceSet(const Platform& platform, const std::filesystem::path& agent_home,
                                              const std::filesystem::path& executable, bool repair);
std::optional<ResourceSet> ExternalResourceSetFor(const Platform& platform, const std::filesystem::path& agent_home,
                                                  bool repair);
// The first candidate resource directory whose weixin-bridge/runtime holds
// node. Its target is the system's amd64 triple, or empty.
std::optional<ResourceSet> PackagedResourceSetFor(std::string_view system, const std::filesystem::path& executable,
                                                  bool repair);

}  // namespace zolt::noderuntime
