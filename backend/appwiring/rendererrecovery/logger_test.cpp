#include "backend/appwiring/rendererrecovery/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/appwiring/rendererrecovery/recovery_testing.h"
#include "backend/primitives/applog/capture_testing.h"

namespace zolt::rendererrecovery {
namespace {

using namespace std::chrono_literals;
using shell::recoveryhooks::NativeRendererHost;

// The app's own output: keeps every text with its level.
class KeepingOutput final : public shell::shelllog::Output {
 public:
  void Trace(std::string_view m) override { texts.push_back("trace " + std::string(m)); }
  void Debug(std::string_view m) override { texts.push_back("debug " + std::string(m)); }
  void Info(std::string_view m) override { texts.push_back("info " + std::string(m)); }
  void Warning(std::string_view m) override { texts.push_back("warning " + std::string(m)); }
  void Error(std::string_view m) override { texts.push_back("error " + std::string(m)); }
  void Print(std::string_view m) override { texts.push_back("print " + std::string(m)); }
  void Fatal(std::string_view m) override { texts.push_back("fatal " + std::string(m)); }
  std::vector<std::string> texts;
};

NativeRendererHost::Details DetailsOf(int reason, std::int32_t exit_code, int* asked = nullptr) {
  return [=] {
    if (asked != nullptr) ++*asked;
    return std::pair<int, std::int32_t>{reason, exit_code};
  };
}

class LoggerTest : public applog::CapturedLogTest {
 protected:
  LoggerTest() {
    output_ = std::make_shared<KeepingOutput>();
    surface_ = std::make_shared<RecordingSurfaceForTest::Shared>();
    logger_ = Logger::New({.logger = output_,
                           .stopping = [this] { return stopping_; },
                           .quit = [this] { ++quits_; },
                           .open_logs = [] { return Ok(); },
                           .surface = std::make_unique<RecordingSurfaceForTest>(surface_),
                           .clock = clock_.clock()});
  }

  // Attaches a navigate function that commits at once, as the shell's does
  // on its UI thread, and records each generation it navigated to.
  std::uint64_t Attach() {
    const std::uint64_t incarnation = logger_->NativeRendererAttach(
        [this](std::uint64_t generation, NativeRendererHost::Authorized authorized, NativeRendererHost::Done done) {
          if (!authorized()) return done(Fail("native recovery authorization expired"));
          done(logger_->NativeRendererCommit(incarnation_, generation, [this, generation]() -> Result<void> {
            navigated_.push_back(generation);
            return Ok();
          }));
        });
    incarnation_ = incarnation;
    return incarnation;
  }

  std::vector<SurfaceActions> Shown() {
    std::lock_guard lock(surface_->mu);
    return surface_->shown;
  }

  ManualClockForTest clock_;
  bool stopping_ = false;
  int quits_ = 0;
  std::shared_ptr<KeepingOutput> output_;
  std::shared_ptr<RecordingSurfaceForTest::Shared> surface_;
  std::shared_ptr<Logger> logger_;
  std::uint64_t incarnation_ = 0;
  std::vector<std::uint64_t> navigated_;
};

TEST_F(LoggerTest, PassesEveryTextToTheAppsOutput) {
  shell::shelllog::Output& out = *logger_;
  out.Trace("t");
  out.Debug("d");
  out.Info("i");
  out.Warning("w");
  out.Error("e");
  out.Print("p");
  out.Fatal("f");
  EXPECT_EQ(output_->texts,
            (std::vector<std::string>{"trace t", "debug d", "info i", "warning w", "error e", "print p", "fatal f"}));
}

TEST_F(LoggerTest, ACrashedRendererIsReloadedAndItsReadyPageRecovers) {
  ASSERT_EQ(Attach(), 1u);
  EXPECT_TRUE(logger_->NativeRendererFailed(1, 1, DetailsOf(2, 137)));
  const std::uint64_t generation = (std::uint64_t{1} << 32) | 1;
  EXPECT_EQ(navigated_, std::vector<std::uint64_t>{generation});
  logger_->NativeRendererReady(generation + 1);  // Not this reload's.
  EXPECT_EQ(sink_.All().find("application document recovered"), std::string::npos);
  logger_->NativeRendererReady(generation);
  EXPECT_TRUE(Shown().empty());
  const std::string log = sink_.All();
  EXPECT_NE(log.find("[be][error] renderer_recovery: native process failed kind=1 reason=2 exit_code=137"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[be][info] renderer_recovery: application document recovered"), std::string::npos) << log;
  EXPECT_EQ(log.find("native recovery unavailable"), std::string::npos) << log;
}

TEST_F(LoggerTest, WhichFailuresRecoveryTakes) {
  struct Case {
    const char* name;
    int kind;
    bool taken;
    bool shown;
    bool can_retry;
  };
  const Case cases[] = {
      {"browser exited", 0, true, true, false},
      {"page renderer", 1, true, false, false},
      {"unresponsive", 2, false, false, false},
      {"frame renderer", 3, true, false, false},
      {"gpu process", 6, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = sink_.Writes().size();
    auto since = [&] {
      const std::vector<std::string> writes = sink_.Writes();
      std::string out;
      for (std::size_t i = earlier; i < writes.size(); ++i) out += writes[i];
      return out;
    };
    surface_->shown.clear();
    const std::uint64_t incarnation = Attach();
    int asked = 0;
    EXPECT_EQ(logger_->NativeRendererFailed(incarnation, c.kind, DetailsOf(-1, 0, &asked)), c.taken);
    EXPECT_EQ(asked, 1);
    EXPECT_NE(since().find(fmt::format("native process failed kind={} reason=-1 exit_code=0", c.kind)),
              std::string::npos);
    ASSERT_EQ(Shown().size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(Shown()[0].can_retry, c.can_retry);
      EXPECT_NE(since().find("[be][error] renderer_recovery: native recovery unavailable kind=0"), std::string::npos);
    }
  }
}

TEST_F(LoggerTest, ForeignReportsAreRefusedWithoutReadingTheirDetails) {
  int asked = 0;
  EXPECT_FALSE(logger_->NativeRendererFailed(0, 1, DetailsOf(3, 1, &asked))) << "before any attach";
  ASSERT_EQ(Attach(), 1u);
  EXPECT_FALSE(logger_->NativeRendererFailed(0, 1, DetailsOf(3, 1, &asked)));
  ASSERT_EQ(Attach(), 2u);
  EXPECT_FALSE(logger_->NativeRendererFailed(1, 1, DetailsOf(3, 1, &asked))) << "an earlier incarnation";
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(navigated_.empty());
}

TEST_F(LoggerTest, ThreeCrashesInAMinuteReloadTwiceThenShowTheWindowWhoseReloadStartsAgain) {
  const std::uint64_t incarnation = Attach();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(logger_->NativeRendererFailed(incarnation, 1, DetailsOf(3, 11)));
    if (i < 2) logger_->NativeRendererReady(navigated_.back());
    clock_.Advance(10s);
  }
  ASSERT_EQ(navigated_.size(), 2u);
  ASSERT_EQ(Shown().size(), 1u);
  SurfaceActions actions = Shown()[0];
  EXPECT_TRUE(actions.can_retry);
  EXPECT_TRUE(actions.authorized());
  actions.quit();
  EXPECT_EQ(quits_, 1);
  actions.retry();
  ASSERT_EQ(navigated_.size(), 3u);
  EXPECT_EQ(navigated_[2] >> 32, incarnation);
  EXPECT_FALSE(actions.authorized()) << "the reload moved the generation on: the window closes";
  logger_->NativeRendererReady(navigated_[2]);
  EXPECT_FALSE(surface_->up);
  EXPECT_NE(sink_.All().find("application document recovered"), std::string::npos);
}

TEST_F(LoggerTest, AReloadThatNeverReportsReadyShowsTheWindowAfterTheTimeout) {
  const std::uint64_t incarnation = Attach();
  EXPECT_TRUE(logger_->NativeRendererFailed(incarnation, 3, DetailsOf(-1, 0)));
  clock_.Advance(14s);
  EXPECT_TRUE(Shown().empty());
  clock_.Advance(1s);
  ASSERT_EQ(Shown().size(), 1u);
  EXPECT_TRUE(Shown()[0].can_retry);
}

TEST_F(LoggerTest, StopRetiresEverything) {
  const std::uint64_t incarnation = Attach();
  EXPECT_TRUE(logger_->NativeRendererFailed(incarnation, 0, DetailsOf(-1, 0)));
  ASSERT_EQ(Shown().size(), 1u);
  const SurfaceActions actions = Shown()[0];
  EXPECT_TRUE(actions.authorized());
  logger_->NativeRendererStop();
  EXPECT_FALSE(actions.authorized());
  EXPECT_FALSE(surface_->up);
  EXPECT_EQ(logger_->NativeRendererAttach(nullptr), 0u);
  const Result<void> commit = logger_->NativeRendererCommit(incarnation, incarnation << 32, [] { return Ok(); });
  EXPECT_EQ(commit.error().Text(), "native recovery host retired");
  EXPECT_FALSE(logger_->NativeRendererFailed(incarnation, 1, DetailsOf(-1, 0)));
}

TEST_F(LoggerTest, QuittingSilencesRecoveryAndANewAttachRetiresTheWindow) {
  std::uint64_t incarnation = Attach();
  EXPECT_TRUE(logger_->NativeRendererFailed(incarnation, 0, DetailsOf(-1, 0)));
  ASSERT_EQ(Shown().size(), 1u);
  const SurfaceActions first = Shown()[0];
  incarnation = Attach();
  EXPECT_FALSE(first.authorized());
  EXPECT_FALSE(surface_->up);

  stopping_ = true;
  EXPECT_TRUE(logger_->NativeRendererFailed(incarnation, 1, DetailsOf(-1, 0)));
  EXPECT_TRUE(navigated_.empty());
  EXPECT_EQ(Shown().size(), 1u);
  EXPECT_EQ(sink_.All().find("native recovery unavailable kind=1"), std::string::npos);
}

}  // namespace
}  // namespace zolt::rendererrecovery
