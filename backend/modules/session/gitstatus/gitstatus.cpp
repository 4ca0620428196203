#include "backend/modules/session/gitstatus/gitstatus.h"

#include <algorithm>
#include <array>
#include <utility>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::session::gitstatus {

namespace {

constexpr std::array<std::string_view, 8> kBranchTones = {"open",   "clean",  "dirty",  "draft",
                                                          "closed", "merged", "queued", "neutral"};
constexpr std::array<std::string_view, 4> kCIBuckets = {"pending", "fail", "pass", "skip"};

bool AnySet(const SessionGitStatus& status) {
  return !status.system_branch.empty() || !status.system_ci.empty() || status.branch_override.has_value() ||
         status.ci_override.has_value();
}

// Keeps a status only while one of its fields is set.
void DropIfUnset(std::optional<SessionGitStatus>& status) {
  if (status && !AnySet(*status)) status.reset();
}

bool SetOverride(std::optional<std::string>& override_value, const std::string& value) {
  if (value.empty()) {
    if (!override_value) return false;
    override_value.reset();
    return true;
  }
  if (override_value == value) return false;
  override_value = value;
  return true;
}

void Trim(std::string& text) { text = std::string(ascii::TrimSpace(text)); }

void NotNegative(std::int64_t& value) { value = std::max<std::int64_t>(value, 0); }

}  // namespace

bool IsBranchTone(std::string_view value) {
  return std::find(kBranchTones.begin(), kBranchTones.end(), value) != kBranchTones.end();
}

bool IsCIBucket(std::string_view value) {
  return std::find(kCIBuckets.begin(), kCIBuckets.end(), value) != kCIBuckets.end();
}

Result<void> CheckGitSessionId(std::string_view session_id) {
  if (ascii::TrimSpace(session_id).empty()) return Fail("[session_meta] missing session id");
  return Ok();
}

Result<void> CheckPullRequestSessionId(std::string_view session_id) {
  if (session_id.empty()) return Fail("[session_meta] missing session id");
  return Ok();
}

Result<GitStatusValues> CheckGitStatus(std::string_view session_id, std::string_view branch, std::string_view ci,
                                       GitStatusSource source) {
  TRY(CheckGitSessionId(session_id));
  GitStatusValues values{.branch = std::string(ascii::TrimSpace(branch)), .ci = std::string(ascii::TrimSpace(ci))};
  const bool system = source == GitStatusSource::kSystem;
  if (!values.branch.empty() && !IsBranchTone(values.branch)) {
    return Fail(system ? "[session_meta] invalid git branch tone" : "[session_meta] invalid git branch override");
  }
  if (!values.ci.empty() && !IsCIBucket(values.ci)) {
    return Fail(system ? "[session_meta] invalid git CI bucket" : "[session_meta] invalid git CI override");
  }
  return values;
}

bool SetGitStatusSystem(std::optional<SessionGitStatus>& status, const GitStatusValues& values) {
  SessionGitStatus next = status.value_or(SessionGitStatus{});
  bool changed = false;
  if (!values.branch.empty() && next.system_branch != values.branch) {
    next.system_branch = values.branch;
    changed = true;
  }
  if (!values.ci.empty() && next.system_ci != values.ci) {
    next.system_ci = values.ci;
    changed = true;
  }
  if (changed) status = std::move(next);
  return changed;
}

bool ApplyGitStatusOverride(std::optional<SessionGitStatus>& status, const GitStatusValues& values) {
  SessionGitStatus next = status.value_or(SessionGitStatus{});
  const bool branch_changed = SetOverride(next.branch_override, values.branch);
  const bool ci_changed = SetOverride(next.ci_override, values.ci);
  if (!branch_changed && !ci_changed) return false;
  status = std::move(next);
  DropIfUnset(status);
  return true;
}

bool ClearGitStatusSystem(std::optional<SessionGitStatus>& status, bool clear_branch, bool clear_ci) {
  if (!status) return false;
  bool changed = false;
  if (clear_branch && !status->system_branch.empty()) {
    status->system_branch.clear();
    changed = true;
  }
  if (clear_ci && !status->system_ci.empty()) {
    status->system_ci.clear();
    changed = true;
  }
  if (changed) DropIfUnset(status);
  return changed;
}

SessionPullRequest NormalizePullRequest(SessionPullRequest pr) {
  for (std::string* text : {&pr.repository, &pr.url, &pr.branch, &pr.lifecycle, &pr.ci_bucket,
                            &pr.merge_queue_state, &pr.sync_state}) {
    Trim(*text);
  }
  for (std::int64_t* count : {&pr.number, &pr.ci_checks_total, &pr.ci_checks_failing, &pr.merge_queue_position}) {
    NotNegative(*count);
  }
  return pr;
}

bool HasIdentity(const SessionPullRequest& pr) { return pr.number > 0 || !pr.url.empty(); }

bool SamePullRequestIdentity(const SessionPullRequest& a, const SessionPullRequest& b) {
  if (!a.url.empty() && !b.url.empty()) return ascii::EqualFold(a.url, b.url);
  if (a.number < 1 || a.number != b.number) return false;
  return a.repository.empty() || b.repository.empty() || ascii::EqualFold(a.repository, b.repository);
}

SessionPullRequest SyncPullRequest(const std::optional<SessionPullRequest>& stored, std::int64_t now_ms,
                                   const SessionPullRequest& incoming) {
  SessionPullRequest result;
  if (!stored) {
    result = incoming;
    if (HasIdentity(incoming)) result.bound_at = now_ms;
  } else if (!HasIdentity(incoming)) {
    result = *stored;
  } else if (SamePullRequestIdentity(*stored, incoming)) {
    result = *stored;
    result.lifecycle = incoming.lifecycle;
    result.ci_bucket = incoming.ci_bucket;
    result.ci_checks_total = incoming.ci_checks_total;
    result.ci_checks_failing = incoming.ci_checks_failing;
    result.merge_queue_state = incoming.merge_queue_state;
    result.merge_queue_position = incoming.merge_queue_position;
    if (result.repository.empty()) result.repository = incoming.repository;
    if (result.number == 0) result.number = incoming.number;
    if (result.url.empty()) result.url = incoming.url;
    if (!incoming.branch.empty()) result.branch = incoming.branch;
  } else if (!stored->manual && !stored->branch.empty() && !incoming.branch.empty() &&
             stored->branch != incoming.branch) {
    // The session moved to another branch: its pull request is the new one.
    result = incoming;
    result.bound_at = now_ms;
  } else {
    result = *stored;
  }
  result.sync_state = incoming.sync_state;
  result.synced_at = now_ms;
  return result;
}

Result<SessionPullRequest> BindPullRequest(const SessionPullRequest& incoming, std::int64_t now_ms) {
  const SessionPullRequest pr = NormalizePullRequest(incoming);
  if (!HasIdentity(pr)) return Fail("[session_meta] pull request needs a number or url");
  return SessionPullRequest{.repository = pr.repository,
                            .number = pr.number,
                            .url = pr.url,
                            .branch = pr.branch,
                            .manual = true,
                            .bound_at = now_ms};
}

}  // namespace zolt::session::gitstatus
