#pragma once
// The capability policy of a payload (`capabilities.json`) and whether a
// shipped capability can be launched from the external environment or, on
// systems that ship payloads, from the resources beside the executable.
// Never fails. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/noderuntime/lookup.h"

namespace zolt::noderuntime {

struct CapabilityPolicyEntry {
  std::string name{};
  std::string package{};
  std::string bin{};
};

struct CapabilityPolicy {
  std::string target{};
  std::vector<CapabilityPolicyEntry> capabilities{};
};

// The policy in `path`: the first JSON value within 64 KiB, with
// `schema_version` 1 and `target` exactly `triple`.
std::optional<CapabilityPolicy> ReadCapabilityPolicyFor(std::string_view triple, const std::filesystem::path& path);

// Whether `name` is a clean npm package name: `name` or `@scope/name`, each
// part non-empty, not starting with "." and free of \ : * ? " < > |.
bool IsCleanNpmPackagePath(std::string_view name);

// Whether the capability `name` resolves to a node and an entry script from
// the external environment, or else from the shipped payloads (Windows only).
bool ShippedCapabilityAvailable(const Platform& platform, const std::filesystem::path& agent_home,
                                const std::filesystem::path& executable, std::string_view name);

}  // namespace zolt::noderuntime
