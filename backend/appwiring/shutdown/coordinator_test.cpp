#include "backend/appwiring/shutdown/coordinator.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/capture_testing.h"

namespace zolt::shutdown {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How an owner behaves when asked to stop.
enum class Kind {
  kQuick,         // returns at once
  kHonoursCancel, // returns once its context ends, with the context's error
  kSlowCritical,  // takes kHold whatever happens, then reports whether it was cancelled
  kNeverReturns,  // ignores its context; returns only when the test lets it
  kPanics,        // throws a panic
  kThrows,        // throws some other exception
  kFails,         // returns an error of its own
  kAbsent,        // has no run
};

// Stands for an owner that needs seconds to stop; scaled down.
constexpr std::chrono::milliseconds kHold = 400ms;

struct OwnerSpec {
  std::string name;
  Kind kind;
  bool critical = false;
};

// Releases owners that never return on their own once the test is over, so
// their tasks end before the process does.
class Release {
 public:
  Release() : released_(promise_.get_future().share()) {}
  ~Release() { Open(); }
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  std::shared_future<void> Future() const { return released_; }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::shared_future<void> released_;
};

Owner MakeOwner(const OwnerSpec& spec, const Release& release) {
  Owner owner;
  owner.name = spec.name;
  owner.critical = spec.critical;
  switch (spec.kind) {
    case Kind::kQuick:
      owner.run = [](const ctx::Context&) -> std::optional<Error> { return std::nullopt; };
      break;
    case Kind::kHonoursCancel:
      owner.run = [](const ctx::Context& c) -> std::optional<Error> {
        c.Wait();
        return c.Err();
      };
      break;
    case Kind::kSlowCritical:
      owner.run = [](const ctx::Context& c) -> std::optional<Error> {
        // Waiting on the context would end early if it were cancelled, which
        // the outcome then shows.
        if (c.WaitFor(kHold)) return c.Err();
        return std::nullopt;
      };
      break;
    case Kind::kNeverReturns:
      owner.run = [released = release.Future()](const ctx::Context&) -> std::optional<Error> {
        released.wait();
        return std::nullopt;
      };
      break;
    case Kind::kPanics:
      owner.run = [](const ctx::Context&) -> std::optional<Error> { throw Panic(std::string("pipe burst")); };
      break;
    case Kind::kThrows:
      owner.run = [](const ctx::Context&) -> std::optional<Error> { throw std::runtime_error("disk gone"); };
      break;
    case Kind::kFails:
      owner.run = [](const ctx::Context&) -> std::optional<Error> { return errors::New("flush refused"); };
      break;
    case Kind::kAbsent:
      break;
  }
  return owner;
}

struct Want {
  std::string outcome;
  bool cancel_requested = false;
  bool timed_out = false;
  std::string err;  // text; empty: no error
};

struct RunCase {
  std::string name;
  Options options;
  std::vector<OwnerSpec> owners;
  std::vector<Want> want;
};

class CoordinatorTest : public applog::CapturedLogTest {};

TEST_F(CoordinatorTest, RunClassifiesEveryOwner) {
  const std::vector<RunCase> cases = {
      {"all quick, no timer waited",
       {.grace = 10min, .budget = 20min},
       {{"a", Kind::kQuick}, {"b", Kind::kQuick}, {"c", Kind::kQuick, true}},
       {{"completed", false, false, ""}, {"completed", false, false, ""}, {"completed", false, false, ""}}},
      {"cancel honoured past the grace period",
       {.grace = 300ms, .budget = 10min},
       {{"watcher", Kind::kHonoursCancel}, {"quick", Kind::kQuick}},
       {{"cancelled", true, false, "context canceled"}, {"completed", false, false, ""}}},
      {"critical owner is not cancelled at the grace point",
       {.grace = 20ms, .budget = 10min},
       {{"gateway", Kind::kSlowCritical, true}, {"watcher", Kind::kHonoursCancel}},
       {{"completed", false, false, ""}, {"cancelled", true, false, "context canceled"}}},
      {"never-returning owner is abandoned at the budget",
       {.grace = 300ms, .budget = 800ms},
       {{"stuck", Kind::kNeverReturns}, {"stuck_critical", Kind::kNeverReturns, true}, {"quick", Kind::kQuick}},
       {{"timed_out", true, true, ""}, {"timed_out", true, true, ""}, {"completed", false, false, ""}}},
      {"panic and error",
       {.grace = 10min, .budget = 20min},
       {{"boom", Kind::kPanics}, {"throw", Kind::kThrows}, {"flush", Kind::kFails}},
       {{"error", false, false, "owner panic: pipe burst"},
        {"error", false, false, "owner panic: disk gone"},
        {"error", false, false, "flush refused"}}},
      {"owner without a run is skipped",
       {.grace = 10min, .budget = 20min},
       {{"tray", Kind::kAbsent}, {"quick", Kind::kQuick}},
       {{"skipped", false, false, ""}, {"completed", false, false, ""}}},
      {"no owners", {.grace = 10min, .budget = 20min}, {}, {}},
  };
  for (const RunCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Release release;
    std::vector<Owner> owners;
    for (const OwnerSpec& spec : tc.owners) owners.push_back(MakeOwner(spec, release));
    const Coordinator coordinator(tc.options);
    const Clock::time_point start = Clock::now();
    const std::vector<OwnerResult> results = coordinator.Run(ctx::Context::Background(), owners);
    const Clock::duration took = Clock::now() - start;
    // Every case ends well before the longest timer it does not need.
    EXPECT_LT(took, 5min);
    ASSERT_EQ(results.size(), tc.want.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(tc.owners[i].name);
      const OwnerResult& got = results[i];
      EXPECT_EQ(got.name, tc.owners[i].name);
      EXPECT_EQ(got.critical, tc.owners[i].critical);
      EXPECT_EQ(got.outcome, tc.want[i].outcome);
      EXPECT_EQ(got.cancel_requested, tc.want[i].cancel_requested);
      EXPECT_EQ(got.timed_out, tc.want[i].timed_out);
      EXPECT_EQ(got.done, tc.want[i].outcome != "timed_out" && tc.want[i].outcome != "skipped");
      EXPECT_EQ(got.err ? got.err->Text() : "", tc.want[i].err);
      if (tc.owners[i].kind == Kind::kSlowCritical) {
        EXPECT_GE(got.elapsed, kHold);
      }
    }
  }
}

TEST_F(CoordinatorTest, AbandonedOwnerSeesItsContextEnd) {
  auto seen = std::make_shared<std::promise<bool>>();
  std::future<bool> cancelled = seen->get_future();
  Release release;
  const Owner owner{.name = "late",
                    .run = [seen, released = release.Future()](const ctx::Context& c) -> std::optional<Error> {
                      released.wait();
                      seen->set_value(c.Done());
                      return std::nullopt;
                    }};
  const std::vector<OwnerResult> results =
      Coordinator({.grace = 10ms, .budget = 50ms}).Run(ctx::Context::Background(), {owner});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].outcome, "timed_out");
  // The run keeps going after Run returned; only the test ends it here.
  EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout);
  release.Open();
  EXPECT_TRUE(cancelled.get());
}

TEST(CoordinatorOptions, DurationsAreNormalised) {
  struct Case {
    Options in;
    std::chrono::nanoseconds grace;
    std::chrono::nanoseconds budget;
  };
  const std::vector<Case> cases = {
      {{.grace = 0ns, .budget = 0ns}, 800ms, 2s},
      {{.grace = -5ms, .budget = -1s}, 800ms, 2s},
      {{.grace = 0ns, .budget = 20s}, 800ms, 20s},
      {{.grace = 800ms, .budget = 500ms}, 800ms, 800ms},
      {{.grace = 30ms, .budget = 10ms}, 30ms, 30ms},
      {{}, 800ms, 20s},
  };
  for (const Case& tc : cases) {
    const Coordinator coordinator(tc.in);
    EXPECT_EQ(coordinator.Grace(), tc.grace);
    EXPECT_EQ(coordinator.Budget(), tc.budget);
  }
}

TEST(CoordinatorClassify, Outcomes) {
  const Error wrapped_cancel = errors::Wrap(ctx::ErrCanceled, "stop gateway");
  const Error wrapped_deadline = errors::Wrap(ctx::ErrDeadlineExceeded, "drain");
  struct Case {
    std::optional<Error> err;
    bool cancel_requested;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "completed"},
      {std::nullopt, true, "cancelled"},
      {errors::New("x"), true, "cancelled"},
      {wrapped_cancel, false, "cancelled"},
      {wrapped_deadline, false, "cancelled"},
      {errors::New("context canceled"), false, "error"},
      {errors::New("x"), false, "error"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Classify(tc.err, tc.cancel_requested), tc.want);
}

TEST_F(CoordinatorTest, ReportNamesPendingOwners) {
  const Release release;
  const std::vector<Owner> owners = {MakeOwner({"sidecar_process_group", Kind::kQuick}, release),
                                     MakeOwner({"stuck_one", Kind::kNeverReturns}, release),
                                     MakeOwner({"stuck_two", Kind::kNeverReturns}, release),
                                     MakeOwner({"boom", Kind::kPanics}, release)};
  const std::vector<OwnerResult> results =
      Coordinator({.grace = 500ms, .budget = 1s}).Run(ctx::Context::Background(), owners);
  const Summary summary = Report(applog::For("app"), results);
  EXPECT_EQ(summary.pending, (std::vector<std::string>{"stuck_one", "stuck_two"}));
  EXPECT_TRUE(summary.sidecar_stopped);
  const std::string log = sink_.All();
  EXPECT_NE(log.find("[be][warn] app: shutdown budget exceeded pending=\"[stuck_one stuck_two]\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("app: shutdown owner complete owner=stuck_one result=timed_out elapsed_ms=0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("app: shutdown owner incomplete owner=boom err=\"owner panic: pipe burst\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("app: shutdown owner complete owner=sidecar_process_group result=completed"), std::string::npos)
      << log;
}

TEST_F(CoordinatorTest, ReportSidecarNotStopped) {
  OwnerResult with_err;
  with_err.name = "sidecar_process_group";
  with_err.done = true;
  with_err.err = errors::New("kill failed");
  with_err.outcome = "error";
  EXPECT_FALSE(Report(applog::For("app"), {with_err}).sidecar_stopped);
  OwnerResult timed_out;
  timed_out.name = "sidecar_process_group";
  timed_out.timed_out = true;
  timed_out.outcome = "timed_out";
  EXPECT_FALSE(Report(applog::For("app"), {timed_out}).sidecar_stopped);
  EXPECT_FALSE(Report(applog::For("app"), {}).sidecar_stopped);
  EXPECT_NE(sink_.All().find("shutdown budget exceeded pending=[sidecar_process_group]"), std::string::npos);
}

}  // namespace
}  // namespace zolt::shutdown
