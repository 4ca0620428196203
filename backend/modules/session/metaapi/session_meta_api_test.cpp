#include "backend/modules/session/metaapi/session_meta_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/modules/sidecar/relay/scope_fence.h"
#include "shell/bindings/page_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmetaapi {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sessionmeta::SessionMeta;
using testsupport::TempHome;

constexpr std::int64_t kStart = 1'700'000'000'000;

using shell::bindings::PageAnswer;
using Page = shell::bindings::BoundPage<SessionMetaAPI>;

class SessionMetaAPITest : public ::testing::Test {
 protected:
  std::unique_ptr<SessionMetaAPI> Open() {
    return std::make_unique<SessionMetaAPI>(SessionMetaAPI::Options{
        .agent_home = home_.agent_home(),
        .clock = &clock_,
        .assistant = [this]() -> Result<std::map<std::string, bool>> {
          if (assistant_error_) return std::unexpected(errors::New("assistant record unreadable"));
          return assistant_;
        },
        .store = {.writer = [this](const fs::path& path, std::string_view data) -> Result<void> {
          ++writes_;
          home_.Write(fs::relative(path, home_.agent_home()).string(), data);
          return Ok();
        }},
    });
  }
  fs::path File() const { return home_.agent_home() / "desktop" / "session_meta.json"; }
  json Row(SessionMetaAPI& api, const std::string& id) {
    return json(api.GetMeta({id}).value().at(id));
  }

  TempHome home_;
  clock::FakeClock clock_{clock::WallTime(std::chrono::milliseconds(kStart))};
  std::map<std::string, bool> assistant_ = {{"ga", true}, {"was-ga", false}};
  bool assistant_error_ = false;
  int writes_ = 0;
};

TEST_F(SessionMetaAPITest, SettersValidateAndChangeTheRow) {
  struct Case {
    const char* name;
    std::function<Result<void>(SessionMetaAPI&)> call;
    std::string error;  // Empty: succeeds.
    json want;          // The row of "s" afterwards.
  };
  const std::string name200(200, 'n');
  std::string multibyte200;
  for (int i = 0; i < 200; ++i) multibyte200 += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"missing id", [](SessionMetaAPI& a) { return a.SetPinned("", true); }, "[session_meta] missing session id",
       json::object()},
      {"pin", [](SessionMetaAPI& a) { return a.SetPinned("s", true); }, "", {{"pinned_at", kStart}}},
      {"name trimmed", [](SessionMetaAPI& a) { return a.SetCustomName("s", " \tDraft \n"); }, "",
       {{"custom_name", "Draft"}}},
      {"name of 200", [&](SessionMetaAPI& a) { return a.SetCustomName("s", " " + name200 + " "); }, "",
       {{"custom_name", name200}}},
      {"name of 200 multi-byte letters", [&](SessionMetaAPI& a) { return a.SetCustomName("s", multibyte200); }, "",
       {{"custom_name", multibyte200}}},
      {"name of 201", [&](SessionMetaAPI& a) { return a.SetCustomName("s", name200 + "x"); },
       "[session_meta] name exceeds 200 chars", json::object()},
      {"name of spaces", [](SessionMetaAPI& a) { return a.SetCustomName("s", "   "); }, "", json::object()},
      {"icon trimmed", [](SessionMetaAPI& a) { return a.SetIcon("s", " star "); }, "", {{"icon", "star"}}},
      {"icon upper case", [](SessionMetaAPI& a) { return a.SetIcon("s", "Star"); }, "[session_meta] invalid icon key",
       json::object()},
      {"surface", [](SessionMetaAPI& a) { return a.SetSurface("s", " code "); }, "", {{"surface", "code"}}},
      {"surface unknown", [](SessionMetaAPI& a) { return a.SetSurface("s", "web"); }, "[session_meta] invalid surface",
       json::object()},
      {"view normal", [](SessionMetaAPI& a) { return a.SetTranscriptView("s", "normal"); }, "", json::object()},
      {"view summary", [](SessionMetaAPI& a) { return a.SetTranscriptView("s", "summary"); }, "",
       {{"transcript_view", "summary"}}},
      {"view letter case", [](SessionMetaAPI& a) { return a.SetTranscriptView("s", "Verbose"); },
       "[session_meta] invalid transcript view", json::object()},
      {"memory not shared", [](SessionMetaAPI& a) { return a.SetMemoryShared("s", false); }, "",
       {{"memory_shared_off_at", kStart}}},
      {"completed", [](SessionMetaAPI& a) { return a.SetCompleted("s", true); }, "", {{"completed_at", kStart}}},
      {"hidden", [](SessionMetaAPI& a) { return a.SetHidden("s", true); }, "", {{"hidden_at", kStart}}},
      {"group chat blank id", [](SessionMetaAPI& a) { return a.MarkGroupChatRun(" "); },
       "[session_meta] missing session id", json::object()},
      {"group chat", [](SessionMetaAPI& a) { return a.MarkGroupChatRun("s"); }, "", {{"purpose", "groupchat_run"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(File().parent_path(), ec);
    auto api = Open();
    const Result<void> result = c.call(*api);
    EXPECT_EQ(result.has_value() ? std::string() : result.error().Text(), c.error);
    EXPECT_EQ(Row(*api, "s"), c.want);
  }
}

TEST_F(SessionMetaAPITest, PinningAgainRefreshesTheTimeAndKeepsTheRank) {
  auto api = Open();
  ASSERT_TRUE(api->SetPinnedOrder({"s"}).has_value());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(api->SetPinned("s", true).has_value());
  EXPECT_EQ(Row(*api, "s"), (json{{"pinned_at", kStart + 1000}, {"pinned_rank", 1}}));
  ASSERT_TRUE(api->SetPinned("s", false).has_value());
  EXPECT_EQ(Row(*api, "s"), json::object());
  EXPECT_TRUE(api->All().value().count("s") == 0);
}

TEST_F(SessionMetaAPITest, PinnedOrderCountsEmptyPositionsAndWritesOnlyChanges) {
  auto api = Open();
  ASSERT_TRUE(api->SetPinnedOrder({"a", "", "b"}).has_value());
  EXPECT_EQ(Row(*api, "a"), (json{{"pinned_at", kStart}, {"pinned_rank", 1}}));
  EXPECT_EQ(Row(*api, "b"), (json{{"pinned_at", kStart}, {"pinned_rank", 3}}));
  const int writes = writes_;
  EXPECT_EQ(writes, 1);
  ASSERT_TRUE(api->SetPinnedOrder({"a", "", "b"}).has_value());
  EXPECT_EQ(writes_, writes);
  // A protected id anywhere refuses the whole order.
  auto refused = api->SetPinnedOrder({"b", "ga"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "assistant_history_read_only");
  EXPECT_EQ(Row(*api, "b")["pinned_rank"], 3);
}

TEST_F(SessionMetaAPITest, AssistantSessionsAreReadOnlyAndProjected) {
  auto api = Open();
  struct Case {
    const char* name;
    std::function<Result<void>(SessionMetaAPI&)> call;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"archive", [](SessionMetaAPI& a) { return a.SetArchived("ga", true); }, true},
      {"name", [](SessionMetaAPI& a) { return a.SetCustomName("ga", "x"); }, true},
      {"forget", [](SessionMetaAPI& a) { return a.Forget("ga"); }, true},
      {"unread", [](SessionMetaAPI& a) { return a.SetUnread("ga", true); }, false},
      {"interrupted", [](SessionMetaAPI& a) { return a.SetInterrupted("ga", true); }, false},
      {"flag false is not protected", [](SessionMetaAPI& a) { return a.SetArchived("was-ga", true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> result = c.call(*api);
    EXPECT_EQ(result.has_value() ? std::string() : result.error().Text(),
              c.refused ? "assistant_history_read_only" : "");
  }
  EXPECT_EQ(api->ClaimSurface("ga", "code").value(), false);
  EXPECT_FALSE(api->AdmitSessionTitleMutation("ga").has_value());
  EXPECT_TRUE(api->AdmitSessionTitleMutation("s").has_value());

  const auto all = api->All().value();
  EXPECT_EQ(json(all.at("ga")), (json{{"purpose", "global-assistant"},
                                      {"unread_at", kStart},
                                      {"interrupted_at", kStart},
                                      {"custom_name", "Zolt"},
                                      {"surface", "chat"}}));
  // Listed though it has no row and is no longer protected.
  EXPECT_EQ(json(all.at("was-ga")), (json{{"archived_at", kStart}}));
  // Nothing of the projection reaches the file.
  ASSERT_TRUE(api->Flush().has_value());
  EXPECT_EQ(TempHome::Read(File()).value().find("global-assistant"), std::string::npos);
}

TEST_F(SessionMetaAPITest, UnreadableAssistantRecordIsRetriedAndMarksReaders) {
  assistant_error_ = true;
  auto api = Open();
  auto refused = api->SetArchived("s", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "assistant record unreadable");
  ASSERT_TRUE(api->SetUnread("s", true).has_value());
  EXPECT_EQ(Row(*api, "s")["purpose"], "assistant-identity-unavailable");
  assistant_error_ = false;
  ASSERT_TRUE(api->SetArchived("s", true).has_value());
  EXPECT_EQ(Row(*api, "s"), (json{{"archived_at", kStart}, {"unread_at", kStart}}));
}

TEST_F(SessionMetaAPITest, SurfacesAreClaimedOnceAndMigratedWhereAbsent) {
  home_.Write("desktop/session_meta.json",
              R"({"version":1,"entries":{"blank":{"surface":" "},"coded":{"surface":"code"},"kept":{"surface":""}}})");
  auto api = Open();
  // A blank surface counts as unclaimed.
  EXPECT_EQ(api->ClaimSurface("blank", " chat ").value(), true);
  EXPECT_EQ(Row(*api, "blank"), (json{{"surface", "chat"}}));
  EXPECT_EQ(api->ClaimSurface("coded", "chat").value(), false);
  EXPECT_EQ(Row(*api, "coded"), (json{{"surface", "code"}}));
  EXPECT_EQ(api->ClaimSurface("x", "web").error().Text(), "[session_meta] invalid surface");
  EXPECT_EQ(api->ClaimSurface(" ", "chat").error().Text(), "[session_meta] missing session id");

  // Only rows with no surface at all are filled; a present blank one counts as set.
  EXPECT_EQ(api->MigrateSurfaces({{"m", "vuruva"}, {"n", "web"}, {"", "chat"}, {"ga", "chat"}, {"kept", "code"}})
                .value(),
            1);
  EXPECT_EQ(Row(*api, "m"), (json{{"surface", "vuruva"}}));
  EXPECT_EQ(Row(*api, "kept"), (json{{"surface", ""}}));
}

TEST_F(SessionMetaAPITest, MarkAllReadForgetAndEmptyRows) {
  auto api = Open();
  ASSERT_TRUE(api->Flush().has_value());  // From here every change is written at once.
  const int base = writes_;
  EXPECT_EQ(api->MarkAllRead().value(), 0);
  ASSERT_TRUE(api->Forget("unknown").has_value());
  EXPECT_EQ(writes_, base);  // Neither wrote.

  ASSERT_TRUE(api->SetUnread("a", true).has_value());
  ASSERT_TRUE(api->SetUnread("b", true).has_value());
  ASSERT_TRUE(api->SetHidden("b", true).has_value());
  EXPECT_EQ(api->MarkAllRead().value(), 2);
  EXPECT_EQ(api->All().value().count("a"), 0u);  // Emptied, so deleted.
  EXPECT_EQ(Row(*api, "b"), (json{{"hidden_at", kStart}}));

  ASSERT_TRUE(api->SetCompleted("c", true).has_value());
  ASSERT_TRUE(api->SetCompleted("c", false).has_value());
  EXPECT_EQ(api->All().value().count("c"), 0u);

  ASSERT_TRUE(api->Forget("b").has_value());
  EXPECT_EQ(TempHome::Read(File()), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
}

TEST_F(SessionMetaAPITest, GetMetaAnswersEveryNonEmptyId) {
  auto api = Open();
  EXPECT_EQ(json(api->GetMeta({"unknown"}).value()), (json{{"unknown", json::object()}}));
  EXPECT_EQ(json(api->GetMeta({""}).value()), json::object());
}

TEST_F(SessionMetaAPITest, TitleMirrorStopsWhenItsScopeIsNoLongerCurrent) {
  auto api = Open();
  bool current = true;
  const ctx::Context scoped =
      sidecar::relay::WithOperationScopeFence(ctx::Context::Background(), [&] { return current; });
  ASSERT_TRUE(api->MirrorSessionTitle(scoped, "s", " Plan ").has_value());
  EXPECT_EQ(Row(*api, "s"), (json{{"custom_name", "Plan"}}));
  current = false;
  auto stale = api->MirrorSessionTitle(scoped, "s", "Other");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "session title mirror owner changed");
  EXPECT_EQ(Row(*api, "s"), (json{{"custom_name", "Plan"}}));
}

TEST_F(SessionMetaAPITest, PageReachesTheObjectThroughTheRegistry) {
  auto api = Open();
  Page page(*api);
  EXPECT_EQ(page.Call("SetArchived", json::array({"s", true})), (PageAnswer{"null", ""}));
  EXPECT_EQ(page.Call("SetIcon", json::array({"s", "Bad"})), (PageAnswer{"null", "[session_meta] invalid icon key"}));
  EXPECT_EQ(page.Call("ClaimSurface", json::array({"s", "code"})), (PageAnswer{"true", ""}));
  EXPECT_EQ(page.Call("All"),
            (PageAnswer{R"({"ga":{"custom_name":"Zolt","purpose":"global-assistant","surface":"chat"},)"
                        R"("s":{"archived_at":1700000000000,"surface":"code"},"was-ga":{}})",
                        ""}));
  EXPECT_EQ(page.Call("Flush"), (PageAnswer{"null", ""}));
  auto reopened = Open();
  EXPECT_EQ(Row(*reopened, "s"), (json{{"archived_at", kStart}, {"surface", "code"}}));
}

TEST_F(SessionMetaAPITest, WithoutAnAssistantLoaderNoSessionIsProtected) {
  SessionMetaAPI api({.agent_home = home_.agent_home(), .clock = &clock_});
  ASSERT_TRUE(api.SetArchived("ga", true).has_value());
  EXPECT_EQ(json(api.All().value()), (json{{"ga", {{"archived_at", kStart}}}}));
}

// Each case runs its calls through the registry on a fresh document, then
// reads the row back and looks for it in the flushed file.
TEST_F(SessionMetaAPITest, GitStatusAndPullRequestThroughTheRegistry) {
  struct Call {
    std::string method;
    json args;
  };
  struct Case {
    const char* name;
    std::vector<Call> before;
    Call call;
    PageAnswer want;
    json row;             // Of `id` afterwards, as the store holds it.
    std::string id = "s";
  };
  const json pr7_a = {{"number", 7}, {"branch", "a"}, {"url", "https://h/o/r/pull/7"}};
  const json synced7 = {{"number", 7},       {"url", "https://h/o/r/pull/7"}, {"branch", "a"},
                        {"bound_at", kStart}, {"sync_state", "ok"},           {"synced_at", kStart}};
  const std::vector<Case> cases = {
      {"system tone and CI", {}, {"SetGitStatusSystem", {"s", " dirty ", "pass"}}, {"null", ""},
       {{"git_status", {{"system_branch", "dirty"}, {"system_ci", "pass"}}}}},
      {"empty CI keeps the stored one",
       {{"SetGitStatusSystem", {"s", "clean", "fail"}}},
       {"SetGitStatusSystem", {"s", "dirty", ""}},
       {"null", ""},
       {{"git_status", {{"system_branch", "dirty"}, {"system_ci", "fail"}}}}},
      {"both empty leave the row", {}, {"SetGitStatusSystem", {"s", "", " "}}, {"null", ""}, json::object()},
      {"tone in capitals", {}, {"SetGitStatusSystem", {"s", "Dirty", "pass"}},
       {"null", "[session_meta] invalid git branch tone"}, json::object()},
      {"unknown CI", {}, {"SetGitStatusSystem", {"s", "", "green"}}, {"null", "[session_meta] invalid git CI bucket"},
       json::object()},
      {"blank id", {}, {"SetGitStatusSystem", {" ", "dirty", ""}}, {"null", "[session_meta] missing session id"},
       json::object()},
      {"override", {}, {"SetGitStatusOverride", {"s", "merged", "skip"}}, {"null", ""},
       {{"git_status", {{"branch_override", "merged"}, {"ci_override", "skip"}}}}},
      {"unknown override", {}, {"SetGitStatusOverride", {"s", "gone", ""}},
       {"null", "[session_meta] invalid git branch override"}, json::object()},
      {"empty overrides remove them and the emptied row",
       {{"SetGitStatusOverride", {"s", "merged", "skip"}}},
       {"SetGitStatusOverride", {"s", "", ""}},
       {"null", ""},
       json::object()},
      {"override on the assistant's session", {}, {"SetGitStatusOverride", {"ga", "open", ""}},
       {"null", "assistant_history_read_only"}, json::object(), "ga"},
      {"system report on the assistant's session", {}, {"SetGitStatusSystem", {"ga", "open", ""}}, {"null", ""},
       {{"git_status", {{"system_branch", "open"}}}}, "ga"},
      {"clear system keeps overrides",
       {{"SetGitStatusSystem", {"s", "dirty", "pass"}}, {"SetGitStatusOverride", {"s", "", "fail"}}},
       {"ClearGitStatusSystem", {"s", true, true}},
       {"null", ""},
       {{"git_status", {{"ci_override", "fail"}}}}},
      {"clear of the last field removes the row",
       {{"SetGitStatusSystem", {"s", "dirty", ""}}},
       {"ClearGitStatusSystem", {"s", true, false}},
       {"null", ""},
       json::object()},
      {"clear nothing", {{"SetGitStatusSystem", {"s", "dirty", ""}}}, {"ClearGitStatusSystem", {"s", false, false}},
       {"null", ""}, {{"git_status", {{"system_branch", "dirty"}}}}},
      {"sync into an empty row",
       {},
       {"SyncPullRequest",
        {"s", {{"number", 7}, {"branch", " a "}, {"url", "https://h/o/r/pull/7"}, {"sync_state", "ok"}}}},
       {synced7.dump(), ""},
       {{"pr", synced7}}},
      {"sync keeps a pull request bound by hand",
       {{"BindPullRequest", {"s", pr7_a}}},
       {"SyncPullRequest", {"s", {{"number", 12}, {"branch", "b"}, {"sync_state", "ok"}}}},
       {json{{"number", 7}, {"url", "https://h/o/r/pull/7"}, {"branch", "a"}, {"sync_state", "ok"}, {"manual", true},
             {"bound_at", kStart}, {"synced_at", kStart}}
            .dump(),
        ""},
       {{"pr",
         {{"number", 7}, {"url", "https://h/o/r/pull/7"}, {"branch", "a"}, {"sync_state", "ok"}, {"manual", true},
          {"bound_at", kStart}, {"synced_at", kStart}}}}},
      {"sync on the assistant's session", {}, {"SyncPullRequest", {"ga", {{"number", 3}}}},
       {json{{"number", 3}, {"bound_at", kStart}, {"synced_at", kStart}}.dump(), ""},
       {{"pr", {{"number", 3}, {"bound_at", kStart}, {"synced_at", kStart}}}}, "ga"},
      {"sync with an empty id", {}, {"SyncPullRequest", {"", {{"number", 3}}}},
       {"{}", "[session_meta] missing session id"}, json::object()},
      {"sync with an id of spaces", {}, {"SyncPullRequest", {" ", {{"number", 3}}}},
       {json{{"number", 3}, {"bound_at", kStart}, {"synced_at", kStart}}.dump(), ""},
       {{"pr", {{"number", 3}, {"bound_at", kStart}, {"synced_at", kStart}}}}, " "},
      {"bind keeps the identity only", {},
       {"BindPullRequest",
        {"s", {{"number", 5}, {"repository", " o/r "}, {"lifecycle", "open"}, {"sync_state", "ok"}}}},
       {json{{"repository", "o/r"}, {"number", 5}, {"manual", true}, {"bound_at", kStart}}.dump(), ""},
       {{"pr", {{"repository", "o/r"}, {"number", 5}, {"manual", true}, {"bound_at", kStart}}}}},
      {"bind without identity", {}, {"BindPullRequest", {"s", {{"number", 0}, {"url", "  "}}}},
       {"{}", "[session_meta] pull request needs a number or url"}, json::object()},
      {"bind on the assistant's session", {}, {"BindPullRequest", {"ga", {{"number", 5}}}},
       {"{}", "assistant_history_read_only"}, json::object(), "ga"},
      {"bind of a wrong type", {}, {"BindPullRequest", {"s", {{"number", "five"}}}}, {"", "arguments refused"},
       json::object()},
      {"clear the pull request removes the emptied row",
       {{"BindPullRequest", {"s", pr7_a}}},
       {"ClearPullRequest", {"s"}},
       {"null", ""},
       json::object()},
      {"clear keeps the rest of the row",
       {{"BindPullRequest", {"s", pr7_a}}, {"SetGitStatusSystem", {"s", "open", ""}}},
       {"ClearPullRequest", {"s"}},
       {"null", ""},
       {{"git_status", {{"system_branch", "open"}}}}},
      {"clear on the assistant's session", {}, {"ClearPullRequest", {"ga"}}, {"null", "assistant_history_read_only"},
       json::object(), "ga"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(File().parent_path(), ec);
    auto api = Open();
    Page page(*api);
    for (const Call& call : c.before) ASSERT_EQ(page.Call(call.method, call.args).error, "") << call.method;
    PageAnswer answer = page.Call(c.call.method, c.call.args);
    if (answer.error.starts_with("arguments refused")) answer = {"", "arguments refused"};
    EXPECT_EQ(answer, c.want);
    ASSERT_TRUE(api->Flush().has_value());
    const json entries = json::parse(TempHome::Read(File()).value()).at("entries");
    // An emptied row is removed, never stored empty.
    EXPECT_EQ(entries.contains(c.id) ? entries.at(c.id) : json::object(), c.row);
    EXPECT_EQ(entries.contains(c.id), !c.row.empty());
  }
}

}  // namespace
}  // namespace zolt::sessionmetaapi
