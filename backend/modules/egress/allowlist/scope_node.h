#pragma once
// The egress node of one settings file: the top-level member "egressPolicy"
// with "enabled" and "allowedDomains". Reads block on disk I/O; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zolt::egress {

inline constexpr std::int64_t kSettingsFileLimit = 1048576;

struct ScopeNode {
  bool present = false;      // The file carries an "egressPolicy" member.
  bool enabled = false;
  bool enabled_set = false;  // "enabled" present and not null.
  std::vector<std::string> allowed_domains;
  std::string error;    // A problem reading the file or the node.
  std::string refusal;  // The managed file failed its trust check; not an error.
};

// What the trust-checked reader of the administrator's file found: the
// bytes, or that the file is missing, refused as untrusted, or unreadable.
struct ManagedFileBytes {
  std::optional<std::string> bytes;
  bool missing = false;
  std::string refusal;
  std::string error;
};
using ManagedReader = std::function<ManagedFileBytes(const std::filesystem::path& path)>;

// The node of a settings file read as a regular file of at most 1 MiB. A
// missing file has no node and no error.
ScopeNode ReadScopeNode(const std::filesystem::path& path);

// The node of the administrator's file through `reader` (ReadScopeNode's
// reading when empty). A refused file has no node, so it neither locks nor
// widens the policy.
ScopeNode ReadManagedScopeNode(const std::filesystem::path& path, const ManagedReader& reader);

}  // namespace zolt::egress
