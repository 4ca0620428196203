#include "backend/primitives/bindingsafe/boundary.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/recorders_testing.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::bindingsafe {
namespace {

using nlohmann::json;
using safego::testing::PanicRecorder;
using safego::testing::PlainCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Point {
  std::string name;
  double x = 0;
  double y = 0;
  std::vector<double> samples;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point, name, x, y, samples)

void to_json(json& j, const std::shared_ptr<Point>& point) {
  if (point) {
    j = *point;
  } else {
    j = nullptr;
  }
}

struct Listing {
  std::vector<std::string> names;
  std::map<std::string, int> counts;
  int total = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Listing, names, counts, total)

// Encodes itself as a text, also when zero.
struct Stamp {
  long seconds = 0;
};
void to_json(json& j, const Stamp& stamp) { j = "T+" + std::to_string(stamp.seconds); }

// Has no default value.
struct Handle {
  explicit Handle(int fd) : fd(fd) {}
  int fd;
};
void to_json(json& j, const Handle& handle) { j = handle.fd; }

// Its encoder refuses a value that carries a function.
const Error ErrNoJsonForm = errors::New("no JSON form for a function");
struct WithHook {
  std::vector<int> ids;
  std::function<void()> hook;
};
void to_json(json& j, const WithHook& value) {
  if (value.hook) throw Panic(ErrNoJsonForm);
  j = json{{"ids", value.ids}};
}

struct Gauge {
  double level = kNaN;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Gauge, level)

// A label is reported once per process: every run of a case that counts
// reports takes a label of its own, so the suite can also run repeatedly.
std::string FreshLabel(std::string_view label) {
  static std::atomic<int> runs = 0;
  return std::string(label) + std::to_string(++runs);
}

TEST(Boundary, NonFiniteNumbersAreSentAsZeroAndReportedOncePerMethod) {
  const struct {
    std::string label;
    std::function<BoundAnswer(std::string_view)> call;
    json sent;
    std::size_t count;
  } cases[] = {
      {"PointAPI.List",
       [](std::string_view label) {
         return Boundary(label, [] { return std::vector<Point>{{"a", kNaN, 1, {}}, {"b", 2, 3, {0.5}}}; });
       },
       json::parse(R"([{"name":"a","x":0,"y":1,"samples":[]},{"name":"b","x":2,"y":3,"samples":[0.5]}])"), 1},
      {"StoreAPI.Tree",
       [](std::string_view label) {
         return Boundary(label, []() -> Result<std::map<std::string, json>> {
           json mid = json::object();
           mid["inner"] = kInf;
           mid["text"] = "x";
           json outer = json::object();
           outer["mid"] = mid;
           return std::map<std::string, json>{{"outer", outer}, {"ok", json(1.5)}};
         });
       },
       json::parse(R"({"outer":{"mid":{"inner":0,"text":"x"}},"ok":1.5})"), 1},
      {"PointAPI.Trace",
       [](std::string_view label) {
         return Boundary(label, [] { return Point{"t", 1, -kInf, {-kInf, kNaN, 0.25}}; });
       },
       json::parse(R"({"name":"t","x":1,"y":0,"samples":[0,0,0.25]})"), 3},
      {"MeterAPI.Levels",
       [](std::string_view label) {
         return Boundary(label, [] { return std::vector<float>{std::numeric_limits<float>::infinity(), 2}; });
       },
       json::parse(R"([0,2])"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string label = FreshLabel(c.label);
    PlainCapture log;
    PanicRecorder recorder;
    for (int call = 0; call < 2; ++call) {
      const BoundAnswer answer = c.call(label);
      EXPECT_EQ(answer.result, c.sent) << answer.result.dump();
      EXPECT_FALSE(answer.error.has_value());
    }
    const std::string line =
        "[bindingsafe] " + label + " returned " + std::to_string(c.count) + " non-finite float(s); sent as 0";
    EXPECT_THAT(log.Lines(), ElementsAre(line, line));
    const auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto* reported = errors::As<NonFiniteResultError>(reports[0].value);
    ASSERT_NE(reported, nullptr);
    EXPECT_EQ(reported->method, label);
    EXPECT_EQ(reported->count, c.count);
    EXPECT_FALSE(reports[0].stack.empty());
  }
}

TEST(Boundary, RacingCallsReportANonFiniteResultOnce) {
  constexpr int kCalls = 16;
  PlainCapture log;
  PanicRecorder recorder;
  std::latch start(kCalls);
  std::latch done(kCalls);
  const std::string label = FreshLabel("RaceAPI.Value");
  for (int i = 0; i < kCalls; ++i) {
    safego::Go("boundary-racer", [&] {
      start.arrive_and_wait();
      const BoundAnswer answer = Boundary(label, [] { return kNaN; });
      EXPECT_EQ(answer.result, json(0));
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(log.Lines().size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(recorder.Reports().size(), 1u);
}

const Error kBoom = errors::New("index 3 out of range");
[[noreturn]] void ThrowBoom() { throw Panic(kBoom); }

TEST(Boundary, PanicGivesEmptyResultsAndPanicErrorEveryTime) {
  const struct {
    std::string label;
    std::function<BoundAnswer(std::string_view)> call;
    json sent;
    bool error_result;
  } cases[] = {
      {"ListAPI.Names",
       [](auto label) { return Boundary(label, []() -> Result<std::vector<std::string>> { ThrowBoom(); }); },
       json::array(), true},
      {"MapAPI.Counts",
       [](auto label) { return Boundary(label, []() -> Result<std::map<std::string, double>> { ThrowBoom(); }); },
       json::object(), true},
      {"ListingAPI.Get", [](auto label) { return Boundary(label, []() -> Result<Listing> { ThrowBoom(); }); },
       json::parse(R"({"names":[],"counts":{},"total":0})"), true},
      {"PointAPI.Find",
       [](auto label) { return Boundary(label, []() -> Result<std::shared_ptr<Point>> { ThrowBoom(); }); }, nullptr,
       true},
      {"ClockAPI.Stamp", [](auto label) { return Boundary(label, []() -> Result<Stamp> { ThrowBoom(); }); }, "T+0",
       true},
      {"FileAPI.Open", [](auto label) { return Boundary(label, []() -> Result<Handle> { ThrowBoom(); }); }, nullptr,
       true},
      {"FileAPI.Close", [](auto label) { return Boundary(label, []() -> Result<void> { ThrowBoom(); }); }, nullptr,
       true},
      {"ListAPI.Ids", [](auto label) { return Boundary(label, []() -> std::vector<int> { ThrowBoom(); }); },
       json::array(), false},
      {"ListingAPI.Peek", [](auto label) { return Boundary(label, []() -> Listing { ThrowBoom(); }); },
       json::parse(R"({"names":[],"counts":{},"total":0})"), false},
      {"WindowAPI.Raise", [](auto label) { return Boundary(label, []() -> void { ThrowBoom(); }); }, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlainCapture log;
    PanicRecorder recorder;
    for (int call = 0; call < 2; ++call) {
      const BoundAnswer answer = c.call(c.label);
      EXPECT_EQ(answer.result, c.sent) << answer.result.dump();
      ASSERT_EQ(answer.error.has_value(), c.error_result);
      if (!c.error_result) continue;
      EXPECT_EQ(answer.error->Text(),
                c.label + " failed internally (panic: index 3 out of range); the error has been reported");
      const auto* panic = errors::As<PanicError>(*answer.error);
      ASSERT_NE(panic, nullptr);
      EXPECT_EQ(panic->method, c.label);
      EXPECT_TRUE(panic->value.SameAs(kBoom));
    }
    const std::string line = "[bindingsafe] binding " + c.label + " recovered from panic: index 3 out of range";
    EXPECT_THAT(log.Lines(), ElementsAre(line, line));
    const auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) EXPECT_TRUE(report.value.SameAs(kBoom));
  }
}

TEST(Boundary, ExceptionOtherThanAPanicIsContainedLikeOne) {
  PlainCapture log;
  PanicRecorder recorder;
  const BoundAnswer answer =
      Boundary("MapAPI.At", []() -> Result<int> { throw std::out_of_range("map::at"); });
  EXPECT_EQ(answer.result, json(0));
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->Text(), "MapAPI.At failed internally (panic: map::at); the error has been reported");
  EXPECT_THAT(log.Lines(), ElementsAre("[bindingsafe] binding MapAPI.At recovered from panic: map::at"));
  EXPECT_EQ(recorder.Reports().size(), 1u);
}

TEST(Boundary, UnencodableResultFailsTheCallWithEmptyResults) {
  const struct {
    std::string label;
    std::function<BoundAnswer(std::string_view)> call;
    bool error_result;
  } cases[] = {
      {"HookAPI.Current",
       [](auto label) {
         return Boundary(label, []() -> Result<WithHook> { return WithHook{{1, 2}, [] {}}; });
       },
       true},
      {"HookAPI.Peek", [](auto label) { return Boundary(label, [] { return WithHook{{1, 2}, [] {}}; }); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string label = FreshLabel(c.label);
    PlainCapture log;
    PanicRecorder recorder;
    const std::string text = label +
                             " produced a result that cannot be sent to the interface (no JSON form for a "
                             "function); the error has been reported";
    for (int call = 0; call < 2; ++call) {
      const BoundAnswer answer = c.call(label);
      EXPECT_EQ(answer.result, json::parse(R"({"ids":[]})")) << answer.result.dump();
      ASSERT_EQ(answer.error.has_value(), c.error_result);
      if (!c.error_result) continue;
      EXPECT_EQ(answer.error->Text(), text);
      EXPECT_TRUE(errors::Is(*answer.error, ErrNoJsonForm));
      ASSERT_NE(errors::As<UnencodableResultError>(*answer.error), nullptr);
      EXPECT_EQ(errors::As<UnencodableResultError>(*answer.error)->method, label);
    }
    EXPECT_THAT(log.Lines(), ElementsAre("[bindingsafe] " + text, "[bindingsafe] " + text));
    const auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value.Text(), text);
    EXPECT_TRUE(errors::Is(reports[0].value, ErrNoJsonForm));
  }

  // The same type without the function encodes and is sent as it is.
  PlainCapture log;
  const BoundAnswer fine = Boundary("HookAPI.Plain", [] { return WithHook{{7}, nullptr}; });
  EXPECT_EQ(fine.result, json::parse(R"({"ids":[7]})"));
  EXPECT_FALSE(fine.error.has_value());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Boundary, TextThatIsNotUtf8IsNotAFailure) {
  PlainCapture log;
  PanicRecorder recorder;
  const std::map<std::string, std::string> names{{"caf\xe9", "\xff\xfe"}, {"plain", "ok"}};
  const BoundAnswer answer =
      Boundary("NameAPI.All", [&]() -> Result<std::map<std::string, std::string>> { return names; });
  EXPECT_FALSE(answer.error.has_value());
  EXPECT_EQ(answer.result, json(names));
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_THAT(recorder.Reports(), IsEmpty());
}

TEST(Boundary, MethodThatReturnedAnErrorIsLeftUntouched) {
  const Error refused = errors::New("workspace is locked");
  PlainCapture log;
  PanicRecorder recorder;

  const BoundAnswer list =
      Boundary("SeriesAPI.Values", [&]() -> Result<std::vector<double>> { return Fail(refused); });
  ASSERT_TRUE(list.error.has_value());
  EXPECT_TRUE(list.error->SameAs(refused));
  EXPECT_EQ(list.result, json::array());

  // Not examined: the not-a-number of the empty value stays.
  const BoundAnswer gauge = Boundary("GaugeAPI.Read", [&]() -> Result<Gauge> { return Fail(refused); });
  ASSERT_TRUE(gauge.error.has_value());
  EXPECT_TRUE(gauge.error->SameAs(refused));
  EXPECT_TRUE(std::isnan(gauge.result.at("level").get<double>()));

  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_THAT(recorder.Reports(), IsEmpty());
}

TEST(Boundary, SuccessfulResultsAreSentAsTheyAre) {
  const struct {
    const char* label;
    std::function<BoundAnswer(std::string_view)> call;
    json sent;
  } cases[] = {
      {"WindowAPI.Show", [](auto label) { return Boundary(label, [] {}); }, nullptr},
      {"FileAPI.Sync", [](auto label) { return Boundary(label, []() -> Result<void> { return Ok(); }); }, nullptr},
      {"PointAPI.Origin",
       [](auto label) { return Boundary(label, []() -> Result<Point> { return Point{"o", 0.5, -2, {1e308}}; }); },
       json::parse(R"({"name":"o","x":0.5,"y":-2,"samples":[1e308]})")},
      {"ConfigAPI.Raw",
       [](auto label) { return Boundary(label, [] { return json::parse(R"({"a":[1,"b",null,true]})"); }); },
       json::parse(R"({"a":[1,"b",null,true]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlainCapture log;
    PanicRecorder recorder;
    const BoundAnswer answer = c.call(c.label);
    EXPECT_EQ(answer.result, c.sent) << answer.result.dump();
    EXPECT_FALSE(answer.error.has_value());
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_THAT(recorder.Reports(), IsEmpty());
  }
}

}  // namespace
}  // namespace zolt::bindingsafe
