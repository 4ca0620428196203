#include "backend/modules/session/gitstatus/gitstatus.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zolt::session::gitstatus {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

std::string ErrorText(const Result<GitStatusValues>& result) { return result ? "" : result.error().Text(); }

TEST(GitStatusCheck, RefusesWhatThePageMayNotWrite) {
  const struct {
    const char* name;
    std::string id, branch, ci;
    GitStatusSource source;
    std::string error;  // "" when accepted.
    GitStatusValues want;
  } cases[] = {
      {"blank id", " \t", "dirty", "pass", GitStatusSource::kSystem, "[session_meta] missing session id", {}},
      {"empty id", "", "", "", GitStatusSource::kOverride, "[session_meta] missing session id", {}},
      {"capital tone", "s", "Dirty", "", GitStatusSource::kSystem, "[session_meta] invalid git branch tone", {}},
      {"capital CI", "s", "", "Pass", GitStatusSource::kSystem, "[session_meta] invalid git CI bucket", {}},
      {"tone checked first", "s", "bogus", "bogus", GitStatusSource::kSystem,
       "[session_meta] invalid git branch tone", {}},
      {"override tone", "s", "green", "pass", GitStatusSource::kOverride,
       "[session_meta] invalid git branch override", {}},
      {"override CI", "s", "clean", "ok", GitStatusSource::kOverride, "[session_meta] invalid git CI override", {}},
      {"spaces trimmed", "s", "  merged ", "\tskip\n", GitStatusSource::kSystem, "", {"merged", "skip"}},
      {"both empty", "s", "", " ", GitStatusSource::kOverride, "", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckGitStatus(c.id, c.branch, c.ci, c.source);
    EXPECT_EQ(ErrorText(got), c.error);
    if (got) {
      EXPECT_EQ(got->branch, c.want.branch);
      EXPECT_EQ(got->ci, c.want.ci);
    }
  }
  EXPECT_FALSE(CheckPullRequestSessionId(""));
  EXPECT_TRUE(CheckPullRequestSessionId("  "));  // A key like any other.
}

TEST(GitStatusMerge, SystemOverridesAndClears) {
  using Status = std::optional<SessionGitStatus>;
  const SessionGitStatus system{.system_branch = "clean", .system_ci = "pass"};
  const SessionGitStatus overridden{.system_branch = "clean", .branch_override = "merged", .ci_override = "fail"};
  const SessionGitStatus only_overrides{.branch_override = "merged", .ci_override = "fail"};
  enum class Op { kSystem, kOverride, kClear };
  const struct {
    const char* name;
    Status before;
    Op op;
    GitStatusValues values;
    bool clear_branch, clear_ci;
    bool changed;
    Status after;
  } cases[] = {
      {"system tone keeps stored CI", system, Op::kSystem, {"dirty", ""}, false, false, true,
       SessionGitStatus{.system_branch = "dirty", .system_ci = "pass"}},
      {"system both empty", system, Op::kSystem, {"", ""}, false, false, false, system},
      {"system same values", system, Op::kSystem, {"clean", "pass"}, false, false, false, system},
      {"system into no status", std::nullopt, Op::kSystem, {"", "pending"}, false, false, true,
       SessionGitStatus{.system_ci = "pending"}},
      {"system empty into no status", std::nullopt, Op::kSystem, {"", ""}, false, false, false, std::nullopt},
      {"override set", system, Op::kOverride, {"merged", ""}, false, false, true,
       SessionGitStatus{.system_branch = "clean", .system_ci = "pass", .branch_override = "merged"}},
      {"override same", overridden, Op::kOverride, {"merged", "fail"}, false, false, false, overridden},
      {"override cleared keeps system", overridden, Op::kOverride, {"", ""}, false, false, true,
       SessionGitStatus{.system_branch = "clean"}},
      {"override cleared drops status", only_overrides, Op::kOverride, {"", ""}, false, false, true, std::nullopt},
      {"override nothing to clear", std::nullopt, Op::kOverride, {"", ""}, false, false, false, std::nullopt},
      {"clear no flags", system, Op::kClear, {}, false, false, false, system},
      {"clear branch", system, Op::kClear, {}, true, false, true, SessionGitStatus{.system_ci = "pass"}},
      {"clear both drops status", system, Op::kClear, {}, true, true, true, std::nullopt},
      {"clear keeps overrides", overridden, Op::kClear, {}, true, true, true, only_overrides},
      {"clear already empty", only_overrides, Op::kClear, {}, true, true, false, only_overrides},
      {"clear no status", std::nullopt, Op::kClear, {}, true, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.before;
    bool changed = false;
    switch (c.op) {
      case Op::kSystem: changed = SetGitStatusSystem(status, c.values); break;
      case Op::kOverride: changed = ApplyGitStatusOverride(status, c.values); break;
      case Op::kClear: changed = ClearGitStatusSystem(status, c.clear_branch, c.clear_ci); break;
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(status, c.after);
  }
}

TEST(PullRequestIdentity, SameOrDifferent) {
  const struct {
    const char* name;
    SessionPullRequest a, b;
    bool same;
  } cases[] = {
      {"urls equal ignoring case", {.number = 1, .url = "https://h/o/r/pull/1"},
       {.number = 2, .url = "HTTPS://H/o/R/pull/1"}, true},
      {"urls differ though numbers equal", {.number = 3, .url = "u1"}, {.number = 3, .url = "u2"}, false},
      {"numbers, one repository empty", {.repository = "o/r", .number = 4}, {.number = 4}, true},
      {"numbers, repositories in other case", {.repository = "O/R", .number = 4},
       {.repository = "o/r", .number = 4}, true},
      {"numbers, repositories differ", {.repository = "o/r", .number = 4}, {.repository = "o/x", .number = 4}, false},
      {"number zero never matches", {}, {}, false},
      {"one url, same number", {.number = 5, .url = "u"}, {.number = 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SamePullRequestIdentity(c.a, c.b), c.same);
  }
}

TEST(PullRequestSync, MergesIntoWhatIsBound) {
  const SessionPullRequest manual7{.repository = "o/r", .number = 7, .branch = "a", .lifecycle = "open",
                                   .manual = true, .bound_at = 100};
  const SessionPullRequest auto7{.repository = "o/r", .number = 7, .branch = "a", .lifecycle = "open",
                                 .ci_bucket = "pass", .bound_at = 100, .synced_at = 150};
  const SessionPullRequest by_url{.url = "https://h/o/r/pull/9", .branch = "a", .lifecycle = "open",
                                  .ci_bucket = "fail", .ci_checks_total = 4, .ci_checks_failing = 1,
                                  .merge_queue_state = "queued", .merge_queue_position = 2, .bound_at = 100};
  const struct {
    const char* name;
    std::optional<SessionPullRequest> stored;
    SessionPullRequest incoming;
    SessionPullRequest want;
  } cases[] = {
      {"first sync binds now", std::nullopt, {.number = 12, .branch = "b", .sync_state = "ok"},
       {.number = 12, .branch = "b", .sync_state = "ok", .bound_at = kNow, .synced_at = kNow}},
      {"first sync without identity is not bound", std::nullopt, {.lifecycle = "open", .sync_state = "none"},
       {.lifecycle = "open", .sync_state = "none", .synced_at = kNow}},
      {"no identity keeps stored", auto7, {.sync_state = "error"},
       {.repository = "o/r", .number = 7, .branch = "a", .lifecycle = "open", .ci_bucket = "pass",
        .sync_state = "error", .bound_at = 100, .synced_at = kNow}},
      {"manual 7 kept against 12 on another branch", manual7, {.number = 12, .branch = "b", .lifecycle = "merged",
                                                               .sync_state = "ok"},
       {.repository = "o/r", .number = 7, .branch = "a", .lifecycle = "open", .sync_state = "ok", .manual = true,
        .bound_at = 100, .synced_at = kNow}},
      {"automatic 7 replaced by 12 on branch b", auto7, {.number = 12, .branch = "b", .sync_state = "ok"},
       {.number = 12, .branch = "b", .sync_state = "ok", .bound_at = kNow, .synced_at = kNow}},
      {"automatic 7 kept against 12 on branch a", auto7, {.number = 12, .branch = "a", .sync_state = "ok"},
       {.repository = "o/r", .number = 7, .branch = "a", .lifecycle = "open", .ci_bucket = "pass", .sync_state = "ok",
        .bound_at = 100, .synced_at = kNow}},
      {"automatic 7 kept when incoming branch unknown", auto7, {.number = 12, .sync_state = "ok"},
       {.repository = "o/r", .number = 7, .branch = "a", .lifecycle = "open", .ci_bucket = "pass", .sync_state = "ok",
        .bound_at = 100, .synced_at = kNow}},
      {"same url in other case refreshes and clears", by_url,
       {.repository = "o/r", .number = 9, .url = "HTTPS://H/O/R/PULL/9", .lifecycle = "merged", .sync_state = "ok"},
       {.repository = "o/r", .number = 9, .url = "https://h/o/r/pull/9", .branch = "a", .lifecycle = "merged",
        .sync_state = "ok", .bound_at = 100, .synced_at = kNow}},
      {"same number takes a new branch, keeps manual", manual7,
       {.number = 7, .branch = "c", .lifecycle = "closed", .ci_bucket = "skip"},
       {.repository = "o/r", .number = 7, .branch = "c", .lifecycle = "closed", .ci_bucket = "skip", .manual = true,
        .bound_at = 100, .synced_at = kNow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncPullRequest(c.stored, kNow, NormalizePullRequest(c.incoming)), c.want);
  }
}

TEST(PullRequestBind, KeepsOnlyTheIdentity) {
  auto refused = BindPullRequest({.number = 0, .url = "   "}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[session_meta] pull request needs a number or url");
  EXPECT_FALSE(BindPullRequest({.number = -3}, kNow));

  auto bound = BindPullRequest({.repository = " o/r ", .number = 5, .url = "", .branch = "feat\n", .lifecycle = "open",
                                .ci_bucket = "pass", .ci_checks_total = 3, .sync_state = "ok", .synced_at = 9},
                               kNow);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, (SessionPullRequest{.repository = "o/r", .number = 5, .branch = "feat", .manual = true,
                                        .bound_at = kNow}));
}

TEST(PullRequestNormalize, TrimsTextsAndFloorsCounts) {
  const SessionPullRequest in{.repository = "\v o/r\f", .number = -1, .url = " u ", .branch = "\tb",
                              .lifecycle = "open\r", .ci_bucket = " pass", .ci_checks_total = -2,
                              .ci_checks_failing = -3, .merge_queue_state = " q ", .merge_queue_position = -4,
                              .sync_state = " ok ", .manual = true, .bound_at = -5, .synced_at = -6};
  EXPECT_EQ(NormalizePullRequest(in),
            (SessionPullRequest{.repository = "o/r", .url = "u", .branch = "b", .lifecycle = "open",
                                .ci_bucket = "pass", .merge_queue_state = "q", .sync_state = "ok", .manual = true,
                                .bound_at = -5, .synced_at = -6}));
}

}  // namespace
}  // namespace zolt::session::gitstatus
