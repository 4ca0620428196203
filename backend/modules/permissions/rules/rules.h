#pragma once
// Whether one use of an agent tool is allowed, denied or has to be asked
// for, from the managed, project and user rule lists and the workspace trust.
// Pure functions over the rule data handed in; callers hold their own lock
// around it. Any thread.
//
//   Result<PermissionRule> rule = MakeRule("Bash", "/work/**", "deny", "");
//   EvalResult r = Evaluate(store, managed, "file", "Bash", "/work/x", "/work");

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::permissions {

inline constexpr std::size_t kMaxToolBytes = 128;
inline constexpr std::size_t kMaxGlobBytes = 4096;
inline constexpr std::size_t kMaxNoteChars = 200;
inline constexpr std::size_t kMaxIDBytes = 128;
inline constexpr std::size_t kMaxRules = 512;
inline constexpr std::size_t kMaxWorkspaces = 512;
inline constexpr std::size_t kMaxWorkspaceBytes = 4096;

struct PermissionRule {
  std::string id;
  std::string tool;       // Empty or "*": any tool.
  std::string path_glob;  // Empty: any path.
  std::string effect;     // "allow", "deny" or "ask".
  std::string note;
  std::int64_t created_at = 0;  // Unix milliseconds.
  bool operator==(const PermissionRule&) const = default;
};

struct WorkspacePolicyFile {
  bool trusted = false;
  std::int64_t trusted_at = 0;
  std::vector<PermissionRule> rules;
  bool operator==(const WorkspacePolicyFile&) const = default;
};

struct StoreFile {
  int version = 1;
  std::vector<PermissionRule> user_rules;
  std::map<std::string, WorkspacePolicyFile> workspaces;  // Keyed by normalized path.
  bool operator==(const StoreFile&) const = default;
};

struct EvalResult {
  std::string effect;
  std::string scope;  // "managed", "project", "user", "workspace-trust" or "default".
  std::string rule_id;
  std::string reason;
  std::string tool;
  std::string path;
  std::string workspace;
  bool trusted = false;
  bool operator==(const EvalResult&) const = default;
};

struct WorkspacePolicy {
  std::string path;
  bool trusted = false;
  std::int64_t trusted_at = 0;
  std::vector<PermissionRule> rules;
  bool operator==(const WorkspacePolicy&) const = default;
};

struct SnapshotViewData {
  int version = 1;
  bool managed_loaded = false;
  std::vector<PermissionRule> managed_rules;
  std::vector<PermissionRule> user_rules;
  std::vector<WorkspacePolicy> workspaces;  // Sorted by path.
};

// "Read", "Grep", "Glob", "LS", "NotebookRead", "TodoRead".
bool IsReadOnlyTool(std::string_view tool);
const std::vector<std::string>& ReadOnlyTools();  // Ascending.

// Trims the texts, lower-cases the effect, draws an id ("r" + 16 hex digits
// of the OS random source) and stamps the current time. Errors (all
// "[permissions] ..."): invalid effect, no tool and no path, a field over its
// limit.
Result<PermissionRule> MakeRule(std::string_view tool, std::string_view path_glob, std::string_view effect,
                                std::string_view note);

// The valid, normalized subset, at most 512 rules; empty ids are drawn anew.
std::vector<PermissionRule> SanitizeRules(const std::vector<PermissionRule>& rules);
// Keys normalized (entries that normalize alike merge), empty entries and
// those past 512 dropped.
std::map<std::string, WorkspacePolicyFile> SanitizeWorkspaces(const std::map<std::string, WorkspacePolicyFile>& in);

// Trimmed and cleaned lexically by POSIX rules ("." and "x/.." elements go,
// repeated and trailing "/" go); case is kept. Empty for a blank path.
std::string NormalizeWorkspace(std::string_view path);
// As NormalizeWorkspace; fails on an empty result ("[permissions] missing
// workspace path") or one over 4096 bytes.
Result<std::string> NormalizeWorkspaceForWrite(std::string_view path);

// Byte-wise, case-sensitive glob: "*" and "?" stop at "/", "**" crosses it.
bool GlobMatch(std::string_view pattern, std::string_view name);
// Whether a rule's glob covers `path`. The path is cleaned lexically first;
// for an allow rule, a path that still climbs out with ".." never matches, so
// "proj/../../x" cannot ride on a broad allow.
bool PathMatches(std::string_view glob, std::string_view path, bool allow_rule);

// "deny Bash on /work/**" or "allow Read (any path)"; an empty tool shows as "*".
std::string DescribeRule(const PermissionRule& rule);

// `managed_source` is "registry" (the policy value) or "file". Never fails.
EvalResult Evaluate(const StoreFile& store, const std::vector<PermissionRule>& managed, std::string_view managed_source,
                    std::string_view tool, std::string_view path, std::string_view workspace);

SnapshotViewData SnapshotView(const StoreFile& store, const std::vector<PermissionRule>& managed, bool managed_loaded);

}  // namespace zolt::permissions
