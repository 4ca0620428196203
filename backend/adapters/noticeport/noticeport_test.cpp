#include "backend/adapters/noticeport/noticeport.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::noticeport {
namespace {

TEST(Notify, ReachesTheInstalledSinkOnTheCallersThread) {
  EXPECT_FALSE(Notify("dropped", "no sink yet"));

  std::vector<std::pair<std::string, std::string>> seen;
  std::thread::id sink_thread;
  SetSink([&](std::string_view title, std::string_view body) {
    seen.emplace_back(title, body);
    sink_thread = std::this_thread::get_id();
  });
  EXPECT_TRUE(Notify("Quotation ready", "Order 42"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "Quotation ready");
  EXPECT_EQ(seen[0].second, "Order 42");
  EXPECT_EQ(sink_thread, std::this_thread::get_id());

  int second = 0;
  SetSink([&](std::string_view, std::string_view) { ++second; });
  EXPECT_TRUE(Notify("t", "b"));
  EXPECT_EQ(second, 1);
  EXPECT_EQ(seen.size(), 1u);

  SetSink(nullptr);
  EXPECT_FALSE(Notify("t", "b"));
  EXPECT_EQ(second, 1);
}

TEST(Notify, ASinkMayReplaceItselfWhileRunning) {
  int calls = 0;
  SetSink([&](std::string_view, std::string_view) {
    ++calls;
    SetSink(nullptr);  // The running sink stays alive until it returns.
  });
  EXPECT_TRUE(Notify("a", "b"));
  EXPECT_FALSE(Notify("a", "b"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zolt::noticeport
