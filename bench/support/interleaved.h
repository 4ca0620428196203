#pragma once
// Times a subject against its baseline within one run: each iteration runs
// the baseline once and the subject once, so a load that comes and goes on
// the machine weighs on both alike. Each side returns the nanoseconds of what
// it measures (most wrap their work in TimeNs; one that must prepare a
// fixture first times only the part that counts). The benchmark's time is
// the subject's; the counters give the mean of both and their ratio,
// x_<baseline> (rare slow runs, such as a log rotation, count), and the ratio
// of their medians, x_<baseline>_p50 (what a typical run costs).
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
  double subject_total = 0, baseline_total = 0;
  for (auto _ : state) {
    const double base = baseline();
    const double ns = subject();
    baseline_ns.push_back(base);
    subject_ns.push_back(ns);
    baseline_total += base;
    subject_total += ns;
    state.SetIterationTime(ns / 1e9);
  }
  if (subject_ns.empty()) return;
  const std::string name(baseline_name);
  const double count = static_cast<double>(subject_ns.size());
  const double subject_median = Median(subject_ns);
  const double baseline_median = Median(baseline_ns);
  // Threads of one benchmark each report theirs; the counters show their mean.
  const auto avg = benchmark::Counter::kAvgThreads;
  state.counters["mean_us"] = benchmark::Counter(subject_total / count / 1e3, avg);
  state.counters[name + "_mean_us"] = benchmark::Counter(baseline_total / count / 1e3, avg);
  if (baseline_total > 0) state.counters["x_" + name] = benchmark::Counter(subject_total / baseline_total, avg);
  if (baseline_median > 0) {
    state.counters["x_" + name + "_p50"] = benchmark::Counter(subject_median / baseline_median, avg);
  }
}

}  // namespace zolt::bench
