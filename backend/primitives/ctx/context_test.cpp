#include "backend/primitives/ctx/context.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <latch>

#include <gtest/gtest.h>

namespace zolt::ctx {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN);
}

TEST(Context, CancelEndsDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  const Context grandchild = WithValue(child, &parent, 1);
  const int fd = grandchild.DoneFd();
  EXPECT_FALSE(Readable(fd, 0ms));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Readable(fd, 0ms));
  EXPECT_TRUE(errors::Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  const Error cause = errors::New("shutting down");
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel(cause);
  auto [child, unused] = WithCancel(parent);
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(errors::Is(*child.Err(), ErrCanceled));
  EXPECT_TRUE(child.Cause()->SameAs(cause));
  EXPECT_TRUE(Readable(child.DoneFd(), 0ms));
}

TEST(Context, CauseFirstEndWins) {
  const Error first = errors::New("first");
  auto [c, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(c.Cause().has_value());
  cancel(first);
  cancel(errors::New("second"));
  EXPECT_TRUE(c.Cause()->SameAs(first));
  EXPECT_TRUE(c.Err()->SameAs(ErrCanceled));
}

TEST(Context, DeadlineEndsWithoutAnyoneWaiting) {
  const Error cause = errors::New("probe budget spent");
  auto [c, cancel] = WithTimeout(Context::Background(), 20ms, cause);
  auto [child, cancel_child] = WithTimeout(c, 1h);
  EXPECT_EQ(child.GetDeadline(), c.GetDeadline()) << "a child never outlives its parent's deadline";
  // Poll the descriptor only: nothing else drives the deadline.
  EXPECT_TRUE(Readable(child.DoneFd(), 10s));
  EXPECT_TRUE(c.Err()->SameAs(ErrDeadlineExceeded));
  EXPECT_EQ(c.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(c.Cause()->SameAs(cause));
  EXPECT_TRUE(child.Err()->SameAs(ErrDeadlineExceeded));
}

TEST(Context, PassedDeadlineIsDoneAtOnce) {
  auto [c, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Err()->SameAs(ErrDeadlineExceeded));
}

TEST(Context, WaitForReportsWhetherDone) {
  auto [c, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(c.WaitFor(5ms));
  std::atomic<bool> woke{false};
  auto stop = AfterFunc(c, [&] { woke = true; });
  cancel();
  EXPECT_TRUE(c.WaitFor(0ms));
  EXPECT_FALSE(stop()) << "already ran or running";
}

TEST(Context, AfterFuncRunsOnceOnEndUnlessStopped) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::latch ran(1);
  std::atomic<int> stopped_runs{0};
  auto stop_a = AfterFunc(c, [&] { ran.count_down(); });
  auto stop_b = AfterFunc(c, [&] { stopped_runs++; });
  EXPECT_TRUE(stop_b());
  cancel();
  ran.wait();
  EXPECT_EQ(stopped_runs.load(), 0);
  std::latch late(1);
  AfterFunc(c, [&] { late.count_down(); });
  late.wait();
}

TEST(Context, AfterDelayRunsOnceUnlessStoppedAlsoWhenItsStopIsDropped) {
  std::latch kept(1);
  std::latch dropped(1);
  std::atomic<int> stopped_runs{0};
  auto stop_kept = AfterDelay(5ms, [&] { kept.count_down(); });
  (void)AfterDelay(5ms, [&] { dropped.count_down(); });
  // Long enough that the stop surely comes first, even on a loaded machine.
  auto stop = AfterDelay(200ms, [&] { stopped_runs++; });
  stop();
  stop();  // A second stop does nothing.
  kept.wait();
  dropped.wait();
  // A run still due would have come by now: a longer timer, started later,
  // has run.
  std::latch after(1);
  (void)AfterDelay(300ms, [&] { after.count_down(); });
  after.wait();
  EXPECT_EQ(stopped_runs.load(), 0);
  stop_kept();  // After the run: nothing.
}

TEST(Context, ValuesAreFoundThroughAncestors) {
  static const int kKeyA = 0;
  static const int kKeyB = 0;
  const Context a = WithValue(Context::Background(), &kKeyA, std::string("alpha"));
  auto [mid, cancel] = WithCancel(a);
  const Context b = WithValue(mid, &kKeyB, 42);
  ASSERT_NE(b.Value(&kKeyA), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*b.Value(&kKeyA)), "alpha");
  EXPECT_EQ(std::any_cast<int>(*b.Value(&kKeyB)), 42);
  EXPECT_EQ(a.Value(&kKeyB), nullptr);
}

}  // namespace
}  // namespace zolt::ctx
