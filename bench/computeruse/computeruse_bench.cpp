// Observer cycles of a held computer-use permit (admission check, one
// "exchange" on the private route with its fresh direct client, fact intake
// and the indicator update) against bare POSTs of the same body with the same
// credential through a kept-alive client, alternating within one run
// (x_bare_post). Each side makes kCycles round trips per sample; the
// observer's are driven by wakes so that only one side talks to the engine
// at a time. The engine is the stand-in under the real supervisor.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/computeruse/contract.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/netproxy/transport.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "bench/support/standin_engine.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;
using namespace zolt;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

constexpr int kCycles = 10;

struct Fixture {
  testsupport::TempHome home;
  std::unique_ptr<sidecar::Supervisor> supervisor;
  std::string url;
  std::string secret;
  std::string body;
  std::mutex mu;
  std::condition_variable observed;
  std::uint64_t cycles = 0;  // Guarded by mu.

  Fixture() {
    supervisor = bench::RunningStandinEngine(home.agent_home());
    url = supervisor->EndpointURL() + std::string(sidecar::computeruse::kRoute);
    sidecar::Record& record = supervisor->record();
    {
      const std::lock_guard lock(record.mu);
      secret = record.computer_use_process.secret;
      // Cycles come only from wakes.
      record.computer_use_timings.tick = 24h;
      record.computer_use_timings.activity_deadline = 24h;
      body = sidecar::computeruse::EncodeWire({.producer_id = record.computer_use_process.producer,
                                               .owner_key = "bench-owner",
                                               .session_id = "bench-session",
                                               .operation_id = "bench-op",
                                               .command = "exchange",
                                               .activation = "act-1"});
    }
    supervisor->SetComputerUsePresentation(
        {.observe = [this](const sidecar::computeruse::ComputerUsePresentationOwner&, bool, bool) -> Result<void> {
          const std::lock_guard lock(mu);
          ++cycles;
          observed.notify_all();
          return Ok();
        }});
    const auto prepared = supervisor->PrepareComputerUse({.owner_key = "bench-owner",
                                                          .session_id = "bench-session",
                                                          .operation_id = "bench-op",
                                                          .mode = "host",
                                                          .presentation_id = "bench-indicator"});
    if (!prepared) Die("prepare failed");
  }
  static Fixture& Get() {
    static Fixture* fixture = new Fixture();
    return *fixture;
  }
};

double ObserverCycles() {
  Fixture& f = Fixture::Get();
  return TimeNs([&] {
    for (int i = 0; i < kCycles; ++i) {
      std::unique_lock lock(f.mu);
      const std::uint64_t before = f.cycles;
      lock.unlock();
      f.supervisor->ComputerUsePolicyChanged();
      lock.lock();
      if (!f.observed.wait_for(lock, 10s, [&] { return f.cycles > before; })) Die("the observer stopped");
    }
  });
}

double BarePosts() {
  Fixture& f = Fixture::Get();
  static const netproxy::Client client(std::make_shared<netproxy::Transport>());
  return TimeNs([&] {
    for (int i = 0; i < kCycles; ++i) {
      auto request = netproxy::NewRequest(ctx::Context::Background(), "POST", f.url, f.body);
      if (!request) Die("bad URL");
      request->header.Set("Content-Type", "application/json");
      request->header.Set(std::string(sidecar::computeruse::kCredentialHeader), f.secret);
      auto answer = client.Do(std::move(*request));
      if (!answer || answer->status != 200 || !netproxy::ReadAll(*answer->body, 131072)) Die("bare POST failed");
    }
  });
}

void BM_ObserverExchanges(benchmark::State& state) { Interleaved(state, "bare_post", ObserverCycles, BarePosts); }
BENCHMARK(BM_ObserverExchanges)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture::Get().supervisor->Close();
  benchmark::Shutdown();
  return 0;
}
