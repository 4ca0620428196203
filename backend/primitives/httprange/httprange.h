#pragma once
// Primitives for large downloads from mirror routes that may be slow, stall
// or ignore byte ranges: reading Content-Range, the whole-body length of an
// answer, ranking routes by a short timed probe, a one-shot signal to switch
// route, a watch for a transfer whose rate stays too low, and a download of
// one file in parallel ranged segments written straight into place, each with
// a stall watch. Nothing keeps state between calls; every request goes
// through the HTTP client the caller supplies.
//
// Ranges are inclusive at both ends, as in HTTP. Thread-safety: every
// function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/sys/file.h"

namespace zolt::httprange {

// "server did not honour the ranged request"; wrapped by every error about a
// segment's answer.
extern const Error ErrRangeNotHonoured;

// Returns the client for one request; called once per request.
using ClientSupplier = std::function<netproxy::Client()>;

struct ContentRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t size = -1;  // -1 for "*".
};

// Reads "bytes <start>-<end>/<size>" (the unit may be missing). Error:
// "malformed Content-Range <quoted header>".
[[nodiscard]] Result<ContentRange> ParseContentRange(std::string_view header);

// The length of the whole body `response` carries: the declared length of a
// 200 (-1 when none), the size of a 206 that covers everything; errors
// "returned HTTP 206 but <cause>", "returned HTTP 206 carrying only <quoted
// range>, not the whole body", "returned HTTP <status>".
[[nodiscard]] Result<std::int64_t> CompleteBodyLength(const netproxy::Response& response);

// Bytes per second of a GET for the first `n` bytes of `url`, request and body
// together; 0 on any failure. Blocks.
double ProbeRate(const ctx::Context& context, const std::string& url, const ClientSupplier& client, std::int64_t n);

// `urls` fastest first by a parallel probe of `probe_size` bytes each, all cut
// off after `timeout`; equal rates (failures are 0) keep their order. With
// fewer than 2 URLs, a probe size below 1 or no timeout, the list unchanged
// and nothing probed. Blocks.
std::vector<std::string> RankBySpeed(const ctx::Context& context, const std::vector<std::string>& urls,
                                     const ClientSupplier& client, std::int64_t probe_size,
                                     std::chrono::nanoseconds timeout);

// A one-shot signal asking a running download to switch route. Wait hands out
// a handle (a context) that ends at the next Request; Request ends every
// handle handed out since the previous one. A Request nobody waits for is
// not remembered.
class SwitchSignal {
 public:
  ctx::Context Wait();
  void Request();

 private:
  std::mutex mu_;
  std::optional<ctx::Cancelable> handle_;  // Guarded by mu_.
};

// Reports a transfer whose rate over the last `Window` stays below `MinRate`
// once `Grace` has passed; samples every `Tick` (1 s when zero or less).
struct RateWatch {
  std::chrono::nanoseconds Grace{};
  std::chrono::nanoseconds Window{};
  std::int64_t MinRate = 0;
  std::chrono::nanoseconds Tick{};

  // Starts the watch on a named task and returns its stop function (the first
  // call ends the watch; every call waits until it has ended). `slow` is
  // called at most once, on the watch's task, with the rate in bytes per
  // second. With no window or a MinRate below 1 nothing starts.
  std::function<void()> Watch(const ctx::Context& context, std::function<std::int64_t()> total,
                              std::function<void(double)> slow) const;
};

// What a segmented fetch leaves: the end of the contiguous prefix now in the
// file, and the failure that cut it short, if any.
struct FetchResult {
  std::int64_t position = 0;
  std::optional<Error> err{};
};

// A download of [From, Size) of `URL` in `Segments` ranged parts fetched in
// parallel, each written at its own offsets. A part that gets no byte for
// `Stall` (zero or less: never) fails with "segment <start>-<end> stalled for
// <duration>"; a failed part cancels the others.
struct SegmentedFetch {
  std::string URL{};
  std::int64_t From = 0;
  std::int64_t Size = 0;
  int Segments = 1;
  ClientSupplier Client{};
  std::chrono::nanoseconds Stall{};
  std::function<void(std::int64_t)> OnBytes{};  // Called from several tasks at once.

  // Sets the file's length to Size, downloads the missing bytes into it and
  // returns the end of the contiguous prefix. Bytes past that prefix may be in
  // the file too; callers cut the file back to the position before resuming.
  // Blocks until every part has ended.
  FetchResult Fetch(const ctx::Context& context, sys::File& file) const;
};

}  // namespace zolt::httprange
