// Whole-process figures of the engine supervisor: from Start to a running
// engine (the stand-in), and the fresh digest of the executable that every
// spawn computes.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;

void BM_StartToRunning(benchmark::State& state) {
  zolt::testsupport::TempHome home;
  ::setenv("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN, 1);
  for (auto _ : state) {
    state.PauseTiming();
    const int port = zolt::sidecar::PickUnusedLoopbackPort().value_or(0);
    ::setenv("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port).c_str(), 1);
    auto supervisor = zolt::sidecar::Supervisor::New(home.agent_home().string());
    supervisor->record().tunables.spawn_ready_poll_interval = 5ms;
    state.ResumeTiming();
    if (!supervisor->Start() || !supervisor->WaitForRunning(30s)) {
      state.SkipWithError("the engine did not reach running");
      break;
    }
    state.PauseTiming();
    supervisor->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-spawn integrity check hashes the whole executable without a cache.
void BM_SpawnRehashOfTheExecutable(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = zolt::sidecar::BinaryFileDigest(ZOLT_ENGINE_STANDIN);
    if (!digest) {
      state.SkipWithError("the executable could not be hashed");
      break;
    }
    benchmark::DoNotOptimize(*digest);
  }
}
BENCHMARK(BM_SpawnRehashOfTheExecutable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
