// Loading and flushing a session metadata document of 20,000 rows, against a
// plain JSON parse + indented dump of the same bytes (no record decoding, no
// file). Each iteration runs both, interleaved; the "ratio" counter is the
// store's time over the baseline's.
//
// Files go to a fresh directory under $TMPDIR (else /tmp).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/modules/session/meta/session_meta.h"
#include "bench/support/bench_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zolt::sessionmeta::MetaRows;

constexpr int kRows = 20'000;

std::string Document() {
  MetaRows rows;
  for (int i = 0; i < kRows; ++i) {
    auto& row = rows["session-" + std::to_string(i)];
    row.pinned_at = 1'700'000'000'000 + i;
    row.pinned_rank = i % 50;
    row.custom_name = "Conversation number " + std::to_string(i);
    row.surface = i % 2 == 0 ? "chat" : "code";
    if (i % 10 == 0) {
      row.git_status = zolt::sessionmeta::SessionGitStatus{.system_branch = "main", .system_ci = "green"};
    }
  }
  return zolt::sessionmeta::EncodeDocument(rows).value();
}

void BM_LoadAndFlushVsPlainJson(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  const fs::path path = dir.path() / "session_meta.json";
  const std::string data = Document();
  Clock::duration store_total{};
  Clock::duration plain_total{};
  for (auto _ : state) {
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }
    const auto start = Clock::now();
    auto store = zolt::sessionmeta::NewSessionMetaStore(path, std::chrono::milliseconds(250));
    auto flushed = store->Flush();
    const auto middle = Clock::now();
    const std::string plain = nlohmann::json::parse(data).dump(2);
    const auto end = Clock::now();
    if (!flushed.has_value() || store->Entries().size() != kRows || plain.empty()) {
      state.SkipWithError(flushed.has_value() ? "rows lost on load" : flushed.error().Text().c_str());
      break;
    }
    store_total += middle - start;
    plain_total += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  const double store_s = std::chrono::duration<double>(store_total).count();
  const double plain_s = std::chrono::duration<double>(plain_total).count();
  state.counters["store_ms"] = benchmark::Counter(store_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["plain_ms"] = benchmark::Counter(plain_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = plain_s > 0 ? store_s / plain_s : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_LoadAndFlushVsPlainJson)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
