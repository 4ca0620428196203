#include "backend/primitives/safego/safego.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/recorders_testing.h"

namespace zolt::safego {
namespace {

using testing::PanicRecorder;
using testing::PlainCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Counts `ended` down when the last copy of the task's function is destroyed,
// which Go does only after the task's recovery step: the task is over then.
struct EndSignal {
  explicit EndSignal(std::latch& ended) : ended(ended) {}
  ~EndSignal() { ended.count_down(); }
  std::latch& ended;
};

[[gnu::noinline]] void ThrowFromTask(const Error& value) { throw Panic(value); }

TEST(Go, PanickingTaskLogsItsNameAndHandsOverTheValueItself) {
  const Error disk_on_fire = errors::New("disk on fire");
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string line;
    const Error* value;  // The very error the handler must get, when known.
  } cases[] = {
      {"crash-backfill", [&] { ThrowFromTask(disk_on_fire); },
       R"([safego] background task "crash-backfill" recovered from panic: disk on fire)", &disk_on_fire},
      {"groupchat.reply", [] { throw std::runtime_error("reply index out of range"); },
       R"([safego] background task "groupchat.reply" recovered from panic: reply index out of range)", nullptr},
      {"we\"ird\\\n\t\x01\x7f\xff\xc3\xa9\xc2\xa0\xe2\x80\x8b", [&] { ThrowFromTask(disk_on_fire); },
       R"([safego] background task "we\"ird\\\n\t\x01\x7f\xffé\u00a0\u200b" recovered from panic: disk on fire)",
       &disk_on_fire},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PlainCapture log;
    PanicRecorder recorder;
    std::latch ended(1);
    Go(c.name, [fn = c.fn, end = std::make_shared<EndSignal>(ended)] { fn(); });
    ended.wait();

    EXPECT_THAT(log.Lines(), ElementsAre(c.line));
    const auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].stack.empty());
    if (c.value != nullptr) {
      EXPECT_TRUE(reports[0].value.SameAs(*c.value));
      // The stack is the one of the throw site, not of the catcher.
      EXPECT_NE(reports[0].stack.find("ThrowFromTask"), std::string::npos) << reports[0].stack;
    }
  }

  // The process and the starter go on after the panics.
  std::promise<int> answer;
  Go("after-panics", [&answer] { answer.set_value(42); });
  EXPECT_EQ(answer.get_future().get(), 42);
}

TEST(Go, TaskThatReturnsWritesNothingAndCallsNoHandler) {
  PlainCapture log;
  PanicRecorder recorder;
  std::latch ended(1);
  bool ran = false;
  Go("quiet-task", [&ran, end = std::make_shared<EndSignal>(ended)] { ran = true; });
  ended.wait();
  EXPECT_TRUE(ran);
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_THAT(recorder.Reports(), IsEmpty());
}

TEST(Go, NamesTheThreadWithTheFirst15Bytes) {
  const struct {
    const char* name;
    const char* thread_name;
  } cases[] = {
      {"sysopen.reveal", "sysopen.reveal"},
      {"httprange-segment-stall", "httprange-segme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> seen;
    Go(c.name, [&seen] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      seen.set_value(name);
    });
    EXPECT_EQ(seen.get_future().get(), c.thread_name);
  }
}

TEST(ReportPanic, WithoutHandlerWritesTheUnhandledLineWithTheStackAfterALineBreak) {
  const struct {
    const char* name;
    bool install_then_empty;
  } cases[] = {{"never installed", false}, {"installed, then emptied", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCapture log;
    bool handler_called = false;
    if (c.install_then_empty) {
      SetPanicHandler([&](const Error&, std::string_view) { handler_called = true; });
      SetPanicHandler(nullptr);
    }
    ReportPanic(errors::New("lost write"), "0# Save\n1# main\n");
    EXPECT_FALSE(handler_called);
    EXPECT_THAT(log.Lines(), ElementsAre("[safego] unhandled background panic: lost write\n0# Save\n1# main"));
  }
}

TEST(ReportPanic, TaskPanicWithoutHandlerWritesRecoveryThenUnhandledLine) {
  PlainCapture log;
  std::latch ended(1);
  Go("setup-download", [end = std::make_shared<EndSignal>(ended)] { ThrowFromTask(errors::New("short read")); });
  ended.wait();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"([safego] background task "setup-download" recovered from panic: short read)");
  EXPECT_THAT(lines[1], StartsWith("[safego] unhandled background panic: short read\n"));
  EXPECT_NE(lines[1].find("ThrowFromTask"), std::string::npos) << lines[1];
}

TEST(ReportPanic, ConcurrentPanicsEachReachTheHandlerOnce) {
  constexpr int kTasks = 4;
  PlainCapture log;
  PanicRecorder recorder;
  std::latch start(kTasks);
  std::latch ended(kTasks);
  std::vector<Error> values;
  std::set<std::string> expected_lines;
  for (int i = 0; i < kTasks; ++i) {
    values.push_back(errors::New("boom " + std::to_string(i)));
    const std::string name = "racer-" + std::to_string(i);
    expected_lines.insert("[safego] background task \"" + name + "\" recovered from panic: boom " +
                          std::to_string(i));
    Go(name, [&start, value = values.back(), end = std::make_shared<EndSignal>(ended)] {
      start.arrive_and_wait();  // All tasks panic at the same moment.
      ThrowFromTask(value);
    });
  }
  ended.wait();

  const auto reports = recorder.Reports();
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kTasks));
  for (const Error& value : values) {
    int seen = 0;
    for (const auto& report : reports) seen += report.value.SameAs(value) ? 1 : 0;
    EXPECT_EQ(seen, 1) << value.Text();
  }
  const auto lines = log.Lines();
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected_lines);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kTasks));
}

TEST(SetPanicHandler, ReplacingWhileTasksReportSendsEachReportToExactlyOneHandler) {
  // Tasks report directly: what is raced here is the slot, not the unwinding.
  constexpr int kTasks = 16;
  constexpr int kReportsPerTask = 40;
  PlainCapture log;
  struct Tally {
    std::mutex mu;
    std::vector<std::string> values;  // Guarded by mu.
  };
  auto first = std::make_shared<Tally>();
  auto second = std::make_shared<Tally>();
  const auto handler_for = [](std::shared_ptr<Tally> tally) -> PanicHandler {
    return [tally](const Error& value, std::string_view) {
      std::lock_guard lock(tally->mu);
      tally->values.push_back(value.Text());
    };
  };

  std::latch ended(kTasks);
  for (int task = 0; task < kTasks; ++task) {
    Go("reporter-" + std::to_string(task), [task, end = std::make_shared<EndSignal>(ended)] {
      for (int i = 0; i < kReportsPerTask; ++i) {
        ReportPanic(errors::New(std::to_string(task) + "/" + std::to_string(i)), "0# Reporter\n");
      }
    });
  }
  // Rotate the first handler, the second and the empty slot until every task is over.
  for (int turn = 0; !ended.try_wait(); ++turn) {
    switch (turn % 3) {
      case 0: SetPanicHandler(handler_for(first)); break;
      case 1: SetPanicHandler(handler_for(second)); break;
      default: SetPanicHandler(nullptr); break;
    }
  }
  SetPanicHandler(nullptr);

  std::multiset<std::string> delivered(first->values.begin(), first->values.end());
  delivered.insert(second->values.begin(), second->values.end());
  const std::string unhandled = "[safego] unhandled background panic: ";
  for (const std::string& line : log.Lines()) {
    ASSERT_TRUE(line.starts_with(unhandled)) << line;
    delivered.insert(line.substr(unhandled.size(), line.find('\n') - unhandled.size()));
  }
  std::multiset<std::string> expected;
  for (int task = 0; task < kTasks; ++task) {
    for (int i = 0; i < kReportsPerTask; ++i) expected.insert(std::to_string(task) + "/" + std::to_string(i));
  }
  EXPECT_EQ(delivered, expected);
}

TEST(TaskGroup, CloseWaitsForRunningTasksAlsoPanickingOnesThenRefusesNewOnes) {
  PanicRecorder panics;
  TaskGroup group;
  std::latch started(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished = 0;
  ASSERT_TRUE(group.Go("group-ok", [&] {
    started.count_down();
    released.wait();
    ++finished;
  }));
  ASSERT_TRUE(group.Go("group-panics", [&] {
    started.count_down();
    released.wait();
    ++finished;
    throw Panic(std::string("task broke"));
  }));
  started.wait();
  std::future<void> closing = std::async(std::launch::async, [&] { group.Close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  closing.get();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_TRUE(group.Closed());
  bool ran = false;
  EXPECT_FALSE(group.Go("group-late", [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zolt::safego
