// How long the engine is away after it crashes: from a SIGKILL of a ready
// engine (the stand-in) until the engine the supervisor starts next answers,
// back-off and the check of the old port included. Every iteration first
// times a start of the same supervisor from Start to a running engine on a
// fresh agent home, so drift of the machine affects both alike; the
// "x_first_start" counter is the crash-to-running time over that first start.
// The reported time is the crash-to-running time.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sidecar = zolt::sidecar;

// The pid of the running engine once it is one other than `previous`; 0 when
// none comes within the wait.
int WaitForRunningOtherThan(sidecar::Record& r, int previous) {
  int running = 0;
  std::unique_lock lock(r.mu);
  r.cond.wait_for(lock, 60s, [&] {
    const auto* status = std::get_if<sidecar::StatusRunning>(&r.status);
    running = status != nullptr && status->pid != previous ? status->pid : 0;
    return running != 0;
  });
  return running;
}

void BM_CrashToRunningAgain(benchmark::State& state) {
  ::setenv("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN, 1);
  double first_total = 0;
  double again_total = 0;
  for (auto _ : state) {
    // A fresh home each time: kills of ready engines count toward safe boot.
    zolt::testsupport::TempHome home;
    const int port = sidecar::PickUnusedLoopbackPort().value_or(0);
    ::setenv("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port).c_str(), 1);
    auto supervisor = sidecar::Supervisor::New(home.agent_home().string());
    sidecar::Record& r = supervisor->record();
    r.tunables.spawn_ready_poll_interval = 5ms;

    const auto started = Clock::now();
    if (!supervisor->Start()) {
      state.SkipWithError("the supervisor did not start");
      break;
    }
    const int first = WaitForRunningOtherThan(r, 0);
    const auto running = Clock::now();
    if (first == 0) {
      state.SkipWithError("the engine did not reach running");
      break;
    }

    const auto killed = Clock::now();
    ::kill(first, SIGKILL);
    const int again = WaitForRunningOtherThan(r, first);
    const auto back = Clock::now();
    if (again == 0) {
      state.SkipWithError("the engine did not come back");
      break;
    }
    const double first_s = std::chrono::duration<double>(running - started).count();
    const double again_s = std::chrono::duration<double>(back - killed).count();
    first_total += first_s;
    again_total += again_s;
    state.SetIterationTime(again_s);
    supervisor->Close();
  }
  if (first_total > 0) state.counters["x_first_start"] = again_total / first_total;
}
BENCHMARK(BM_CrashToRunningAgain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
