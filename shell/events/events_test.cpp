#include "shell/events/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/pagesink/page_sink_testing.h"

namespace zolt::shell::events {
namespace {

using nlohmann::json;
using pagesink::RecordingPage;
constexpr auto kWait = std::chrono::minutes(1);

class EventsTest : public ::testing::Test {
 protected:
  shelllog::DefaultOutput output_;
  shelllog::Logger log_{output_};
  Events hub_{log_};
};

TEST_F(EventsTest, ABlockingListenerDelaysNoOther) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<json> fast;
  std::promise<void> slow_done;
  hub_.On("tick", [released, &slow_done](const json&) {
    released.wait();
    slow_done.set_value();
  });
  hub_.On("tick", [&fast](const json& args) { fast.set_value(args); });
  hub_.Emit("tick", json::array({1, "two"}));
  std::future<json> got = fast.get_future();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);  // while the first listener still blocks
  EXPECT_EQ(got.get(), json::array({1, "two"}));
  release.set_value();
  EXPECT_EQ(slow_done.get_future().wait_for(kWait), std::future_status::ready);
}

// Counts calls and reports each one through a promise chain.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  Callback Listener() {
    return [this](const json&) {
      const std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  int WaitAtLeast(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kWait, [&] { return count >= n; });
    return count;
  }
};

TEST_F(EventsTest, ListenerCountsAndRemoval) {
  // Each case registers a listener, acts, emits `emits` events and then a
  // marker event, so every call of the listener has been started by then.
  const struct {
    const char* name;
    int count;  // For OnMultiple.
    int emits;
    int want;
    bool unsubscribe_first;
    bool off_first;
  } cases[] = {
      {"unlimited", -1, 3, 3, false, false},
      {"once", 1, 3, 1, false, false},
      {"zero acts as once", 0, 3, 1, false, false},
      {"twice", 2, 3, 2, false, false},
      {"negative acts as unlimited", -5, 3, 3, false, false},
      {"unsubscribed", -1, 3, 0, true, false},
      {"off", -1, 3, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events hub(log_);
    Calls calls;
    Calls marker;
    Unsubscribe off = hub.OnMultiple("e", calls.Listener(), c.count);
    // A second listener of the same name shows that unsubscribing is per listener.
    Calls other;
    hub.On("e", other.Listener());
    if (c.unsubscribe_first) off();
    if (c.off_first) hub.Off("e");
    for (int i = 0; i < c.emits; ++i) hub.Emit("e", json::array());
    hub.On("marker", marker.Listener());
    hub.Emit("marker", json::array());
    marker.WaitAtLeast(1);
    EXPECT_EQ(calls.WaitAtLeast(c.want), c.want);
    EXPECT_EQ(other.WaitAtLeast(c.off_first ? 0 : c.emits), c.off_first ? 0 : c.emits);
    off();  // After Off or after being spent: does nothing.
  }
}

TEST_F(EventsTest, AListenerMayRemoveItsOwnEventWithoutDeadlock) {
  std::promise<void> done;
  hub_.On("self", [this, &done](const json&) {
    hub_.Off("self");
    done.set_value();
  });
  hub_.Emit("self", json::array());
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  Calls calls;
  hub_.On("self", calls.Listener());  // A fresh entry works as before.
  hub_.Emit("self", json::array());
  EXPECT_EQ(calls.WaitAtLeast(1), 1);
}

TEST_F(EventsTest, PagesGetEveryEmitInOrderAndNotTheirOwnEvents) {
  RecordingPage main;
  RecordingPage other;
  hub_.AddFrontend(main);
  hub_.AddFrontend(other);
  for (int i = 0; i < 1000; ++i) hub_.Emit("n", json::array({i}));
  hub_.Notify(&main, "from-main", json::array());
  const std::vector<std::string> scripts = main.Scripts();
  ASSERT_EQ(scripts.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(scripts[i], R"(window.pavix.EventsNotify('{\"name\":\"n\",\"data\":[)" + std::to_string(i) + "]}');");
  }
  const std::vector<std::string> other_scripts = other.Scripts();
  ASSERT_EQ(other_scripts.size(), 1001u);
  EXPECT_NE(other_scripts.back().find("from-main"), std::string::npos);
}

TEST(EventsNotifyScript, EscapesForASingleQuotedScriptString) {
  Result<std::string> script = EventsNotifyScript("a'b", json::array({"x=<y>&\\\n"}));
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            R"(window.pavix.EventsNotify('{\"name\":\"a\'b\",\"data\":[\"x\u003d\\u003cy\\u003e\\u0026\\\\\\n\"]}');)");
  EXPECT_FALSE(EventsNotifyScript("nan", json::array({std::nan("")})));
}

}  // namespace
}  // namespace zolt::shell::events
