// What the binding guard adds to a large result: Boundary over 10,000 records
// against encoding the same records with nlohmann alone. Both sides copy the
// records first, as a bound method hands its result over by value.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/bindingsafe/boundary.h"

namespace {

struct Row {
  std::int64_t id = 0;
  std::string name;
  double score = 0;
  double weight = 0;
  bool active = false;
  std::vector<double> samples;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Row, id, name, score, weight, active, samples)

constexpr int kRows = 10'000;

// Built once, then only read.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      out.push_back({i, "row-" + std::to_string(i), i * 0.5, 1.0 / (i + 1), i % 2 == 0, {0.1 * i, 0.2, 0.3, 0.4}});
    }
    return out;
  }();
  return rows;
}

void BM_PlainEncode(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Row> result = Rows();
    nlohmann::json encoded(std::move(result));
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainEncode)->Unit(benchmark::kMillisecond);

void BM_Boundary(benchmark::State& state) {
  for (auto _ : state) {
    zolt::bindingsafe::BoundAnswer answer =
        zolt::bindingsafe::Boundary("BenchAPI.Rows", []() -> zolt::Result<std::vector<Row>> { return Rows(); });
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Boundary)->Unit(benchmark::kMillisecond);

}  // namespace
