#include "backend/primitives/httprange/httprange.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/netproxy/testing/chain_for_test.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::httprange {
namespace {

using namespace std::chrono_literals;
using testsupport::BodyStream;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;
using testsupport::Reply;

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// How the ranged route answers a segment that starts at a given byte.
struct RangeScript {
  std::atomic<std::int64_t> stall_start{-1};   // The segment starting here stalls...
  std::atomic<std::int64_t> stall_after{0};    // ...after this many bytes.
};

// A route that serves `data` with single byte ranges, as a mirror would.
testsupport::Route RangedRoute(std::string path, std::shared_ptr<const std::string> data,
                               std::shared_ptr<RangeScript> script) {
  return {.path = std::move(path), .stream = [data, script](const HttpRequest& r, BodyStream& out) {
            const std::string range = r.Header("Range");
            std::int64_t start = 0;
            std::int64_t end = static_cast<std::int64_t>(data->size()) - 1;
            if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &start, &end) != 2) {
              out.Begin(200, {{"Content-Length", std::to_string(data->size())}});
              out.Write(*data);
              return;
            }
            end = std::min<std::int64_t>(end, static_cast<std::int64_t>(data->size()) - 1);
            out.Begin(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", start, end, data->size())},
                            {"Content-Length", std::to_string(end - start + 1)}});
            std::int64_t limit = end - start + 1;
            if (start == script->stall_start.load()) limit = script->stall_after.load();
            for (std::int64_t pos = 0; pos < limit;) {
              const std::int64_t n = std::min<std::int64_t>(64 * 1024, limit - pos);
              if (!out.Write(std::string_view(*data).substr(static_cast<size_t>(start + pos), static_cast<size_t>(n)))) {
                return;
              }
              pos += n;
            }
            if (limit < end - start + 1) out.Pause(std::chrono::minutes(5));
          }};
}

class RangedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_shared<const std::string>(Pattern(1 << 20));
    server_.AddRoute(RangedRoute("/file", data_, script_));
    ASSERT_TRUE(server_.Start());
    auto file = sys::Open(home_.root() / "download.part", O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(file);
    file_ = std::move(*file);
  }

  SegmentedFetch Fetch(std::int64_t from, int segments, std::string path = "/file") const {
    return SegmentedFetch{.URL = server_.url(path),
                          .From = from,
                          .Size = static_cast<std::int64_t>(data_->size()),
                          .Segments = segments,
                          .Client = [this] { return netproxy::Client(transport_); },
                          .Stall = 1s};
  }

  std::string FileContent() const { return testsupport::TempHome::Read(home_.root() / "download.part").value_or(""); }

  testsupport::TempHome home_;
  netproxy::testing::IsolatedChain chain_;
  LoopbackServer server_;
  std::shared_ptr<netproxy::Transport> transport_ = std::make_shared<netproxy::Transport>();
  std::shared_ptr<const std::string> data_;
  std::shared_ptr<RangeScript> script_ = std::make_shared<RangeScript>();
  sys::File file_;
};

TEST_F(RangedFetchTest, StalledSegmentKeepsTheExactPrefixAndAResumeCompletesIt) {
  const std::int64_t size = static_cast<std::int64_t>(data_->size());
  const std::int64_t chunk = size / 4;
  script_->stall_start = chunk;
  script_->stall_after = 100'000;
  std::atomic<std::int64_t> reported{0};
  SegmentedFetch fetch = Fetch(0, 4);
  fetch.OnBytes = [&](std::int64_t n) { reported += n; };
  const FetchResult stalled = fetch.Fetch(ctx::Context::Background(), file_);
  ASSERT_TRUE(stalled.err.has_value());
  EXPECT_EQ(stalled.err->Text(), fmt::format("segment {}-{} stalled for 1s", chunk, 2 * chunk - 1));
  EXPECT_EQ(stalled.position, chunk + 100'000);
  const std::string partial = FileContent();
  ASSERT_EQ(partial.size(), data_->size()) << "the file has its full length";
  EXPECT_EQ(partial.substr(0, static_cast<size_t>(stalled.position)), data_->substr(0, static_cast<size_t>(stalled.position)));
  EXPECT_GE(reported.load(), stalled.position);

  // Resume as the updater does: cut back to the prefix, fetch the rest.
  script_->stall_start = -1;
  ASSERT_TRUE(file_.Truncate(stalled.position));
  const FetchResult resumed = Fetch(stalled.position, 4).Fetch(ctx::Context::Background(), file_);
  EXPECT_FALSE(resumed.err.has_value()) << resumed.err->Text();
  EXPECT_EQ(resumed.position, size);
  EXPECT_TRUE(FileContent() == *data_) << "byte-identical to the source";
}

TEST_F(RangedFetchTest, ServerIgnoringRangesIsRefused) {
  server_.AddRoute({.path = "/whole", .reply = {.body = "everything at once"}});
  const FetchResult result = Fetch(10, 4, "/whole").Fetch(ctx::Context::Background(), file_);
  ASSERT_TRUE(result.err.has_value());
  EXPECT_EQ(result.err->Text(), "server did not honour the ranged request: HTTP 200");
  EXPECT_TRUE(errors::Is(*result.err, ErrRangeNotHonoured));
  EXPECT_EQ(result.position, 10);
}

TEST_F(RangedFetchTest, WrongAnswersToASegment) {
  server_.AddRoute({.path = "/wrong-range", .reply = {.status = 206, .headers = {{"Content-Range", "bytes 0-1/2"}},
                                                      .body = "ab"}});
  server_.AddRoute({.path = "/short", .stream = [](const HttpRequest&, BodyStream& out) {
                      out.Begin(206, {{"Content-Range", "bytes 0-9/10"}, {"Content-Length", "5"}});
                      out.Write("01234");
                    }});
  SegmentedFetch wrong = Fetch(0, 1, "/wrong-range");
  FetchResult result = wrong.Fetch(ctx::Context::Background(), file_);
  ASSERT_TRUE(result.err.has_value());
  EXPECT_EQ(result.err->Text(),
            fmt::format("server did not honour the ranged request: Content-Range \"bytes 0-1/2\""));
  EXPECT_TRUE(errors::Is(*result.err, ErrRangeNotHonoured));
  EXPECT_EQ(result.position, 0);

  SegmentedFetch short_body = Fetch(0, 1, "/short");
  short_body.Size = 10;
  result = short_body.Fetch(ctx::Context::Background(), file_);
  ASSERT_TRUE(result.err.has_value());
  EXPECT_EQ(result.err->Text(), "segment 0-9 ended after 5 bytes");
  EXPECT_EQ(result.position, 5);
}

TEST_F(RangedFetchTest, SplitsTheRestIntoSegments) {
  // Three bytes in eight parts: three one-byte segments.
  const std::int64_t size = static_cast<std::int64_t>(data_->size());
  const size_t before = server_.requests().size();
  const FetchResult result = Fetch(size - 3, 8).Fetch(ctx::Context::Background(), file_);
  EXPECT_FALSE(result.err.has_value());
  EXPECT_EQ(result.position, size);
  std::vector<std::string> ranges;
  for (size_t i = before; i < server_.requests().size(); ++i) ranges.push_back(server_.requests()[i].Header("Range"));
  std::ranges::sort(ranges);
  EXPECT_EQ(ranges, (std::vector<std::string>{fmt::format("bytes={}-{}", size - 3, size - 3),
                                              fmt::format("bytes={}-{}", size - 2, size - 2),
                                              fmt::format("bytes={}-{}", size - 1, size - 1)}));
  // Nothing missing: the file is not touched and nothing is asked.
  ASSERT_TRUE(file_.Truncate(5));
  const FetchResult nothing = Fetch(size, 4).Fetch(ctx::Context::Background(), file_);
  EXPECT_EQ(nothing.position, size);
  EXPECT_FALSE(nothing.err.has_value());
  EXPECT_EQ(FileContent().size(), 5u);
}

TEST_F(RangedFetchTest, CallerCancellationEndsEverySegment) {
  script_->stall_start = 0;
  script_->stall_after = 10;
  const ctx::Cancelable caller = ctx::WithCancel(ctx::Context::Background());
  SegmentedFetch fetch = Fetch(0, 1);
  fetch.Stall = 0s;  // No stall watch: only the caller's context ends it.
  // The caller gives up once the stalled segment's first bytes are written
  // (the file itself has its full size from the start, so its size says
  // nothing).
  std::atomic<std::int64_t> written = 0;
  fetch.OnBytes = [&](std::int64_t n) {
    if ((written += n) >= 10) caller.cancel();
  };
  const FetchResult result = fetch.Fetch(caller.context, file_);
  ASSERT_TRUE(result.err.has_value());
  EXPECT_TRUE(errors::Is(*result.err, ctx::ErrCanceled)) << result.err->Text();
  EXPECT_EQ(result.position, 10);
}

TEST(ParseContentRange, Table) {
  const struct {
    const char* header;
    std::int64_t start, end, size;
    bool ok;
  } cases[] = {
      {"bytes 0-99/100", 0, 99, 100, true}, {"bytes 0-99/*", 0, 99, -1, true}, {"0-99/100", 0, 99, 100, true},
      {" bytes  5 - 9 / 10 ", 5, 9, 10, true}, {"bytes 0-99/50", 0, 99, 50, true},
      {"bytes 100-99/200", 0, 0, 0, false}, {"bytes -5-9/10", 0, 0, 0, false}, {"bytes 0-9", 0, 0, 0, false},
      {"bytes 0-9/-1", 0, 0, 0, false}, {"Bytes 0-9/10", 0, 0, 0, false}, {"bytes 9/1-2", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto range = ParseContentRange(c.header);
    ASSERT_EQ(range.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(range->start, c.start);
      EXPECT_EQ(range->end, c.end);
      EXPECT_EQ(range->size, c.size);
    } else {
      EXPECT_EQ(range.error().Text(), fmt::format("malformed Content-Range \"{}\"", c.header));
    }
  }
}

TEST(CompleteBodyLength, Table) {
  const struct {
    int status;
    const char* content_range;
    std::int64_t content_length;
    std::string want;
  } cases[] = {
      {200, "", 42, "42"},
      {200, "", -1, "-1"},
      {206, "bytes 0-99/100", 100, "100"},
      {206, " bytes 0-49/100 ", 50, "error: returned HTTP 206 carrying only \"bytes 0-49/100\", not the whole body"},
      {206, "bytes 0-99/*", 100, "error: returned HTTP 206 carrying only \"bytes 0-99/*\", not the whole body"},
      {206, "junk", 100, "error: returned HTTP 206 but malformed Content-Range \"junk\""},
      {404, "", 0, "error: returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    netproxy::Response response;
    response.status = c.status;
    response.content_length = c.content_length;
    if (*c.content_range) response.header.Set("Content-Range", c.content_range);
    auto length = CompleteBodyLength(response);
    EXPECT_EQ(length ? std::to_string(*length) : "error: " + length.error().Text(), c.want);
  }
}

class RankingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddRoute({.path = "/fast", .reply = {.body = std::string(8 * 1024, 'f')}});
    server_.AddRoute({.path = "/slow", .stream = [](const HttpRequest&, BodyStream& out) {
                        out.Begin(200, {{"Content-Length", std::to_string(8 * 1024)}});
                        for (int i = 0; i < 8 && out.Write(std::string(1024, 's')); ++i) out.Pause(40ms);
                      }});
    server_.AddRoute({.path = "/trickle", .stream = [](const HttpRequest&, BodyStream& out) {
                        out.Begin(200, {{"Content-Length", std::to_string(8 * 1024)}});
                        out.Write(std::string(1024, 't'));
                        out.Pause(std::chrono::minutes(5));
                      }});
    ASSERT_TRUE(server_.Start());
  }
  ClientSupplier Client() const {
    return [transport = transport_] { return netproxy::Client(transport); };
  }

  testsupport::TempHome home_;
  netproxy::testing::IsolatedChain chain_;
  LoopbackServer server_;
  std::shared_ptr<netproxy::Transport> transport_ = std::make_shared<netproxy::Transport>();
};

TEST_F(RankingTest, FastestFirstAndFailuresKeepTheirOrder) {
  const auto ranked = RankBySpeed(ctx::Context::Background(), {server_.url("/slow"), server_.url("/fast")}, Client(),
                                  8 * 1024, 30s);
  EXPECT_EQ(ranked, (std::vector<std::string>{server_.url("/fast"), server_.url("/slow")}));
  EXPECT_EQ(server_.requests().at(0).Header("Range"), "bytes=0-8191");

  const std::vector<std::string> failing = {server_.url("/missing-a"), "http://127.0.0.1:1/", server_.url("/missing-b")};
  EXPECT_EQ(RankBySpeed(ctx::Context::Background(), failing, Client(), 1024, 30s), failing);
}

TEST_F(RankingTest, CutOffProbesCountWhatTheyRead) {
  const std::vector<std::string> urls = {server_.url("/missing"), server_.url("/trickle")};
  const auto ranked = RankBySpeed(ctx::Context::Background(), urls, Client(), 8 * 1024, 3s);
  EXPECT_EQ(ranked, (std::vector<std::string>{server_.url("/trickle"), server_.url("/missing")}));
  EXPECT_GT(ProbeRate(ctx::Context::Background(), server_.url("/fast"), Client(), 1024), 0.0);
  EXPECT_EQ(ProbeRate(ctx::Context::Background(), server_.url("/missing"), Client(), 1024), 0.0);
  EXPECT_EQ(ProbeRate(ctx::Context::Background(), "::not a url", Client(), 1024), 0.0);
}

TEST_F(RankingTest, NothingIsProbedWithoutAChoice) {
  const std::vector<std::string> one = {server_.url("/fast")};
  EXPECT_EQ(RankBySpeed(ctx::Context::Background(), one, Client(), 1024, 10s), one);
  const std::vector<std::string> two = {server_.url("/slow"), server_.url("/fast")};
  EXPECT_EQ(RankBySpeed(ctx::Context::Background(), two, Client(), 0, 10s), two);
  EXPECT_EQ(RankBySpeed(ctx::Context::Background(), two, Client(), 1024, 0s), two);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(SwitchSignal, RequestsWakeOnlyThoseWaiting) {
  SwitchSignal signal;
  signal.Request();  // Nobody waits: forgotten.
  const ctx::Context first = signal.Wait();
  EXPECT_FALSE(first.Done());
  EXPECT_FALSE(signal.Wait().Done());
  signal.Request();
  EXPECT_TRUE(first.Done());
  const ctx::Context second = signal.Wait();
  EXPECT_FALSE(second.Done()) << "a fresh handle after a request";
  signal.Request();
  EXPECT_TRUE(second.Done());
}

TEST(RateWatch, StoppedTransferIsReportedOnceAfterGrace) {
  std::atomic<int> samples{0};
  std::promise<std::pair<double, int>> reported;
  std::atomic<int> reports{0};
  const RateWatch watch{.Grace = 100ms, .Window = 50ms, .MinRate = 1024, .Tick = 10ms};
  const auto stop = watch.Watch(
      ctx::Context::Background(),
      [&] {
        ++samples;
        return std::int64_t{4096};
      },
      [&](double rate) {
        if (reports++ == 0) reported.set_value({rate, samples.load()});
      });
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto [rate, taken] = future.get();
  EXPECT_EQ(rate, 0.0);
  EXPECT_GE(taken, 11) << "the first sample and ten ticks at the earliest";
  stop();
  stop();
  EXPECT_EQ(reports.load(), 1);
}

TEST(RateWatch, FastTransferIsNeverReportedAndDisabledWatchesDoNothing) {
  std::atomic<int> samples{0};
  std::promise<void> sampled_enough;
  std::atomic<int> reports{0};
  const RateWatch watch{.Grace = 20ms, .Window = 20ms, .MinRate = 1024, .Tick = 5ms};
  const auto stop = watch.Watch(
      ctx::Context::Background(),
      [&] {
        const int n = ++samples;
        // Well past the grace and the window.
        if (n == 40) sampled_enough.set_value();
        return std::int64_t{n} << 20;
      },
      [&](double) { ++reports; });
  ASSERT_EQ(sampled_enough.get_future().wait_for(30s), std::future_status::ready);
  stop();
  EXPECT_EQ(reports.load(), 0);

  std::atomic<int> calls{0};
  const auto nothing = RateWatch{.Window = 0s, .MinRate = 1024}.Watch(
      ctx::Context::Background(), [&] { return std::int64_t{++calls}; }, [&](double) { ++reports; });
  nothing();
  const auto nothing_either = RateWatch{.Window = 1s, .MinRate = 0}.Watch(
      ctx::Context::Background(), [&] { return std::int64_t{++calls}; }, [&](double) { ++reports; });
  nothing_either();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace zolt::httprange
