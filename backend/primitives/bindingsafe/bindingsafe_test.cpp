#include "backend/primitives/bindingsafe/bindingsafe.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/safego/recorders_testing.h"

namespace zolt::bindingsafe {
namespace {

using safego::testing::PanicRecorder;
using safego::testing::PlainCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Contain, ContainsAPanicAndReportsItsValue) {
  const Error boom = errors::New("tray menu gone");
  const struct {
    const char* name;
    std::function<void()> fn;
    bool panicked;
    std::string line;
    const Error* value;  // The very error the handler must get, when known.
  } cases[] = {
      {"returns", [] {}, false, "", nullptr},
      {"panics", [&] { throw Panic(boom); }, true, "[bindingsafe] tray.click recovered from panic: tray menu gone",
       &boom},
      {"throws", [] { throw std::logic_error("no window"); }, true,
       "[bindingsafe] tray.click recovered from panic: no window", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCapture log;
    PanicRecorder recorder;
    EXPECT_EQ(Contain("tray.click", c.fn), c.panicked);
    const auto reports = recorder.Reports();
    if (!c.panicked) {
      EXPECT_THAT(log.Lines(), IsEmpty());
      EXPECT_THAT(reports, IsEmpty());
      continue;
    }
    EXPECT_THAT(log.Lines(), ElementsAre(c.line));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].stack.empty());
    if (c.value != nullptr) {
      EXPECT_TRUE(reports[0].value.SameAs(*c.value));
    }
  }
}

TEST(ContainDispatcherFatal, PanicsOnlyWhileTheDispatcherProcessesAMessage) {
  PanicRecorder recorder;
  // Outside the dispatcher the fatal path goes on to end the process.
  EXPECT_NO_THROW(ContainDispatcherFatal("json: unsupported value"));
  EXPECT_THAT(recorder.Reports(), IsEmpty());

  {
    DispatcherMessageScope outer;
    {
      DispatcherMessageScope inner;
    }
    // Still inside the outer message after the nested scope closed.
    try {
      ContainDispatcherFatal("json: unsupported value");
      ADD_FAILURE() << "no panic inside the dispatcher";
    } catch (const Panic& panic) {
      EXPECT_EQ(panic.value().Text(),
                "pavix dispatcher fatal contained (a binding result could not be delivered): json: unsupported value");
      const auto* fatal = errors::As<DispatcherFatalError>(panic.value());
      ASSERT_NE(fatal, nullptr);
      EXPECT_EQ(fatal->message, "json: unsupported value");
      const auto reports = recorder.Reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(reports[0].value.SameAs(panic.value()));
      EXPECT_FALSE(reports[0].stack.empty());
    }
  }

  EXPECT_NO_THROW(ContainDispatcherFatal("json: unsupported value"));
  EXPECT_EQ(recorder.Reports().size(), 1u);
}

// A lock that counts what is done to it.
struct CountingLock {
  void lock() { ++locks; }
  void unlock() { ++unlocks; }
  int locks = 0;
  int unlocks = 0;
};

TEST(Held, MisuseFailsLoudlyAndTheLockIsNeverLeakedOrDoubled) {
  enum Op { kLock, kUnlock, kRelease };
  constexpr const char* kAlreadyHeld = "bindingsafe: Lock of a Held lock that is already held (self-deadlock)";
  constexpr const char* kNotHeld = "bindingsafe: Unlock of a Held lock that is not held";
  const struct {
    const char* name;
    std::vector<Op> ops;
    const char* panic;  // Text of the panic the last op raises, or null.
    int locks;          // Counted after the holding is gone.
    int unlocks;
  } cases[] = {
      {"held to the end of its scope", {}, nullptr, 1, 1},
      {"lock twice", {kLock}, kAlreadyHeld, 1, 1},
      {"unlock after release", {kRelease, kUnlock}, kNotHeld, 1, 1},
      {"unlock twice", {kUnlock, kUnlock}, kNotHeld, 1, 1},
      {"release after unlock does nothing", {kUnlock, kRelease}, nullptr, 1, 1},
      {"release twice", {kRelease, kRelease}, nullptr, 1, 1},
      {"unlock early, lock again", {kUnlock, kLock}, nullptr, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingLock lock;
    std::string panic_text;
    try {
      Held held = Hold(lock);
      EXPECT_EQ(lock.locks, 1);
      for (Op op : c.ops) {
        switch (op) {
          case kLock: held.Lock(); break;
          case kUnlock: held.Unlock(); break;
          case kRelease: held.Release(); break;
        }
      }
    } catch (const Panic& panic) {
      panic_text = panic.value().Text();
    }
    EXPECT_EQ(panic_text, c.panic == nullptr ? "" : c.panic);
    EXPECT_EQ(lock.locks, c.locks);
    EXPECT_EQ(lock.unlocks, c.unlocks);
  }
}

}  // namespace
}  // namespace zolt::bindingsafe
