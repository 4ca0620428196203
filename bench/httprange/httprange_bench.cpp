// Download throughput of a 256 MiB file from a loopback server: the segmented
// fetch in 1 and 4 segments, each against a bare libcurl transfer of the same
// file with the same receive buffer into the same kind of sink, alternating
// within one run (x_bare_libcurl).
//
//   bench_httprange --benchmark_min_time=1x

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "backend/primitives/httprange/httprange.h"
#include "backend/primitives/netproxy/transport.h"
#include "bench/support/interleaved.h"
#include "testsupport/loopback_server.h"

namespace {

using namespace zolt;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFileSize = 256ll << 20;

// The file and the server that offers it with byte ranges, built once.
struct Fixture {
  std::string data = std::string(static_cast<size_t>(kFileSize), 'x');
  testsupport::LoopbackServer server;
  std::filesystem::path dir;

  Fixture() {
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
    server.AddRoute({.path = "/file", .stream = [this](const testsupport::HttpRequest& r, testsupport::BodyStream& out) {
                       std::int64_t start = 0;
                       std::int64_t end = kFileSize - 1;
                       const bool ranged =
                           std::sscanf(r.Header("Range").c_str(), "bytes=%ld-%ld", &start, &end) == 2;
                       const std::string length = std::to_string(end - start + 1);
                       if (ranged) {
                         out.Begin(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", start, end, kFileSize)},
                                         {"Content-Length", length}});
                       } else {
                         out.Begin(200, {{"Content-Length", length}});
                       }
                       constexpr std::int64_t kPart = 1 << 20;
                       for (std::int64_t pos = start; pos <= end; pos += kPart) {
                         const auto n = static_cast<size_t>(std::min(kPart, end + 1 - pos));
                         if (!out.Write(std::string_view(data).substr(static_cast<size_t>(pos), n))) return;
                       }
                     }});
    if (!server.Start()) std::abort();
    const char* tmp = std::getenv("TMPDIR");
    dir = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
          fmt::format("zolt-bench-httprange-{}", ::getpid());
    std::filesystem::create_directories(dir);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // One for the binary: every run of the benchmark uses the same server.
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
};

// Seconds a bare libcurl transfer takes for the whole file in one stream,
// with the transport's receive buffer, each chunk written at its offset into
// a file as the fetch does; nullopt when it fails. curl(1) offers no option
// for its buffer size, so the baseline is the library it is built on.
std::optional<double> BareCurlSeconds() {
  Fixture& f = Fixture::Get();
  auto file = sys::Open(f.dir / "curl.out", O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!file) return std::nullopt;
  struct Sink {
    int fd;
    off_t offset = 0;
    bool failed = false;
  } sink{file->fd()};
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::nullopt;
  const std::string url = f.server.url("/file");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, netproxy::kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
    auto& out = *static_cast<Sink*>(user);
    const ssize_t written = ::pwrite(out.fd, data, n, out.offset);
    if (written != static_cast<ssize_t>(n)) return 0;
    out.offset += written;
    return n;
  });
  const auto start = Clock::now();
  const CURLcode rc = curl_easy_perform(easy);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK || sink.offset != kFileSize) return std::nullopt;
  return elapsed.count();
}

// Seconds the segmented fetch takes for the whole file in `segments`.
std::optional<double> FetchSeconds(int segments, std::string& error) {
  Fixture& f = Fixture::Get();
  static const auto transport = std::make_shared<netproxy::Transport>();
  const httprange::SegmentedFetch fetch{.URL = f.server.url("/file"),
                                        .From = 0,
                                        .Size = kFileSize,
                                        .Segments = segments,
                                        .Client = [] { return netproxy::Client(transport); },
                                        .Stall = std::chrono::seconds(30)};
  auto file = sys::Open(f.dir / "fetch.out", O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!file) {
    error = file.error().Text();
    return std::nullopt;
  }
  const auto start = Clock::now();
  const httprange::FetchResult result = fetch.Fetch(ctx::Context::Background(), *file);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (result.err || result.position != kFileSize) {
    error = result.err ? result.err->Text() : "short download";
    return std::nullopt;
  }
  return elapsed.count();
}

void BM_SegmentedFetch(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  std::string error;
  zolt::bench::Interleaved(
      state, "bare_libcurl",
      [&]() -> double {
        const auto seconds = FetchSeconds(segments, error);
        if (!seconds) state.SkipWithError(error.c_str());
        return seconds.value_or(0) * 1e9;
      },
      [&]() -> double {
        const auto seconds = BareCurlSeconds();
        if (!seconds) state.SkipWithError("the bare libcurl transfer failed");
        return seconds.value_or(0) * 1e9;
      });
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_SegmentedFetch)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
