// Atomic write of a 64 KiB state file, with and without fsync, against a plain
// write + fsync + rename written here with bare system calls. Each iteration
// runs both, interleaved, so drift of the disk affects both alike; the
// "ratio" counter is the atomic write's time over the baseline's.
//
// Files go to a fresh directory under $TMPDIR (else /tmp): point TMPDIR at a
// disk-backed directory for meaningful fsync figures (tmpfs ignores fsync).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"

#include "backend/adapters/fsio/atomic_write.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStateBytes = 64 * 1024;

using zolt::bench::BenchDir;

// The baseline: what a careful writer does by hand.
bool PlainReplace(const fs::path& path, const std::string& data, bool flush) {
  const std::string temp = path.native() + ".plain";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (flush) ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (flush && ok) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  return ok;
}

void BM_AtomicWriteVsPlainReplace(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  BenchDir dir;
  const fs::path atomic_target = dir.path() / "state.json";
  const fs::path plain_target = dir.path() / "plain.json";
  const std::string data(kStateBytes, 'x');
  Clock::duration atomic_total{};
  Clock::duration plain_total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto written = zolt::fsio::AtomicWrite(atomic_target, data, {.fsync = flush});
    const auto middle = Clock::now();
    const bool plain_ok = PlainReplace(plain_target, data, flush);
    const auto end = Clock::now();
    if (!written.has_value() || !plain_ok) {
      state.SkipWithError(written.has_value() ? "plain replace failed" : written.error().Text().c_str());
      break;
    }
    atomic_total += middle - start;
    plain_total += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  const double atomic_s = std::chrono::duration<double>(atomic_total).count();
  const double plain_s = std::chrono::duration<double>(plain_total).count();
  state.counters["atomic_us"] = benchmark::Counter(atomic_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["plain_us"] = benchmark::Counter(plain_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = plain_s > 0 ? atomic_s / plain_s : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStateBytes));
}

BENCHMARK(BM_AtomicWriteVsPlainReplace)->ArgName("fsync")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace
