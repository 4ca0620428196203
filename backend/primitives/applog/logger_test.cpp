#include "backend/primitives/applog/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/applog/sink.h"

namespace zolt::applog {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStamp = "2024/03/05 07:08:09 ";

using LoggerTest = CapturedLogTest;

// What the root logger writes for one record with the attribute k=<value>.
std::string LoggedValue(const Value& value) {
  CaptureSink sink;
  SetSink(&sink);
  Logger().Info("m", {{"k", value}});
  return sink.All();
}

TEST_F(LoggerTest, FormatsRecordsIntoTheLineLayout) {
  const struct {
    const char* name;
    std::function<void()> log;
    std::string want;  // After the time stamp.
  } cases[] = {
      {"domain, message, integer", [] { For("updater").Info("started", {{"port", 9700}}); },
       "[be][info] updater: started port=9700\n"},
      {"root logger has no domain", [] { Logger().Info("hello"); }, "[be][info] hello\n"},
      {"source names the first bracket", [] { Source("pavix").Warn("slow frame"); }, "[pavix][warn] slow frame\n"},
      {"severity 2 tags info", [] { For("d").Log(2, "m"); }, "[be][info] d: m\n"},
      {"severity -1 tags debug", [] { For("d").Log(-1, "m"); }, "[be][debug] d: m\n"},
      {"severity 12 tags error", [] { For("d").Log(12, "m"); }, "[be][error] d: m\n"},
      {"each level's call", [] { For("d").Debug("m"); }, "[be][debug] d: m\n"},
      {"error call", [] { For("d").Error("m"); }, "[be][error] d: m\n"},
      {"record source replaces be and is not printed",
       [] { For("d").Info("m", {{"source", "pavix"}, {"k", "v"}}); }, "[pavix][info] d: m k=v\n"},
      {"record domain replaces the logger's", [] { For("updater").Info("m", {{"domain", "sidecar"}}); },
       "[be][info] sidecar: m\n"},
      {"the last domain wins", [] { For("a").With({{"domain", "b"}}).Info("m"); }, "[be][info] b: m\n"},
      {"an empty domain prints no colon", [] { For("d").Info("m", {{"domain", ""}}); }, "[be][info] m\n"},
      {"logger attributes come before record attributes",
       [] { For("d").With({{"a", 1}}).Info("m", {{"b", 2}}); }, "[be][info] d: m a=1 b=2\n"},
      {"message with a line feed is unchanged", [] { For("d").Info("first\nsecond \"q\""); },
       "[be][info] d: first\nsecond \"q\"\n"},
      {"value with a blank is quoted", [] { For("d").Info("m", {{"k", "two words"}}); },
       "[be][info] d: m k=\"two words\"\n"},
      {"value with a double quote", [] { For("d").Info("m", {{"k", "say\"hi"}}); },
       "[be][info] d: m k=\"say\\\"hi\"\n"},
      {"value with a line feed", [] { For("d").Info("m", {{"k", "a\nb"}}); }, "[be][info] d: m k=\"a\\nb\"\n"},
      {"value with a carriage return", [] { For("d").Info("m", {{"k", "a\rb"}}); },
       "[be][info] d: m k=\"a\\rb\"\n"},
      {"value with a tab", [] { For("d").Info("m", {{"k", "a\tb"}}); }, "[be][info] d: m k=\"a\\tb\"\n"},
      {"other controls alone do not force quoting", [] { For("d").Info("m", {{"k", "a\x01\\b"}}); },
       "[be][info] d: m k=a\x01\\b\n"},
      {"backslash path without blanks is unquoted",
       [] { For("d").Info("m", {{"path", R"(C:\Users\me\desktop.log)"}}); },
       "[be][info] d: m path=C:\\Users\\me\\desktop.log\n"},
      {"backslashes are escaped once quoted", [] { For("d").Info("m", {{"path", R"(C:\Program Files\x)"}}); },
       "[be][info] d: m path=\"C:\\\\Program Files\\\\x\"\n"},
      {"equals sign alone is not quoted", [] { For("d").Info("m", {{"q", "a=b"}}); }, "[be][info] d: m q=a=b\n"},
      {"empty value prints nothing after =", [] { For("d").Info("m", {{"k", ""}, {"n", 1}}); },
       "[be][info] d: m k= n=1\n"},
      {"key is printed unchanged", [] { For("d").Info("m", {{"a key", "v"}}); }, "[be][info] d: m a key=v\n"},
      {"error value prints its text", [] { For("d").Warn("m", {{"err", errors::New("disk full")}}); },
       "[be][warn] d: m err=\"disk full\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    SetSink(&sink);
    c.log();
    ASSERT_EQ(sink.Writes().size(), 1u);  // One write per line.
    EXPECT_EQ(sink.Writes()[0], std::string(kStamp) + c.want);
  }
}

TEST_F(LoggerTest, EscapesQuotedValuesSoTheyReadBack) {
  const struct {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"bell, backspace, form feed, vertical tab", "x \a\b\f\v", R"("x \a\b\f\v")"},
      {"other controls and DEL as hex", std::string("x \x01\x1b") + "\x7f", R"("x \x01\x1b\x7f")"},
      {"NUL", std::string("x \0y", 4), R"("x \x00y")"},
      {"invalid UTF-8 bytes as hex", "x \xff\xc3", R"("x \xff\xc3")"},
      {"overlong and surrogate forms are invalid", "x \xc0\xaf\xed\xa0\x80", R"("x \xc0\xaf\xed\xa0\x80")"},
      {"printable non-ASCII stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"non-breaking space is not printable", "a\xc2\xa0" "b c", R"("a\u00a0b c")"},
      {"private use in the BMP", "x \xee\x80\x80", R"("x \ue000")"},
      {"private use beyond the BMP", "x \xf3\xb0\x80\x80", R"("x \U000f0000")"},
      {"unassigned", "x \xcd\xb8", R"("x \u0378")"},
      {"format characters", "x \xe2\x80\x8b", R"("x \u200b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoggedValue(c.value), std::string(kStamp) + "[be][info] m k=" + c.want + "\n");
  }
}

TEST_F(LoggerTest, PrintsEachValueKind) {
  const struct {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"negative integer", -42, "-42"},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"smallest signed", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"float 0.1", 0.1, "0.1"},
      {"float 1.5", 1.5f, "1.5"},
      {"float integral", 100000.0, "100000"},
      {"float million", 1e6, "1e+06"},
      {"float large", 1.2345e21, "1.2345e+21"},
      {"float small", 0.0001, "0.0001"},
      {"float smaller", 0.00001234, "1.234e-05"},
      {"float zero", 0.0, "0"},
      {"float negative zero", -0.0, "-0"},
      {"float negative", -2.5, "-2.5"},
      {"float 1/3", 1.0 / 3.0, "0.3333333333333333"},
      {"float exponent 100", 1e100, "1e+100"},
      {"infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"not a number", std::nan(""), "NaN"},
      {"zero duration", 0s, "0s"},
      {"seconds with fraction", 1500ms, "1.5s"},
      {"milliseconds", 250ms, "250ms"},
      {"fractional milliseconds", 1200us, "1.2ms"},
      {"microseconds", 1500ns, "1.5\xc2\xb5s"},
      {"nanoseconds", 45ns, "45ns"},
      {"hours minutes seconds", 90min, "1h30m0s"},
      {"negative", -2s, "-2s"},
      {"hours beyond a day", 49h + 1s, "49h0m1s"},
      {"most negative", std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {"saturates beyond range", std::chrono::hours(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {"time point", FixedTimeForTest() + 123ms, "2024-03-05T07:08:09.623Z"},
      {"error", errors::New("no_blank"), "no_blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoggedValue(c.value), std::string(kStamp) + "[be][info] m k=" + c.want + "\n");
  }
}

TEST_F(LoggerTest, WithLeavesTheOriginalLoggerUnchanged) {
  const Logger base = For("d");
  const Logger extended = base.With({{"run", 7}});
  base.Info("a");
  extended.Info("b");
  EXPECT_EQ(sink_.All(), std::string(kStamp) + "[be][info] d: a\n" + std::string(kStamp) +
                             "[be][info] d: b run=7\n");
}

TEST_F(LoggerTest, ThresholdDropsRecordsBelowIt) {
  const Logger log = For("d");
  SetBackendThreshold(Level::kWarn);
  log.Debug("debug");
  log.Info("info");
  log.Log(3, "just below warn");
  EXPECT_TRUE(sink_.Writes().empty());
  log.Warn("warn");
  log.Error("error");
  EXPECT_EQ(sink_.All(), std::string(kStamp) + "[be][warn] d: warn\n" + std::string(kStamp) +
                             "[be][error] d: error\n");

  SetBackendThreshold(Level::kError);
  log.Warn("dropped");
  SetBackendThreshold(Level::kDebug);
  log.Debug("kept");
  EXPECT_EQ(sink_.Writes().size(), 3u);
  EXPECT_EQ(sink_.Writes().back(), std::string(kStamp) + "[be][debug] d: kept\n");
}

TEST_F(LoggerTest, NullSinkDropsLinesAndALaterSinkReceivesThem) {
  SetSink(nullptr);
  For("d").Error("lost");
  EXPECT_TRUE(sink_.Writes().empty());
  SetSink(&sink_);
  For("d").Error("kept");
  EXPECT_EQ(sink_.All(), std::string(kStamp) + "[be][error] d: kept\n");
}

TEST_F(LoggerTest, SinkWriterForwardsToTheCurrentSink) {
  CaptureSink other;
  SinkWriter().Write("one\n");
  SetSink(&other);
  SinkWriter().Write("two\n");
  EXPECT_EQ(sink_.All(), "one\n");
  EXPECT_EQ(other.All(), "two\n");
}

}  // namespace
}  // namespace zolt::applog
