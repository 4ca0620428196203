#pragma once
// The git status and pull request a session's metadata row holds.

#include <cstdint>
#include <optional>
#include <string>

namespace zolt::sessionmeta {

struct SessionPullRequest {
  std::string repository{};
  std::int64_t number = 0;
  std::string url{};
  std::string branch{};
  std::string lifecycle{};
  std::string ci_bucket{};
  std::int64_t ci_checks_total = 0;
  std::int64_t ci_checks_failing = 0;
  std::string merge_queue_state{};
  std::int64_t merge_queue_position = 0;
  std::string sync_state{};
  bool manual = false;
  std::int64_t bound_at = 0;   // Unix milliseconds.
  std::int64_t synced_at = 0;  // Unix milliseconds.

  bool operator==(const SessionPullRequest&) const = default;
};

struct SessionGitStatus {
  std::string system_branch{};
  std::string system_ci{};
  std::optional<std::string> branch_override{};  // Never empty when present.
  std::optional<std::string> ci_override{};      // Never empty when present.

  bool operator==(const SessionGitStatus&) const = default;
};

}  // namespace zolt::sessionmeta
