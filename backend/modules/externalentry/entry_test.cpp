#include "backend/modules/externalentry/entry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zolt::externalentry {
namespace {

Entry Route(std::string surface, std::string path) {
  return Entry{.kind = "route", .surface = std::move(surface), .path = std::move(path)};
}
Entry Refused(std::string reason, std::string target) {
  return Entry{.kind = "error", .reason = std::move(reason), .target = std::move(target)};
}

TEST(ParseURL, ReadsEveryFormOfLinkAndRefusesTheRest) {
  const std::string long_path(200, 'a');
  const struct {
    std::string link;
    Entry want;
  } cases[] = {
      {"ZOLT://CHAT", Route("chat", "/chat")},
      {"  zolt://code/  ", Route("code", "/code")},
      {"zolt://chat?pane=contacts", Route("chat", "/chat?pane=contacts")},
      {"zolt://chat?pane=diff", Route("chat", "/chat")},
      {"zolt://code?pane=learningPacket", Route("code", "/code?pane=learningPacket")},
      {"zolt://code?cwd=/repo", {.kind = "new_session", .surface = "code", .cwd = "/repo"}},
      {"zolt://code?cwd=/repo&pane=diff", {.kind = "new_session", .surface = "code", .path = "/code?pane=diff", .cwd = "/repo"}},
      {"zolt://code?cwd=/repo&pane=other", {.kind = "new_session", .surface = "code", .cwd = "/repo"}},
      {"zolt://code?cwd=repo", Refused("invalid_workspace", "code")},
      {"zolt://code?cwd=C:%5Crepo", Refused("invalid_workspace", "code")},
      {"zolt://code?cwd=%5C%5Cserver%5Cshare", Refused("invalid_workspace", "code")},
      {"zolt://chat?cwd=/repo", Route("chat", "/chat")},
      {"zolt://chat?cwd=repo", Refused("invalid_workspace", "chat")},
      {"zolt://chat/session/abc-1", {.kind = "session", .surface = "chat", .session_id = "abc-1"}},
      {"zolt://code/session/s.1?cwd=/w&pane=terminal",
       {.kind = "session", .surface = "code", .path = "/code?pane=terminal", .session_id = "s.1", .cwd = "/w"}},
      {"zolt://chat/session/%20", Refused("missing_session_id", "chat")},
      {"zolt://chat/session/-x", Refused("invalid_session_id", "chat")},
      {"zolt://chat/session/" + std::string(257, 'a'), Refused("invalid_session_id", "chat")},
      {"zolt://chat/session/a/b", Refused("unsupported_target", "chat/session/a/b")},
      {"zolt://chat/groups", Route("chat", "/chat/groups")},
      {"zolt://chat/groups/r:1", Route("chat", "/chat/groups?room=r%3A1")},
      {"zolt://chat/groups/a/b", Refused("unsupported_target", "chat/groups/a/b")},
      {"zolt://code/groups", Refused("unsupported_target", "code/groups")},
      {"zolt://settings", Route("", "/settings")},
      {"zolt://settings/models?tab=keys", Route("", "/settings/models?tab=keys")},
      {"zolt://settings?x=1", Route("", "/settings?x=1")},
      {"zolt://settings/../x", Refused("unsupported_target", "settings")},
      {"zolt://settings/a%5Cb", Refused("unsupported_target", "settings")},
      {"zolt://settings/a%0Ab", Refused("unsupported_target", "settings")},
      {"zolt://chat?Access-Token=1", Refused("secret_query_rejected", "chat")},
      {"zolt://chat/session/x?apiKey=1", Refused("secret_query_rejected", "chat/session/x")},
      {"zolt://settings?gateway-session-key=abc", Refused("secret_query_rejected", "settings")},
      {"zolt://chat?tok=1", Route("chat", "/chat")},
      {"zolt://chat?a=1;b=2", Refused("invalid_url", "")},
      {"zolt://chat?a=%zz", Refused("invalid_url", "")},
      {"zolt://focus", {.kind = "focus"}},
      {"zolt://focus/x", Refused("unsupported_target", "focus/x")},
      {"zolt:chat", Refused("unsupported_target", "chat")},
      {"zolt://other/x", Refused("unsupported_target", "other/x")},
      {"zolt://x/" + long_path, Refused("unsupported_target", "x/" + long_path.substr(0, 118))},
      {"HTTPS://example.com", Refused("unsupported_scheme", "https")},
      {"chat", Refused("invalid_url", "")},
      {"", Refused("invalid_url", "")},
      {"zolt://[::1", Refused("invalid_url", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(ToJSON(ParseURL(c.link)).dump(), ToJSON(c.want).dump());
  }
}

TEST(ParseURL, ATargetLosesItsControlCharactersAndIsCutTo120Bytes) {
  const Entry tabbed = ParseURL("zolt://x/a%09b%7Fc");
  EXPECT_EQ(tabbed.target, "x/abc");
  // A character the cut splits is shown as a replacement, so the page always
  // gets valid text.
  const std::string link = "zolt://x/" + std::string(110, 'a') + "%C3%A9";
  EXPECT_EQ(ParseURL(link).target, "x/" + std::string(110, 'a') + "\xC3\xA9");
  const std::string split = "zolt://x/" + std::string(117, 'a') + "%C3%A9";
  EXPECT_EQ(ParseURL(split).target, "x/" + std::string(117, 'a') + "\xEF\xBF\xBD");
}

TEST(ParseLaunchArgs, TakesOnlyURLLikeArgumentsInOrder) {
  const std::vector<Entry> entries =
      ParseLaunchArgs({"--zolt-start-hidden", "C:\\work", "/repo", " zolt://chat ", "ftp://x", "zolt://focus"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], Route("chat", "/chat"));
  EXPECT_EQ(entries[1], Refused("unsupported_scheme", "ftp"));
  EXPECT_EQ(entries[2].kind, "focus");
}

TEST(Entry, ItsJSONLeavesEmptyFieldsOutAndTheSourceIsTrimmed) {
  const Entry entry = ParseURL("zolt://code/session/s1?cwd=/w").WithSource(" second_instance\n");
  EXPECT_EQ(ToJSON(entry).dump(),
            R"({"cwd":"/w","kind":"session","session_id":"s1","source":"second_instance","surface":"code","version":1})");
}

TEST(SurfaceAllowed, AnEmptyListOrAnEntryWithoutSurfacePasses) {
  const struct {
    std::vector<std::string> allowed;
    Entry entry;
    bool want;
  } cases[] = {
      {{}, Route("code", "/code"), true},
      {{" Chat "}, Route("chat", "/chat"), true},
      {{"Chat"}, Route("code", "/code"), false},
      {{"Chat"}, Route("", "/settings"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.path);
    EXPECT_EQ(SurfaceAllowed(c.allowed, c.entry), c.want);
  }
}

TEST(BlockedEntry, KeepsTheSourceAndNamesTheSurfaceOrThePath) {
  EXPECT_EQ(BlockedEntry("feature_gated", Route("code", "/code?pane=diff").WithSource("protocol")),
            (Entry{.kind = "error", .source = "protocol", .reason = "feature_gated", .target = "code"}));
  EXPECT_EQ(BlockedEntry("feature_gated", Route("", " /settings/models ")),
            (Entry{.kind = "error", .reason = "feature_gated", .target = "/settings/models"}));
}

}  // namespace
}  // namespace zolt::externalentry
