#include "shell/uiloop/uiloop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/primitives/safego/safego.h"

namespace zolt::shell::uiloop {
namespace {

// Counts finished background tasks.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void Done() {
    const std::lock_guard lock(mu_);
    --count_;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

TEST(UILoop, CallsQueuedBeforeTheLoopRunsKeepPerThreadOrder) {
  auto loop = UILoop::Create();
  ASSERT_TRUE(loop) << loop.error().Text();
  constexpr int kThreads = 4;
  constexpr int kCalls = 250;
  std::vector<std::pair<int, int>> ran;  // Touched on the UI thread only.
  Latch producers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    safego::Go("uiloop-test", [&, t] {
      EXPECT_TRUE((*loop)->InvokeRequired());
      for (int i = 0; i < kCalls; ++i) (*loop)->Invoke([&ran, t, i] { ran.emplace_back(t, i); });
      producers.Done();
    });
  }
  ASSERT_TRUE(producers.Wait());
  EXPECT_TRUE(ran.empty());
  Latch quitter(1);
  safego::Go("uiloop-quit", [&] {
    (*loop)->Invoke([&] { (*loop)->Quit(); });
    quitter.Done();
  });
  ASSERT_TRUE(quitter.Wait());
  (*loop)->Run();
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kCalls));
  std::map<int, int> next;
  for (const auto& [t, i] : ran) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST(UILoop, OnTheUIThreadInvokeRunsInline) {
  auto loop = UILoop::Create();
  ASSERT_TRUE(loop);
  std::vector<std::string> order;
  (*loop)->Invoke([&] { order.push_back("before run"); });
  EXPECT_EQ(order, std::vector<std::string>{"before run"});  // already ran: this is the UI thread
  Latch queued(1);
  safego::Go("uiloop-test", [&] {
    (*loop)->Invoke([&] {
      order.push_back("queued start");
      (*loop)->Invoke([&] { order.push_back("nested"); });  // inline, no deadlock
      order.push_back("queued end");
      (*loop)->Quit();
    });
    queued.Done();
  });
  ASSERT_TRUE(queued.Wait());
  (*loop)->Run();
  EXPECT_EQ(order, (std::vector<std::string>{"before run", "queued start", "nested", "queued end"}));
}

TEST(UILoop, APanicInAQueuedFunctionLeavesTheLoopRunning) {
  safego::SetPanicHandler([](const Error&, std::string_view) {});
  auto loop = UILoop::Create();
  ASSERT_TRUE(loop);
  bool after = false;
  Latch queued(1);
  safego::Go("uiloop-test", [&] {
    (*loop)->Invoke([] { throw std::runtime_error("broken"); });
    (*loop)->Invoke([&] {
      after = true;
      (*loop)->Quit();
    });
    queued.Done();
  });
  ASSERT_TRUE(queued.Wait());
  (*loop)->Run();
  EXPECT_TRUE(after);
  safego::SetPanicHandler(nullptr);
}

}  // namespace
}  // namespace zolt::shell::uiloop
