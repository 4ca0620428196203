#include "backend/primitives/httprange/httprange.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <latch>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::httprange {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<std::int64_t> ParseInt(std::string_view text) {
  text = ascii::TrimSpace(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts a task down on `latch` when it ends, also by a panic, so the waiter never hangs.
struct CountDownOnExit {
  std::latch& latch;
  ~CountDownOnExit() { latch.count_down(); }
};

// A background loop that wakes every `tick` until told to stop or its
// context ends. Stop tells it once and then waits for it, every call.
class Ticker {
 public:
  Ticker() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Ticker() { ::close(stop_fd_); }
  // Waits one tick; false when the loop should end instead.
  bool Sleep(const ctx::Context& context, std::chrono::nanoseconds tick) {
    const auto until = Clock::now() + tick;
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {context.DoneFd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
      if (n > 0) return false;
      if (Clock::now() >= until) return true;
    }
  }
  void Ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void Stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

 private:
  int stop_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;  // Guarded by mu_.
};

struct Segment {
  std::int64_t start = 0;
  std::int64_t end = 0;  // Inclusive.
  std::atomic<std::int64_t> done{0};
  std::int64_t length() const { return end - start + 1; }
};

// Writes at the segment's own offsets; every byte written counts, also when
// the write then reports an error.
Result<void> WriteSegment(int fd, Segment& seg, std::string_view data,
                          const std::function<void(std::int64_t)>& on_bytes) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), seg.start + seg.done.load());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Wrap(errors::Errno(errno), "write"));
    }
    if (n == 0) return Fail(errors::Wrap(errors::Errno(EIO), "write"));
    seg.done += n;
    if (on_bytes) on_bytes(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Cancels the segment's context with the stall cause once `done` has not moved for `stall`.
std::function<void()> WatchStall(const ctx::Context& context, const ctx::Canceler& cancel, Segment& seg,
                                 std::chrono::nanoseconds stall) {
  if (stall <= 0ns) return [] {};
  auto ticker = std::make_shared<Ticker>();
  const std::chrono::nanoseconds tick = std::max<std::chrono::nanoseconds>(stall / 8, 10ms);
  safego::Go("httprange-segment-stall", [ticker, context, cancel, &seg, stall, tick] {
    std::int64_t last = seg.done.load();
    std::chrono::nanoseconds quiet{0};
    while (ticker->Sleep(context, tick)) {
      const std::int64_t now = seg.done.load();
      if (now != last) {
        last = now;
        quiet = 0ns;
        continue;
      }
      quiet += tick;
      if (quiet >= stall) {
        cancel(Error(fmt::format("segment {}-{} stalled for {}", seg.start, seg.end, timetext::FormatDuration(stall))));
        break;
      }
    }
    ticker->Ended();
  });
  return [ticker] { ticker->Stop(); };
}

Result<void> FetchOne(const SegmentedFetch& fetch, const ctx::Context& shared, Segment& seg, int fd) {
  const ctx::Cancelable segment = ctx::WithCancel(shared);
  struct CancelOnExit {
    const ctx::Canceler& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{segment.cancel};

  netproxy::Request request = TRY(netproxy::NewRequest(segment.context, "GET", fetch.URL));
  request.header.Set("Range", fmt::format("bytes={}-{}", seg.start, seg.end));
  netproxy::Response response = TRY(fetch.Client().Do(std::move(request)));
  if (response.status != 206) {
    return Fail(errors::WrapText(fmt::format("{}: HTTP {}", ErrRangeNotHonoured.Text(), response.status),
                                 ErrRangeNotHonoured));
  }
  const std::string header = response.header.Get("Content-Range");
  const auto range = ParseContentRange(header);
  if (!range || range->start != seg.start || range->end != seg.end || range->size != fetch.Size) {
    return Fail(errors::WrapText(fmt::format("{}: Content-Range {}", ErrRangeNotHonoured.Text(), quote::Quote(header)),
                                 ErrRangeNotHonoured));
  }
  const auto stop_watch = WatchStall(segment.context, segment.cancel, seg, fetch.Stall);
  struct StopOnExit {
    const std::function<void()>& stop;
    ~StopOnExit() { stop(); }
  } stop_on_exit{stop_watch};

  std::string buf(256 * 1024, '\0');
  while (seg.done.load() < seg.length()) {
    const auto want = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()),
                                                                 seg.length() - seg.done.load()));
    auto n = response.body->Read(std::span<char>(buf.data(), want));
    Result<void> copied = n ? WriteSegment(fd, seg, std::string_view(buf.data(), *n), fetch.OnBytes)
                            : Result<void>(Fail(n.error()));
    if (!copied) {
      if (segment.context.Done()) return Fail(*segment.context.Cause());
      return copied;
    }
    if (*n == 0) break;
  }
  if (seg.done.load() != seg.length()) {
    return Fail(fmt::format("segment {}-{} ended after {} bytes", seg.start, seg.end, seg.done.load()));
  }
  return Ok();
}

}  // namespace

const Error ErrRangeNotHonoured = errors::New("server did not honour the ranged request");

Result<ContentRange> ParseContentRange(std::string_view header) {
  auto malformed = [&] { return Fail(fmt::format("malformed Content-Range {}", quote::Quote(header))); };
  std::string_view text = ascii::TrimSpace(header);
  if (text.starts_with("bytes")) text = ascii::TrimSpace(text.substr(5));
  const size_t slash = text.rfind('/');
  const size_t dash = text.find('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos || slash < dash) return malformed();
  const auto start = ParseInt(text.substr(0, dash));
  const auto end = ParseInt(text.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *start < 0 || *end < *start) return malformed();
  const std::string_view size_text = ascii::TrimSpace(text.substr(slash + 1));
  std::int64_t size = -1;
  if (size_text != "*") {
    const auto parsed = ParseInt(size_text);
    if (!parsed || *parsed < 0) return malformed();
    size = *parsed;
  }
  return ContentRange{*start, *end, size};
}

Result<std::int64_t> CompleteBodyLength(const netproxy::Response& response) {
  if (response.status == 200) return response.content_length;
  if (response.status == 206) {
    const std::string header = response.header.Get("Content-Range");
    auto range = ParseContentRange(header);
    if (!range) return Fail(errors::WrapText("returned HTTP 206 but " + range.error().Text(), range.error()));
    if (range->start == 0 && range->size >= 0 && range->end == range->size - 1) return range->size;
    return Fail(fmt::format("returned HTTP 206 carrying only {}, not the whole body",
                            quote::Quote(ascii::TrimSpace(header))));
  }
  return Fail(fmt::format("returned HTTP {}", response.status));
}

double ProbeRate(const ctx::Context& context, const std::string& url, const ClientSupplier& client, std::int64_t n) {
  auto request = netproxy::NewRequest(context, "GET", url);
  if (!request || n < 1) return 0;
  request->header.Set("Range", fmt::format("bytes=0-{}", n - 1));
  const auto start = Clock::now();
  auto response = client().Do(std::move(*request));
  if (!response || (response->status != 200 && response->status != 206)) return 0;
  std::int64_t read = 0;
  std::string buf(64 * 1024, '\0');
  while (read < n) {
    const auto want = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), n - read));
    auto got = response->body->Read(std::span<char>(buf.data(), want));
    if (!got || *got == 0) break;
    read += static_cast<std::int64_t>(*got);
  }
  response->body->Close();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (read < 1 || elapsed.count() <= 0) return 0;
  return static_cast<double>(read) / elapsed.count();
}

std::vector<std::string> RankBySpeed(const ctx::Context& context, const std::vector<std::string>& urls,
                                     const ClientSupplier& client, std::int64_t probe_size,
                                     std::chrono::nanoseconds timeout) {
  if (urls.size() < 2 || probe_size < 1 || timeout <= 0ns) return urls;
  const ctx::Cancelable limited = ctx::WithTimeout(context, timeout);
  auto rates = std::make_shared<std::vector<double>>(urls.size(), 0.0);
  auto latch = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(urls.size()));
  for (size_t i = 0; i < urls.size(); ++i) {
    safego::Go("httprange-route-probe", [rates, latch, i, url = urls[i], client, probe_size, c = limited.context] {
      const CountDownOnExit done{*latch};
      (*rates)[i] = ProbeRate(c, url, client, probe_size);
    });
  }
  latch->wait();
  limited.cancel();
  std::vector<size_t> order(urls.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, [&](size_t a, size_t b) { return (*rates)[a] > (*rates)[b]; });
  std::vector<std::string> out;
  for (const size_t i : order) out.push_back(urls[i]);
  return out;
}

ctx::Context SwitchSignal::Wait() {
  std::lock_guard lock(mu_);
  if (!handle_) handle_ = ctx::WithCancel(ctx::Context::Background());
  return handle_->context;
}

void SwitchSignal::Request() {
  std::lock_guard lock(mu_);
  if (!handle_) return;
  handle_->cancel();
  handle_.reset();
}

std::function<void()> RateWatch::Watch(const ctx::Context& context, std::function<std::int64_t()> total,
                                       std::function<void(double)> slow) const {
  if (Window <= 0ns || MinRate < 1) return [] {};
  const std::chrono::nanoseconds tick = Tick > 0ns ? Tick : std::chrono::nanoseconds(1s);
  auto ticker = std::make_shared<Ticker>();
  safego::Go("httprange-rate-watch", [ticker, context, total = std::move(total), slow = std::move(slow), tick,
                                      grace = Grace, window = Window, min_rate = MinRate] {
    struct Point {
      std::chrono::nanoseconds at;
      std::int64_t bytes;
    };
    std::deque<Point> points{{0ns, total()}};
    std::chrono::nanoseconds elapsed{0};
    while (ticker->Sleep(context, tick)) {
      elapsed += tick;
      points.push_back({elapsed, total()});
      while (points.size() >= 2 && elapsed - points[1].at >= window) points.pop_front();
      if (elapsed >= grace && elapsed - points.front().at >= window) {
        const std::chrono::duration<double> span = points.back().at - points.front().at;
        const double rate = static_cast<double>(points.back().bytes - points.front().bytes) / span.count();
        if (rate < static_cast<double>(min_rate)) {
          slow(rate);
          break;
        }
      }
    }
    ticker->Ended();
  });
  return [ticker] { ticker->Stop(); };
}

FetchResult SegmentedFetch::Fetch(const ctx::Context& context, sys::File& file) const {
  if (Size - From < 1) return {From, std::nullopt};
  if (auto truncated = file.Truncate(Size); !truncated) return {From, truncated.error()};
  const std::int64_t n = Segments < 2 ? 1 : Segments;
  const std::int64_t remaining = Size - From;
  const std::int64_t chunk = remaining / n + (remaining % n != 0 ? 1 : 0);
  std::deque<Segment> segments;
  for (std::int64_t start = From; start < Size; start += chunk) {
    Segment& seg = segments.emplace_back();
    seg.start = start;
    seg.end = std::min(start + chunk, Size) - 1;
  }

  const ctx::Cancelable shared = ctx::WithCancel(context);
  auto latch = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(segments.size()));
  for (Segment& seg : segments) {
    safego::Go("httprange-segment", [this, &seg, latch, shared, fd = file.fd()] {
      const CountDownOnExit done{*latch};
      if (auto fetched = FetchOne(*this, shared.context, seg, fd); !fetched) shared.cancel(fetched.error());
    });
  }
  latch->wait();

  std::int64_t position = From;
  for (const Segment& seg : segments) {
    position += seg.done.load();
    if (seg.done.load() != seg.length()) break;
  }
  FetchResult result{position, std::nullopt};
  if (shared.context.Done() && position < Size) result.err = shared.context.Cause();
  shared.cancel();
  return result;
}

}  // namespace zolt::httprange
