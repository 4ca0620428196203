// Download throughput of a 256 MiB file from a loopback server: the segmented
// fetch in 1 and 4 segments, and curl(1) fetching the same file. The fetch
// benchmarks report their rate as a ratio to curl's ("vs_curl").
//
//   bench_httprange --benchmark_min_time=1x

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
#include "testsupport/loopback_server.h"

extern char** environ;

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

// Seconds curl(1) takes for the whole file, or nullopt without curl.
std::optional<double> CurlSeconds() {
  Fixture& f = Fixture::Get();
  const std::string out = (f.dir / "curl.out").string();
  const std::string url = f.server.url("/file");
  const char* argv[] = {"curl", "--silent", "--fail", "--noproxy", "*", "--output", out.c_str(), url.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return elapsed.count();
}

// curl's rate in bytes per second, the best of three runs, measured once.
double CurlRate() {
  static const double rate = [] {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
      if (auto seconds = CurlSeconds()) best = std::max(best, static_cast<double>(kFileSize) / *seconds);
    }
    return best;
  }();
  return rate;
}

void BM_Curl(benchmark::State& state) {
  for (auto _ : state) {
    const auto seconds = CurlSeconds();
    if (!seconds) {
      state.SkipWithError("curl(1) is not available");
      return;
    }
    state.SetIterationTime(*seconds);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SegmentedFetch(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  auto transport = std::make_shared<netproxy::Transport>();
  const httprange::SegmentedFetch fetch{.URL = f.server.url("/file"),
                                        .From = 0,
                                        .Size = kFileSize,
                                        .Segments = static_cast<int>(state.range(0)),
                                        .Client = [transport] { return netproxy::Client(transport); },
                                        .Stall = std::chrono::seconds(30)};
  double seconds = 0;
  for (auto _ : state) {
    auto file = sys::Open(f.dir / "fetch.out", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (!file) {
      state.SkipWithError(file.error().Text().c_str());
      return;
    }
    const auto start = Clock::now();
    const httprange::FetchResult result = fetch.Fetch(ctx::Context::Background(), *file);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (result.err || result.position != kFileSize) {
      state.SkipWithError(result.err ? result.err->Text().c_str() : "short download");
      return;
    }
    state.SetIterationTime(elapsed.count());
    seconds += elapsed.count();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  const double rate = static_cast<double>(state.iterations() * kFileSize) / seconds;
  if (const double curl = CurlRate(); curl > 0) state.counters["vs_curl"] = rate / curl;
}
BENCHMARK(BM_SegmentedFetch)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
