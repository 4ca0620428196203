// What starting a named task costs: safego::Go until its function has run
// against a bare std::thread started and joined.

#include <latch>
#include <thread>

#include <benchmark/benchmark.h>

#include "backend/primitives/safego/safego.h"

namespace {

void BM_BareThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] {});
    thread.join();
  }
}
BENCHMARK(BM_BareThread)->Unit(benchmark::kMicrosecond);

void BM_Go(benchmark::State& state) {
  for (auto _ : state) {
    std::latch ran(1);
    zolt::safego::Go("bench-task", [&ran] { ran.count_down(); });
    ran.wait();
  }
}
BENCHMARK(BM_Go)->Unit(benchmark::kMicrosecond);

}  // namespace
