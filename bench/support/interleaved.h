#pragma once
// Times a subject against its baseline within one run: each iteration runs
// the baseline once and the subject once, so a load that comes and goes on
// the machine weighs on both alike. Each side returns the nanoseconds of what
// it measures (most wrap their work in TimeNs; one that must prepare a
// fixture first times only the part that counts). The benchmark's time is
// the subject's; the counters give the medians of both and their ratio,
// x_<baseline>.
//
//   void BM_Tree(benchmark::State& state) {
//     zolt::bench::Interleaved(state, "bare_spawn", [] { return TimeNs(TreeSpawn); },
//                              [] { return TimeNs(BareSpawn); });
//   }
//   BENCHMARK(BM_Tree)->UseManualTime();

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace zolt::bench {

template <typename Fn>
double TimeNs(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

template <typename Subject, typename Baseline>
void Interleaved(benchmark::State& state, std::string_view baseline_name, Subject subject, Baseline baseline) {
  std::vector<double> subject_ns, baseline_ns;
  for (auto _ : state) {
    baseline_ns.push_back(baseline());
    const double ns = subject();
    subject_ns.push_back(ns);
    state.SetIterationTime(ns / 1e9);
  }
  const double subject_median = Median(subject_ns);
  const double baseline_median = Median(baseline_ns);
  state.counters["median_us"] = subject_median / 1e3;
  state.counters[std::string(baseline_name) + "_median_us"] = baseline_median / 1e3;
  if (baseline_median > 0) state.counters["x_" + std::string(baseline_name)] = subject_median / baseline_median;
}

}  // namespace zolt::bench
