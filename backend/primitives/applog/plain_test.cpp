#include "backend/primitives/applog/plain.h"

#include <gtest/gtest.h>

#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/applog/sink.h"

namespace zolt::applog {
namespace {

using PlainTest = CapturedLogTest;

TEST_F(PlainTest, LinesReachTheSinkOncePointedAtTheSinkWriter) {
  CaptureSink before;
  SetPlainOutput(before);
  Plain("[safego] early");
  EXPECT_TRUE(sink_.Writes().empty());
  EXPECT_EQ(before.All(), "2024/03/05 07:08:09 [safego] early\n");

  SetPlainOutput(SinkWriter());
  Plain("[bindingsafe] later");
  EXPECT_EQ(sink_.Writes(), std::vector<std::string>{"2024/03/05 07:08:09 [bindingsafe] later\n"});
  EXPECT_EQ(before.Writes().size(), 1u);

  // Structured and plain lines share the sink, each one write.
  For("d").Info("structured");
  EXPECT_EQ(sink_.Writes().size(), 2u);
}

TEST_F(PlainTest, AddsALineFeedOnlyWhenMissing) {
  const struct {
    const char* name;
    std::string_view text;
    std::string want;
  } cases[] = {
      {"without line feed", "applog: x", "2024/03/05 07:08:09 applog: x\n"},
      {"with line feed", "applog: x\n", "2024/03/05 07:08:09 applog: x\n"},
      {"empty", "", "2024/03/05 07:08:09 \n"},
      {"inner line feed kept", "a\nb", "2024/03/05 07:08:09 a\nb\n"},
  };
  SetPlainOutput(SinkWriter());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    SetSink(&sink);
    Plain(c.text);
    EXPECT_EQ(sink.Writes(), std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace zolt::applog
