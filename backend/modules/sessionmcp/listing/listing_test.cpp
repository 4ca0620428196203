// Listing and transcript search against the engine stand-in (its own
// conversations, and scripted answers for what a real engine does only when
// it misbehaves), and the snippet and title rules on their own.

#include "backend/modules/sessionmcp/listing/listing.h"

#include <gtest/gtest.h>

#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/listing/engine_testing.h"
#include "backend/modules/sessionmcp/listing/fold.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::listing {
namespace {

using nlohmann::json;

json Rows(std::vector<std::string> ids, std::optional<std::string> next) {
  json rows = json::array();
  for (const std::string& id : ids) rows.push_back({{"id", id}});
  return {{"sections", json::array({{{"rows", rows}}})}, {"next_cursor", next ? json(*next) : json(nullptr)}};
}

json Reply(const json& body, int status = 200) { return {{"status", status}, {"body", body.dump()}}; }

class ListingOverStandin : public ::testing::Test {
 protected:
  Sessions MakeSessions(std::string caller = "") {
    return Sessions({.engine = &engine_api_,
                     .meta = &meta_,
                     .caller_session_id = [caller](const ctx::Context&) { return caller; }});
  }
  std::vector<std::string> Ids(const std::string& answer) {
    std::vector<std::string> ids;
    for (const json& row : json::parse(answer)) ids.push_back(row["id"]);
    return ids;
  }

  testing::EngineRig rig_;
  engineapi::Engine engine_api_ = rig_.Engine();
  testsupport::TempHome desk_;
  sessionmetaapi::SessionMetaAPI meta_{{.agent_home = desk_.agent_home()}};
};

TEST_F(ListingOverStandin, TheCallingSessionIsNeverListed) {
  const std::string a = rig_.Create("first <one> & more");
  const std::string b = rig_.Create("second");
  const std::string c = rig_.Create("third");
  ASSERT_TRUE(meta_.SetCustomName(c, "  Custom  ").has_value());
  auto answer = MakeSessions(b).ListSessions(ctx::Context::Background(), "not json");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(Ids(*answer), (std::vector<std::string>{a, c}));
  const json rows = json::parse(*answer);
  EXPECT_EQ(rows[0]["title"], "first <one> & more");
  EXPECT_EQ(rows[1]["title"], "Custom");
  EXPECT_EQ(rows[0]["surface"], "chat");
  EXPECT_FALSE(rows[0].contains("birth_surface"));
  EXPECT_FALSE(rows[0].contains("archived"));
  EXPECT_EQ(answer->find("\\u003c"), std::string::npos) << *answer;
  // Archived ones excluded: twice the limit is asked for.
  EXPECT_EQ(rig_.Targets("/api/sessions?"), (std::vector<std::string>{"GET /api/sessions?limit=100"}));
  ASSERT_TRUE(MakeSessions(b).ListSessions(ctx::Context::Background(), R"({"limit":10,"include_archived":true})"));
  ASSERT_TRUE(MakeSessions(b).ListSessions(ctx::Context::Background(), R"({"limit":10000})"));
  EXPECT_EQ(rig_.Targets("/api/sessions?"),
            (std::vector<std::string>{"GET /api/sessions?limit=100", "GET /api/sessions?limit=10",
                                      "GET /api/sessions?limit=500"}));
}

TEST_F(ListingOverStandin, ArchivedMarksComeFromRowsOrTheDesktopFallback) {
  const std::string a = rig_.Create("alpha");
  const std::string b = rig_.Create("beta");
  ASSERT_TRUE(meta_.SetArchived(a, true).has_value());

  // The engine's rows say b is archived; the desktop's mark on a is not read.
  rig_.Script("GET", "/api/sessions/rows", json::array({Reply(Rows({b}, std::nullopt))}));
  auto listed = MakeSessions().ListSessions(ctx::Context::Background(), "{}");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(Ids(*listed), (std::vector<std::string>{a}));

  // No rows route on the first page: the desktop's marks decide.
  for (const int status : {404, 405}) {
    rig_.Script("GET", "/api/sessions/rows", json::array({Reply(json::object(), status)}));
    listed = MakeSessions().ListSessions(ctx::Context::Background(), "{}");
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_EQ(Ids(*listed), (std::vector<std::string>{b})) << status;
  }
  listed = MakeSessions().ListSessions(ctx::Context::Background(), R"({"include_archived":true})");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(json::parse(*listed)[0]["archived"], true);
}

TEST_F(ListingOverStandin, RowsPagingFailures) {
  rig_.Create("alpha");
  json twenty_one = json::array();
  for (int i = 1; i <= 21; ++i) twenty_one.push_back(Reply(Rows({}, "c" + std::to_string(i))));
  struct Case {
    const char* name;
    json replies;
    std::string want;
    std::size_t pages;
  };
  const std::vector<Case> cases = {
      {"later 404", json::array({Reply(Rows({}, "c1")), Reply(json::object(), 404)}),
       "gateway archived rows request failed: HTTP 404", 2},
      {"cursor cycle", json::array({Reply(Rows({}, "c1")), Reply(Rows({}, "c2")), Reply(Rows({}, "c1"))}),
       "gateway archived rows pagination cycle detected", 3},
      {"21 pages", twenty_one, "gateway archived rows exceeded 20-page limit", 20},
      {"first page 500", json::array({Reply(json::object(), 500)}), "gateway archived rows request failed: HTTP 500",
       1},
      {"not JSON", json::array({{{"status", 200}, {"body", "nope"}}}), "could not parse archived session rows", 1},
  };
  for (const Case& c : cases) {
    const std::size_t before = rig_.Targets("/api/sessions/rows").size();
    rig_.Script("GET", "/api/sessions/rows", c.replies);
    auto listed = MakeSessions().ListSessions(ctx::Context::Background(), "{}");
    ASSERT_FALSE(listed.has_value()) << c.name;
    EXPECT_TRUE(listed.error().Text().starts_with(c.want)) << c.name << ": " << listed.error().Text();
    const auto targets = rig_.Targets("/api/sessions/rows");
    ASSERT_EQ(targets.size() - before, c.pages) << c.name;
    if (c.pages > 1) {
      EXPECT_TRUE(targets[before + 1].ends_with("&cursor=c1")) << targets[before + 1];
    }
  }
  // The search fails with the listing.
  auto searched = MakeSessions().SearchTranscripts(ctx::Context::Background(), R"({"query":"alpha"})");
  ASSERT_FALSE(searched.has_value());
}

TEST_F(ListingOverStandin, SearchFindsFoldedTextAndSkipsTheCaller) {
  const std::string a = rig_.Create("Wir wohnen in der Straße am Markt");
  const std::string b = rig_.Create("nothing here");
  const std::string c = rig_.Create("STRASSE too, but this one is calling");
  auto found = MakeSessions(c).SearchTranscripts(ctx::Context::Background(), R"({"query":"  STRASSE "})");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  const json hits = json::parse(*found);
  ASSERT_EQ(hits.size(), 1u) << *found;
  EXPECT_EQ(hits[0]["id"], a);
  EXPECT_EQ(hits[0]["title"], "Wir wohnen in der Straße am Markt");
  EXPECT_EQ(hits[0]["snippet"], "Wir wohnen in der Straße am Markt");

  auto missing = MakeSessions().SearchTranscripts(ctx::Context::Background(), R"({"query":"absent"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "[]");
  for (const char* args : {"{}", R"({"query":"   "})", "not json"}) {
    auto refused = MakeSessions().SearchTranscripts(ctx::Context::Background(), args);
    ASSERT_FALSE(refused.has_value()) << args;
    EXPECT_EQ(refused.error().Text(), "query is required");
  }
}

TEST_F(ListingOverStandin, SearchReadsAtMostFortySessionsAndHitsAtMostForty) {
  json sessions = json::array();
  for (int i = 0; i < 45; ++i) sessions.push_back({{"id", "s" + std::to_string(i)}, {"name", "n"}});
  rig_.Script("GET", "/api/sessions", json::array({Reply({{"sessions", sessions}})}));
  rig_.Script("GET", "/api/sessions/*",
              json::array({Reply({{"messages", json::array({{{"role", "user"}, {"text", "a needle here"}}})}})}));
  rig_.Script("GET", "/api/sessions/rows", json::array({Reply(Rows({}, std::nullopt))}));
  auto found = MakeSessions().SearchTranscripts(ctx::Context::Background(), R"({"query":"NEEDLE","limit":100})");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(json::parse(*found).size(), 40u);
  EXPECT_EQ(rig_.Targets("/api/sessions/s").size(), 40u);

  auto few = MakeSessions().SearchTranscripts(ctx::Context::Background(), R"({"query":"needle","limit":3})");
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(json::parse(*few).size(), 3u);

  // A cancelled call stops before the next read.
  ctx::Cancelable call = ctx::WithCancel(ctx::Context::Background());
  call.cancel();
  auto cancelled = MakeSessions().SearchTranscripts(call.context, R"({"query":"needle"})");
  ASSERT_FALSE(cancelled.has_value());
}

TEST(ListingWithoutEngine, NotConfigured) {
  const engineapi::Engine engine([] { return std::optional<engineapi::Target>(); });
  const Sessions sessions({.engine = &engine});
  EXPECT_EQ(sessions.ListSessions(ctx::Context::Background(), "{}").error().Text(),
            "gateway endpoint is not configured");
  EXPECT_EQ(sessions.SearchTranscripts(ctx::Context::Background(), R"({"query":"x"})").error().Text(),
            "gateway endpoint is not configured");
}

TEST(Snippets, WindowAroundTheMatchInOriginalBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string query;
    std::optional<std::string> want;
  };
  std::string long_text(1000, 'x');
  long_text.replace(10, 3, "abc");
  std::string late(1000, 'y');
  late.replace(500, 3, "abc");
  const std::vector<Case> cases = {
      {"133 bytes from a match at byte 10", {long_text}, "abc", long_text.substr(0, 133)},
      {"window on both sides", {late}, "abc", late.substr(380, 243)},
      {"first matching message", {"no", "  Hello World  ", "hello again"}, "hello", "Hello World"},
      {"inside a longer word", {"UNBELIEVABLE"}, "liev", "UNBELIEVABLE"},
      {"none", {"abc"}, "zzz", std::nullopt},
      {"folded sharp s", {"Die Straße."}, CaseFold("STRASSE"), "Die Straße."},
      {"capitals found by lower case", {"Große STRASSE"}, CaseFold("straße"), "Große STRASSE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstSnippet(c.texts, c.query), c.want) << c.name;
  }
  // The snippet is cut to 400 bytes.
  std::string wide(2000, 'z');
  wide.replace(1000, 300, std::string(300, 'q'));
  const auto cut = FirstSnippet({wide}, std::string(300, 'q'));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 400u);
}

TEST(Snippets, FoldedMatchesMapBackToTheOriginalText) {
  // "ß" (2 bytes) folds to "ss": the folded text is longer than the original.
  const std::string text = std::string(200, 'a') + "Straße" + std::string(200, 'b');
  const auto match = FindFolded(text, CaseFold("STRASSE"));
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(text.substr(match->begin, match->end - match->begin), "Straße");
  // A match ending inside an expansion covers the whole original character.
  const auto half = FindFolded("Maß", CaseFold("mas"));
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(std::string("Maß").substr(half->begin, half->end - half->begin), "Maß");
  // Invalid bytes stay themselves and never move a position.
  const std::string broken = "\xff\xfe ABC";
  const auto in_broken = FindFolded(broken, "abc");
  ASSERT_TRUE(in_broken.has_value());
  EXPECT_EQ(in_broken->begin, 3u);
  const auto snippet = FirstSnippet({text}, CaseFold("STRASSE"));
  ASSERT_TRUE(snippet.has_value());
  EXPECT_EQ(*snippet, text.substr(80, 120 + 7 + 120));
}

TEST(Titles, CustomNameEngineNameOrFirstLine) {
  sessionmeta::SessionMeta custom;
  custom.custom_name = "  Mine ";
  sessionmeta::SessionMeta blank;
  blank.custom_name = "   ";
  const std::string fifty_one(51, 'w');
  struct Case {
    const char* name;
    Summary summary;
    const sessionmeta::SessionMeta* meta;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"custom name", {.name = "engine"}, &custom, "Mine"},
      {"blank custom name", {.name = " engine "}, &blank, "engine"},
      {"first non-blank line", {.first_message = "\n   \n  line two  \nthree"}, nullptr, "line two"},
      {"51 characters", {.first_message = fifty_one}, nullptr, std::string(50, 'w') + "…"},
      {"no messages", {.first_message = "(no messages)"}, nullptr, "Untitled"},
      {"nothing", {}, nullptr, "Untitled"},
      {"characters not bytes", {.first_message = std::string(49, 'x') + "é"}, nullptr,
       std::string(49, 'x') + "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionTitle(c.summary, c.meta), c.want) << c.name;
}

}  // namespace
}  // namespace zolt::sessionmcp::listing
