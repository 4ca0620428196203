#include "shell/recoveryhooks/recoveryhooks.h"

#include <gtest/gtest.h>

#include <string>

namespace zolt::shell::recoveryhooks {
namespace {

netproxy::URL Start(std::string_view text) {
  auto url = netproxy::ParseURL(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : netproxy::URL{};
}

TEST(MarkedStartURL, SetsTheGenerationAndKeepsOtherPairs) {
  struct Case {
    const char* start;
    std::uint64_t generation;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100/app/index.html", 7, "http://127.0.0.1:4100/app/index.html?zoltRecoveryGeneration=7"},
      {"http://127.0.0.1:4100/?a=1&b=x%20y", 9, "http://127.0.0.1:4100/?a=1&b=x%20y&zoltRecoveryGeneration=9"},
      {"http://127.0.0.1:4100/?zoltRecoveryGeneration=3&a=1&zoltRecoveryGeneration=4",
       (std::uint64_t{2} << 32) | 1, "http://127.0.0.1:4100/?a=1&zoltRecoveryGeneration=8589934593"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarkedStartURL(Start(c.start), c.generation), c.want) << c.start;
}

TEST(ReadyGeneration, TakesOnlyTheCommittedGenerationFromTheMarkedStartPage) {
  const netproxy::URL start = Start("http://127.0.0.1:4100/app/index.html?a=1");
  const std::string marked = MarkedStartURL(start, 7);
  struct Case {
    const char* name;
    std::string message;
    std::uint64_t committed;
    std::string sender;
    std::string source;
    bool taken;
  };
  const Case cases[] = {
      {"confirmed", "zolt:renderer-ready:7", 7, marked, marked, true},
      {"leading zeros", "zolt:renderer-ready:007", 7, marked, marked, false},
      {"sign", "zolt:renderer-ready:+7", 7, marked, marked, false},
      {"trailing blank", "zolt:renderer-ready:7 ", 7, marked, marked, false},
      {"empty number", "zolt:renderer-ready:", 7, marked, marked, false},
      {"too large", "zolt:renderer-ready:18446744073709551616", 7, marked, marked, false},
      {"generation zero", "zolt:renderer-ready:0", 0, MarkedStartURL(start, 0), MarkedStartURL(start, 0), false},
      {"not the committed one", "zolt:renderer-ready:6", 7, MarkedStartURL(start, 6), MarkedStartURL(start, 6), false},
      {"another path", "zolt:renderer-ready:7", 7, "http://127.0.0.1:4100/app/other.html?zoltRecoveryGeneration=7",
       marked, false},
      {"another host", "zolt:renderer-ready:7", 7, marked, "http://127.0.0.1:4101/app/index.html?zoltRecoveryGeneration=7",
       false},
      {"another query value", "zolt:renderer-ready:7", 7, marked, MarkedStartURL(start, 8), false},
      {"no query value", "zolt:renderer-ready:7", 7, "http://127.0.0.1:4100/app/index.html?a=1", marked, false},
      {"first value wins", "zolt:renderer-ready:7", 7,
       "http://127.0.0.1:4100/app/index.html?zoltRecoveryGeneration=8&zoltRecoveryGeneration=7", marked, false},
      {"escaped value", "zolt:renderer-ready:7", 7, "http://127.0.0.1:4100/app/index.html?zoltRecoveryGeneration=%37",
       marked, true},
      {"unparsable sender", "zolt:renderer-ready:7", 7, "http://[::1", marked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> got = ReadyGeneration(c.message, c.committed, start, c.sender, c.source);
    EXPECT_EQ(got.has_value(), c.taken);
    if (got) {
      EXPECT_EQ(*got, c.committed);
    }
  }
}

}  // namespace
}  // namespace zolt::shell::recoveryhooks
