// What the teardown costs when every owner stops at once: from the guard's
// teardown start through the parallel run to its finish, against the grace
// period the run would wait at worst. "of_grace" is that time as a share of
// the grace period and must stay far below 1.

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/appwiring/quitguard/exit_guard.h"
#include "backend/appwiring/shutdown/coordinator.h"

namespace {

using namespace std::chrono_literals;
namespace shutdown = zolt::shutdown;

void BM_TeardownAllQuick(benchmark::State& state) {
  std::vector<shutdown::Owner> owners(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < owners.size(); ++i) {
    owners[i].name = "owner_" + std::to_string(i);
    owners[i].critical = i < 4;
    owners[i].run = [](const zolt::ctx::Context&) -> std::optional<zolt::Error> { return std::nullopt; };
  }
  const shutdown::Coordinator coordinator({.grace = 800ms, .budget = 20s});
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    zolt::quitguard::ExitGuard guard({.exit = [](int) {}, .pending = {}, .report = [](auto, auto) {}});
    guard.BeginTeardown(30s);
    benchmark::DoNotOptimize(coordinator.Run(zolt::ctx::Context::Background(), owners));
    guard.Finish();
    total += std::chrono::steady_clock::now() - start;
  }
  state.counters["of_grace"] =
      std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations()) /
      std::chrono::duration<double>(coordinator.Grace()).count();
}
BENCHMARK(BM_TeardownAllQuick)->Arg(1)->Arg(12)->Arg(39)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
