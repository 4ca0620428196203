// The integration relay's call once its proof is cached, from 1 and from 64
// callers at once, against a bare libcurl GET of the same engine route with
// the same bearer token on a kept-alive connection of its own, alternating
// within one run (x_bare_curl); and, to tell the relay's own share from the
// HTTP layer's, against the same GET through a plain client of the program's
// HTTP layer (x_netproxy_client). The engine is the stand-in under the real
// supervisor; the relay's clock stands still, so the proof made before the
// first iteration stays cached throughout.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/primitives/netproxy/transport.h"
#include "bench/support/bare_curl.h"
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

constexpr const char* kRoute = "/api/health";

// One engine and one relay for the whole binary.
struct Fixture {
  testsupport::TempHome home;
  sidecar::relay::testing::ScopedAdapters adapters;
  std::unique_ptr<sidecar::Supervisor> supervisor;
  clock::FakeClock still{std::chrono::system_clock::now()};
  std::unique_ptr<sidecar::relay::GatewayHTTPRelay> relay;
  std::string url;
  std::string bearer;
  std::string authorization;

  Fixture() {
    supervisor = bench::RunningStandinEngine(home.agent_home());
    relay = sidecar::relay::NewIntegrationRelayForTest(supervisor.get(), still);
    if (auto first = relay->Do(ctx::Context::Background(), "GET", kRoute, {}, ""); !first) {
      Die("the first relayed call failed: " + first.error().Text());
    }
    url = supervisor->EndpointURL() + kRoute;
    bearer = "Bearer " + gatewayauth::ReadToken(home.agent_home()).value_or("");
    authorization = "Authorization: " + bearer;
  }
  static Fixture& Get() {
    // Made on first use; Close in main stops its engine before the program's
    // statics go, which the supervisor's logging still needs.
    static Fixture* fixture = new Fixture();
    return *fixture;
  }
  static void Close() {
    Fixture& f = Get();
    f.relay->Close();
    f.supervisor->Close();
  }
};

double RelayedCall() {
  Fixture& f = Fixture::Get();
  return TimeNs([&] {
    auto answer = f.relay->Do(ctx::Context::Background(), "GET", kRoute, {}, "");
    if (!answer || answer->status != 200) Die("relayed call failed");
  });
}

void BM_RelayCallWithCachedProof(benchmark::State& state) {
  // One handle per caller thread.
  Fixture& f = Fixture::Get();
  bench::BareCurl bare(f.url, {f.authorization});
  Interleaved(state, "bare_curl", RelayedCall, [&] { return TimeNs([&] { bare.Perform(nullptr, {200}); }); });
}
BENCHMARK(BM_RelayCallWithCachedProof)->Threads(1)->Threads(64)->UseManualTime();

// The same GET through a client of the HTTP layer with a pool of its own,
// the body read whole.
double ClientCall() {
  Fixture& f = Fixture::Get();
  static const netproxy::Client client(std::make_shared<netproxy::Transport>());
  return TimeNs([&] {
    auto request = netproxy::NewRequest(ctx::Context::Background(), "GET", f.url);
    if (!request) Die("bad URL");
    request->header.Set("Authorization", f.bearer);
    auto answer = client.Do(std::move(*request));
    if (!answer || answer->status != 200 || !netproxy::ReadAll(*answer->body, 1 << 20)) Die("client call failed");
  });
}

void BM_RelayCallAgainstHTTPClient(benchmark::State& state) {
  Interleaved(state, "netproxy_client", RelayedCall, ClientCall);
}
BENCHMARK(BM_RelayCallAgainstHTTPClient)->Threads(1)->Threads(64)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture::Close();
  benchmark::Shutdown();
  return 0;
}
