#include "backend/modules/sessionmcp/transcript/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::transcript {
namespace {

namespace fs = std::filesystem;

constexpr const char* kID = "0f8e1c2a-1111-4222-8333-444455556666";

TEST(SessionHeader, ReadsOnlyAWholeFirstLineOfTheNamedSession) {
  const std::string good = std::string(R"({"type":"session","id":")") + kID + R"(","cwd":"/w"})";
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"header and more", good + "\n{\"type\":\"x\"}\n", ""},
      {"no line feed", good, ""},
      {"20,000-byte line", R"({"type":"session","pad":")" + std::string(20000, 'x') + "\"}\n",
       "session header exceeds the read budget"},
      {"other id", R"({"type":"session","id":"other","cwd":"/w"})" "\n", "session header is invalid"},
      {"not a header", R"({"type":"message","id":")" + std::string(kID) + R"(","cwd":"/w"})", "session header is invalid"},
      {"blank cwd", std::string(R"({"type":"session","id":")") + kID + R"(","cwd":"  "})", "session workspace is unavailable"},
      {"not JSON", "{", "session header is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    const fs::path path = home.Write("t.jsonl", c.content);
    auto header = ReadSessionHeader(path, kID);
    if (c.error.empty()) {
      ASSERT_TRUE(header) << header.error().Text();
      EXPECT_EQ(header->cwd, "/w");
    } else {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error().Text(), c.error);
    }
  }
}

TEST(SessionHeader, RefusesLinksDirectoriesAndAFileSwappedMidRead) {
  testsupport::TempHome home;
  const std::string header = std::string(R"({"type":"session","id":")") + kID + R"(","cwd":"/w"})" "\n";
  const fs::path path = home.Write("t.jsonl", header);
  const fs::path link = home.agent_home() / "link.jsonl";
  fs::create_symlink(path, link);
  EXPECT_EQ(ReadSessionHeader(link, kID).error().Text(), "session header is unavailable");
  EXPECT_EQ(ReadSessionHeader(home.agent_home(), kID).error().Text(), "session header is unavailable");

  const fs::path other = home.Write("other.jsonl", header);
  auto swapped = ReadSessionHeader(path, kID, [&] { fs::rename(other, path); });
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Text(), "session header changed during read");
}

TEST(SessionStore, ReportsMissingOnlyFromAPopulatedStore) {
  testsupport::TempHome home;
  const fs::path agent = home.agent_home();
  EXPECT_TRUE(SessionTranscriptsMissing(agent, {"a"}).empty());  // No store.
  home.Write("sessions/0F8E1C2A-1111-4222-8333-444455556666.jsonl", "");
  EXPECT_TRUE(SessionTranscriptsMissing(agent, {"a"}).empty());  // Only upper-case names: not populated.
  home.Write(std::string("sessions/") + kID + ".jsonl",
             std::string(R"({"type":"session","id":")") + kID + R"(","cwd":" /work "})" "\n");
  EXPECT_EQ(SessionTranscriptsMissing(agent, {" gone ", kID, "0F8E1C2A-1111-4222-8333-444455556666", "con", "a/b"}),
            (std::set<std::string>{"gone"}));
  EXPECT_TRUE(SessionTranscriptMissing(agent, "gone"));
  EXPECT_FALSE(SessionTranscriptMissing(agent, "LPT1"));
  EXPECT_EQ(SessionCWD(agent, kID), "/work");
  EXPECT_EQ(SessionCWD(agent, "gone"), "");
}

}  // namespace
}  // namespace zolt::sessionmcp::transcript
