// Append of one record to a full graph index (20,000 records): the key index,
// the count eviction, the indented encoding and the atomic write of the whole
// document, against a plain indented dump and atomic write of the same
// document built here. Each iteration runs both, interleaved; the "ratio"
// counter is Append's time over the baseline's.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_dir.h"
#include "bench/support/die.h"

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/modules/session/graphindex/graph_index.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zolt::session::graphindex::FileGraphIndexStore;
using zolt::session::graphindex::GraphIndexRecord;
using zolt::session::graphindex::kGraphIndexRecordLimit;

GraphIndexRecord Record(std::size_t n) {
  return {.kind = n % 2 == 0 ? "node" : "edge",
          .id = "id-" + std::to_string(n),
          .schema_version = 1,
          .updated_at = 1700000000000 + static_cast<std::int64_t>(n),
          .conv_key = "conv-" + std::to_string(n % 97),
          .node_kind = "session",
          .label = "conversation " + std::to_string(n),
          .edge_kind = "mentions",
          .from = "id-" + std::to_string(n - 1),
          .to = "id-" + std::to_string(n + 1)};
}

void BM_AppendToFullIndex(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  auto index = FileGraphIndexStore::Open(dir.path());
  std::vector<GraphIndexRecord> records;
  for (std::size_t n = 1; n <= kGraphIndexRecordLimit; ++n) records.push_back(Record(n));
  if (auto filled = index->Append(1, records); !filled) zolt::bench::Die(filled.error().Text());
  const fs::path plain_target = dir.path() / "plain.json";
  std::size_t next = kGraphIndexRecordLimit + 1;
  Clock::duration append_total{};
  Clock::duration plain_total{};
  for (auto _ : state) {
    const GraphIndexRecord record = Record(next++);
    const auto start = Clock::now();
    auto appended = index->Append(1, {record});
    const auto middle = Clock::now();
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t n = next - kGraphIndexRecordLimit; n < next; ++n) rows.push_back(nlohmann::json(Record(n)));
    const std::string data =
        nlohmann::json{{"version", 1}, {"schema_version", 1}, {"records", std::move(rows)}}.dump(2);
    auto plain = zolt::fsio::AtomicWrite(plain_target, data);
    const auto end = Clock::now();
    if (!appended || !plain) {
      state.SkipWithError(!appended ? appended.error().Text().c_str() : plain.error().Text().c_str());
      break;
    }
    append_total += middle - start;
    plain_total += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  const double append_s = std::chrono::duration<double>(append_total).count();
  const double plain_s = std::chrono::duration<double>(plain_total).count();
  state.counters["append_ms"] = benchmark::Counter(append_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["plain_ms"] = benchmark::Counter(plain_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = plain_s > 0 ? append_s / plain_s : 0;
}

BENCHMARK(BM_AppendToFullIndex)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
