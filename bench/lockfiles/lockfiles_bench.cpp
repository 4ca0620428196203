// One tick of the IM module gate watch while a disabling gate waits for the
// engine's word: stat and hash of the gate file, then the fold of the last
// 16 MiB of a 1 GiB engine log. The baseline is `sha256sum` of the gate file
// run as a process, the cheapest outside check one could script; the
// "ratio" counter is the tick's time over the baseline's, both timed in the
// same iterations.
//
// The log is sparse up to its last 16 MiB, which hold real log lines: the
// tick never reads before them. Files go to a fresh directory under $TMPDIR.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"

#include "backend/adapters/sidecar/lockfiles/identity.h"
#include "backend/adapters/sidecar/lockfiles/imgate.h"
#include "backend/adapters/sidecar/lockfiles/imgate_log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zolt::bench::BenchDir;
namespace lockfiles = zolt::sidecar::lockfiles;

constexpr std::int64_t kLogBytes = std::int64_t{1} << 30;

bool MakeLog(const fs::path& path) {
  const std::int64_t tail = lockfiles::kIMGateLogWindow;
  {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
  }
  if (::truncate(path.c_str(), kLogBytes - tail) != 0) return false;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string line = "2026-01-01T00:00:00Z INFO gateway: request served path=/api/health status=200\n";
  std::int64_t written = 0;
  while (written + static_cast<std::int64_t>(line.size()) < tail) {
    out << line;
    written += static_cast<std::int64_t>(line.size());
  }
  out << "zolt gateway: channels: im module gate applied gen=7 state=off\n";
  return static_cast<bool>(out);
}

void BM_GateWatchTickVsSha256sum(benchmark::State& state) {
  BenchDir dir;
  const fs::path gate = dir.path() / "managed_im_gate.json";
  const fs::path log = dir.path() / "sidecar.log";
  {
    std::ofstream out(gate, std::ios::binary);
    out << lockfiles::EncodeIMGateProjection(false, 7);
  }
  if (!MakeLog(log)) {
    state.SkipWithError("cannot write the engine log");
    return;
  }
  const std::string command = "sha256sum '" + gate.string() + "' > /dev/null";
  Clock::duration tick_total{};
  Clock::duration base_total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto identity = lockfiles::ReadProjectionFileIdentity(gate, 4096);
    const auto reading = lockfiles::ReadIMGateKernelLog(log);
    const auto middle = Clock::now();
    const int status = std::system(command.c_str());
    const auto end = Clock::now();
    if (!identity.present || reading.generation != 7 || status != 0) {
      state.SkipWithError("the tick or the baseline failed");
      break;
    }
    tick_total += middle - start;
    base_total += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  const double tick_s = std::chrono::duration<double>(tick_total).count();
  const double base_s = std::chrono::duration<double>(base_total).count();
  state.counters["tick_us"] = benchmark::Counter(tick_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["sha256sum_us"] = benchmark::Counter(base_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["x_sha256sum"] = base_s > 0 ? tick_s / base_s : 0;
}

BENCHMARK(BM_GateWatchTickVsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
