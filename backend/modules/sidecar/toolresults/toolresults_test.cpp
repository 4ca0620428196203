#include "backend/modules/sidecar/toolresults/toolresults.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/sha256/sha256.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::toolresults {
namespace {

namespace fs = std::filesystem;

class ToolResultsTest : public ::testing::Test {
 protected:
  std::string Under(std::string_view relative) const { return (home_.agent_home() / relative).string(); }

  testsupport::TempHome home_;
  bool folding_ = true;
  ToolResultsService service_{NewResultReader(home_.agent_home()), [this] { return folding_; }};
};

TEST_F(ToolResultsTest, PersistedResultsAreToolResultsTextFilesInsideSessions) {
  home_.Write("sessions/s1/tool-results/a.txt", "persisted output");
  home_.Write("sessions/s1/y/a.txt", "not a result");
  home_.Write("sessions/s1/tool-results/a.TXT", "upper case");
  home_.Write("elsewhere/tool-results/a.txt", "outside the sessions");
  const fs::path secret = home_.home() / ".ssh" / "id";
  fs::create_directories(secret.parent_path());
  { std::ofstream(secret) << "PRIVATE KEY"; }
  fs::create_symlink(secret, home_.agent_home() / "sessions/s1/tool-results/x.txt");
  fs::create_directories(home_.agent_home() / "sessions/s1/tool-results/dir.txt");
  const fs::path outside = home_.root() / "other" / "tool-results" / "a.txt";
  fs::create_directories(outside.parent_path());
  { std::ofstream(outside) << "outside the agent home"; }

  struct Case {
    std::string path;
    std::string want;  // The content, or the error text.
    bool ok;
  };
  const std::string s1 = Under("sessions/s1");
  const std::vector<Case> cases = {
      {s1 + "/tool-results/a.txt", "persisted output", true},
      {s1 + "/./tool-results//a.txt", "persisted output", true},
      {"", "empty tool-result path", false},
      {s1 + "/tool-results/a.TXT", "not a tool-results file: " + s1 + "/tool-results/a.TXT", false},
      {s1 + "\\tool-results\\a.txt", "not a tool-results file: " + s1 + "\\tool-results\\a.txt", false},
      {s1 + "/tool-results/../y/a.txt", "not a tool-results file: " + s1 + "/tool-results/../y/a.txt", false},
      {s1 + "/tool-results/x.txt", "not a tool-results file: " + s1 + "/tool-results/x.txt", false},
      {s1 + "/tool-results/dir.txt", "not a tool-results file: " + s1 + "/tool-results/dir.txt", false},
      {Under("elsewhere/tool-results/a.txt"), "not a tool-results file: " + Under("elsewhere/tool-results/a.txt"),
       false},
      {outside.string(), "not a tool-results file: " + outside.string(), false},
      {Under("sessions/../elsewhere/tool-results/a.txt"),
       "not a tool-results file: " + Under("sessions/../elsewhere/tool-results/a.txt"), false},
      {"sessions/s1/tool-results/a.txt", "not a tool-results file: sessions/s1/tool-results/a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = service_.ReadPersistedToolResult(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
  // A missing file keeps the file layer's error.
  Result<std::string> missing = service_.ReadPersistedToolResult(s1 + "/tool-results/none.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << missing.error().Text();
}

TEST_F(ToolResultsTest, PersistedResultsStopAtSixteenMiB) {
  home_.Write("sessions/s1/tool-results/big.txt", std::string(kPersistedLimit + 1, 'x'));
  home_.Write("sessions/s1/tool-results/full.txt", std::string(kPersistedLimit, 'x'));
  Result<std::string> big = service_.ReadPersistedToolResult(Under("sessions/s1/tool-results/big.txt"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "persisted tool result is too large or corrupt: exceeds 16777216 byte limit");
  Result<std::string> full = service_.ReadPersistedToolResult(Under("sessions/s1/tool-results/full.txt"));
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_EQ(full->size(), static_cast<std::size_t>(kPersistedLimit));
}

TEST(FoldedLogFilename, PlainWhenShortAndSafeElseHashed) {
  const std::string d(64, 'd');
  EXPECT_EQ(FoldedLogFilename("call_1", d), "test-log-call_1-" + d + ".txt");
  EXPECT_EQ(FoldedLogFilename("a/b", d), "call~" + sha256::Sha256Hex("test-log-a/b-" + d) + ".txt");
  EXPECT_EQ(FoldedLogFilename(std::string(106, 'c'), d), "test-log-" + std::string(106, 'c') + "-" + d + ".txt");
  const std::string long_id(107, 'c');
  EXPECT_EQ(FoldedLogFilename(long_id, d), "call~" + sha256::Sha256Hex("test-log-" + long_id + "-" + d) + ".txt");
}

TEST_F(ToolResultsTest, FoldedLogsAreFoundByNameAndProvenBySizeAndDigest) {
  const std::string log = "=== RUN TestX\n--- PASS: TestX\n";
  const std::string digest = sha256::Sha256Hex(log);
  home_.Write("sessions/s1/tool-results/" + FoldedLogFilename("call_1", digest), log);
  home_.Write("sessions/s1/tool-results/" + FoldedLogFilename("a/b", digest), log);
  const std::string wrong = std::string(log.size(), 'z');
  const std::string wrong_digest = sha256::Sha256Hex(std::string(log.size(), 'y'));
  home_.Write("sessions/s1/tool-results/" + FoldedLogFilename("call_2", wrong_digest), wrong);
  const std::string latin1 = "caf\xe9";
  home_.Write("sessions/s1/tool-results/" + FoldedLogFilename("call_3", sha256::Sha256Hex(latin1)), latin1);
  const std::string empty_digest = sha256::Sha256Hex("");
  home_.Write("sessions/s1/tool-results/" + FoldedLogFilename("call_4", empty_digest), "");
  const auto size = static_cast<std::int64_t>(log.size());

  struct Case {
    std::string name;
    FoldedToolLogReference ref;
    std::string want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain name", {1, "s1", "call_1", digest, size}, log, true},
      {"hashed name", {1, "s1", "a/b", digest, size}, log, true},
      {"empty log", {1, "s1", "call_4", empty_digest, 0}, "", true},
      {"version 2", {2, "s1", "call_1", digest, size}, "invalid folded-log reference", false},
      {"negative size", {1, "s1", "call_1", digest, -1}, "invalid folded-log reference", false},
      {"size over 2 MiB", {1, "s1", "call_1", digest, kFoldedLogLimit + 1}, "invalid folded-log reference", false},
      {"65 digits", {1, "s1", "call_1", digest + "0", size}, "invalid folded-log reference", false},
      {"upper-case digest", {1, "s1", "call_1", std::string(64, 'A'), size}, "invalid folded-log reference", false},
      {"session ..", {1, "..", "call_1", digest, size}, "invalid folded-log reference", false},
      {"session with a slash", {1, "s1/x", "call_1", digest, size}, "invalid folded-log reference", false},
      {"empty tool call", {1, "s1", "", digest, size}, "invalid folded-log reference", false},
      {"digest with g", {1, "s1", "call_1", std::string(63, 'a') + "g", size}, "invalid folded-log digest", false},
      {"right size, wrong digest", {1, "s1", "call_2", wrong_digest, size}, "folded-log archive identity mismatch",
       false},
      {"wrong size", {1, "s1", "call_1", digest, size - 1}, "folded-log archive identity mismatch", false},
      {"not UTF-8", {1, "s1", "call_3", sha256::Sha256Hex(latin1), 4}, "invalid folded-log reference", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = service_.ReadFoldedToolLog(c.ref);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
  Result<std::string> missing = service_.ReadFoldedToolLog({1, "s2", "call_1", digest, size});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << missing.error().Text();

  folding_ = false;
  Result<std::string> off = service_.ReadFoldedToolLog({1, "s1", "call_1", digest, size});
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Text(), "folded test logs are disabled");
  ToolResultsService no_switch(NewResultReader(home_.agent_home()), nullptr);
  EXPECT_EQ(no_switch.ReadFoldedToolLog({1, "s1", "call_1", digest, size}).error().Text(),
            "folded test logs are disabled");
}

TEST_F(ToolResultsTest, FoldedLogsCannotLeaveTheirSessionThroughLinks) {
  const std::string log = "secret outside";
  const std::string digest = sha256::Sha256Hex(log);
  const std::string name = FoldedLogFilename("call_1", digest);
  home_.Write("sessions/s2/tool-results/" + name, log);
  fs::create_directories(home_.agent_home() / "sessions/s1");
  fs::create_symlink(home_.agent_home() / "sessions/s2/tool-results",
                     home_.agent_home() / "sessions/s1/tool-results");
  Result<std::string> got = service_.ReadFoldedToolLog({1, "s1", "call_1", digest, 14});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("path escapes from parent"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace zolt::sidecar::toolresults
