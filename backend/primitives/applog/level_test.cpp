#include "backend/primitives/applog/level.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/scoped_env.h"

namespace zolt::applog {
namespace {

TEST(Level, NamesAndSeverities) {
  const struct {
    Level level;
    std::string_view name;
    int severity;
  } cases[] = {
      {Level::kDebug, "debug", -4},
      {Level::kInfo, "info", 0},
      {Level::kWarn, "warn", 4},
      {Level::kError, "error", 8},
      {static_cast<Level>(7), "info", 0},
      {static_cast<Level>(-1), "info", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    EXPECT_EQ(String(c.level), c.name);
    EXPECT_EQ(ToSlogLevel(c.level), c.severity);
  }
}

TEST(Level, ParseLevelTrimsAndIgnoresCase) {
  const struct {
    std::string_view text;
    Level level;
    bool known;
  } cases[] = {
      {"", Level::kInfo, false},
      {"debug", Level::kDebug, true},
      {"INFO", Level::kInfo, true},
      {" WARNING ", Level::kWarn, true},
      {"warn", Level::kWarn, true},
      {"\tError\n", Level::kError, true},
      {"verbose", Level::kInfo, false},
      {"warnings", Level::kInfo, false},
      {"de bug", Level::kInfo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const LevelParse parsed = ParseLevel(c.text);
    EXPECT_EQ(parsed.level, c.level);
    EXPECT_EQ(parsed.known, c.known);
  }
}

using LevelFromEnvTest = CapturedLogTest;

TEST_F(LevelFromEnvTest, ReadsZoltLogLevelAndReportsAnInvalidValue) {
  const struct {
    const char* name;
    std::optional<std::string> env;  // nullopt: unset.
    Level want;
    std::string plain;  // The plain line written, if any.
  } cases[] = {
      {"unset", std::nullopt, Level::kInfo, ""},
      {"blank", "  ", Level::kInfo, ""},
      {"WARNING with blanks", " WARNING ", Level::kWarn, ""},
      {"debug", "debug", Level::kDebug, ""},
      {"verbose", "verbose", Level::kInfo,
       "2024/03/05 07:08:09 applog: invalid ZOLT_LOG_LEVEL=\"verbose\"; using \"info\"\n"},
      {"invalid value is trimmed and escaped", " bad\"lvl\x01 ", Level::kInfo,
       "2024/03/05 07:08:09 applog: invalid ZOLT_LOG_LEVEL=\"bad\\\"lvl\\x01\"; using \"info\"\n"},
  };
  SetPlainOutput(SinkWriter());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    SetSink(&sink);
    const testsupport::ScopedEnv env("ZOLT_LOG_LEVEL", c.env);
    EXPECT_EQ(LevelFromEnv(), c.want);
    EXPECT_EQ(sink.All(), c.plain);
  }
}

// The threshold is read from the environment when the process first logs, so
// each case runs in a fresh child process.
TEST(BackendThresholdDeathTest, StartsFromZoltLogLevelAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::optional<std::string> env;  // nullopt: unset.
    std::string want;  // What the child's first info and warn records print.
  } cases[] = {
      {"unset gives info", std::nullopt, "[be][info] d: info\n[be][warn] d: warn\n"},
      {"WARNING with blanks gives warn", " WARNING ", "[be][warn] d: warn\n"},
      {"error drops warn", "error", ""},
      {"verbose reports and gives info", "verbose",
       "applog: invalid ZOLT_LOG_LEVEL=\"verbose\"; using \"info\"\n[be][info] d: info\n[be][warn] d: warn\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ScopedEnv env("ZOLT_LOG_LEVEL", c.env);
    EXPECT_EXIT(
        {
          CaptureSink sink;
          SetSink(&sink);
          SetPlainOutput(SinkWriter());
          For("d").Info("info");
          For("d").Warn("warn");
          // Drop the time stamps so the comparison needs no fixed clock.
          std::string got;
          for (const std::string& line : sink.Writes()) got += line.substr(20);
          std::_Exit(got == c.want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace zolt::applog
