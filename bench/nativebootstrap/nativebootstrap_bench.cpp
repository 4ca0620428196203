// What governance costs a spawn: from Start to a running engine (the
// stand-in) when the native host governs it (launch, bootstrap frame on its
// standard input, first signed call and readiness handshake), against the
// same supervisor start of the same binary without an authority, alternating
// within one run (x_ungoverned_start).

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

double StartToRunning(const zolt::testsupport::TempHome& home,
                      const std::shared_ptr<zolt::nativehost::Service>& authority) {
  const std::optional<int> port = zolt::loopbackport::PickUnused();
  if (!port) Die("no free loopback port");
  ::setenv("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(*port).c_str(), 1);
  auto supervisor = zolt::sidecar::Supervisor::New(home.agent_home());
  supervisor->record().tunables.spawn_ready_poll_interval = 5ms;
  if (authority) supervisor->SetNativeHostAuthority(authority);
  const double ns = TimeNs([&] {
    if (!supervisor->Start() || !supervisor->WaitForRunning(30s)) Die("the engine did not reach running");
  });
  supervisor->Close();
  return ns;
}

void BM_GovernedStartToRunning(benchmark::State& state) {
  const zolt::testsupport::TempHome home;
  ::setenv("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN, 1);
  zolt::nativehost::Service::Config config;
  config.enabled = [] { return true; };
  auto service = std::make_shared<zolt::nativehost::Service>(std::move(config));
  auto listener = zolt::nativehost::Listener::Start(*service, {});
  if (!listener) Die("native host listener: " + listener.error().Text());
  Interleaved(state, "ungoverned_start", [&] { return StartToRunning(home, service); },
              [&] { return StartToRunning(home, nullptr); });
}
BENCHMARK(BM_GovernedStartToRunning)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
