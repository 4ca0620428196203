#pragma once
// What the page may write into a session's git status and pull request, and
// how system reports, the user's overrides and synced pull requests merge.
//
// The functions work on the row's two fields (`git_status`, `pr`) and answer
// whether they changed them, so that the metadata API can run them inside its
// row mutation, drop a git status none of whose fields remain, and remove a
// row that became empty.
//
//   auto values = TRY(CheckGitStatus(id, tone, ci, GitStatusSource::kSystem));
//   bool changed = SetGitStatusSystem(row.git_status, values);
//
// Errors carry the page's texts, "[session_meta] ..." . Pure functions: any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/modules/session/meta/session_meta.h"

namespace zolt::session::gitstatus {

using sessionmeta::SessionGitStatus;
using sessionmeta::SessionPullRequest;

// Branch tones and CI buckets, case-sensitive.
bool IsBranchTone(std::string_view value);
bool IsCIBucket(std::string_view value);

enum class GitStatusSource {
  kSystem,    // What the system derived.
  kOverride,  // The user's choice.
};

// A tone and a CI value, trimmed and valid; either may be empty.
struct GitStatusValues {
  std::string branch;
  std::string ci;
};

// Checks the session id (not blank) and then the tone before the CI value.
// Errors: "[session_meta] missing session id", "[session_meta] invalid git
// branch tone" / "... invalid git CI bucket" (kSystem), "[session_meta]
// invalid git branch override" / "... invalid git CI override" (kOverride).
Result<GitStatusValues> CheckGitStatus(std::string_view session_id, std::string_view branch, std::string_view ci,
                                       GitStatusSource source);

// "[session_meta] missing session id" for a session id that is blank (only
// ASCII white space counts as blank).
Result<void> CheckGitSessionId(std::string_view session_id);

// "[session_meta] missing session id" for an empty id only: the pull request
// operations take an id of white space as a key like any other.
Result<void> CheckPullRequestSessionId(std::string_view session_id);

// Sets the system tone and CI value that are given and differ; an empty value
// leaves the stored one. Creates the status when something changes.
bool SetGitStatusSystem(std::optional<SessionGitStatus>& status, const GitStatusValues& values);

// A given value replaces an absent or different override; an empty value
// removes a present one. Drops a status none of whose fields remain.
bool ApplyGitStatusOverride(std::optional<SessionGitStatus>& status, const GitStatusValues& values);

// Empties the system tone and/or CI value when asked and set; overrides stay.
// A missing status stays missing. Drops a status none of whose fields remain.
bool ClearGitStatusSystem(std::optional<SessionGitStatus>& status, bool clear_branch, bool clear_ci);

// Texts trimmed of ASCII white space, negative counts and positions made 0;
// "manual", "bound_at" and "synced_at" pass unchanged.
SessionPullRequest NormalizePullRequest(SessionPullRequest pr);

// A number above 0 or a non-empty URL.
bool HasIdentity(const SessionPullRequest& pr);

// Equal non-empty URLs (letter case aside); else the same number of at least
// 1 with either repository empty or both equal (letter case aside).
bool SamePullRequestIdentity(const SessionPullRequest& a, const SessionPullRequest& b);

// The pull request a sync of (normalized) `incoming` leaves in the row at
// `now_ms` (Unix milliseconds). A pull request bound by hand is never
// replaced by a different one; an automatic one is replaced only when both
// branches are known and differ. The sync state and time always follow the
// incoming one.
SessionPullRequest SyncPullRequest(const std::optional<SessionPullRequest>& stored, std::int64_t now_ms,
                                   const SessionPullRequest& incoming);

// The pull request bound by hand from `incoming` (normalized here): its
// repository, number, URL and branch only, manual, bound at `now_ms`.
// Error: "[session_meta] pull request needs a number or url".
Result<SessionPullRequest> BindPullRequest(const SessionPullRequest& incoming, std::int64_t now_ms);

}  // namespace zolt::session::gitstatus
