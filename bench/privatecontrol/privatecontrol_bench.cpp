// One private exchange with the engine (commit under the supervisor's lock,
// a fresh direct client, the bounded read and the ownership proof) against a
// plain PUT of the same route with the same credential through a kept-alive
// client of the HTTP layer, alternating within one run (x_plain_put). The
// engine is the stand-in under the real supervisor.

#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/private_channel.h"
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

constexpr const char* kRoute = "/_desktop/code-restore/v1";
constexpr const char* kHeader = "x-zolt-code-restore-credential";
constexpr const char* kBody = R"({"version":1,"generation":1,"enabled":false})";

struct Fixture {
  testsupport::TempHome home;
  std::unique_ptr<sidecar::Supervisor> supervisor;
  std::string url;
  std::string secret;

  Fixture() {
    supervisor = bench::RunningStandinEngine(home.agent_home());
    url = supervisor->EndpointURL() + kRoute;
    sidecar::Record& record = supervisor->record();
    const std::lock_guard lock(record.mu);
    secret = record.checkpoint_restore_process.secret;
  }
  static Fixture& Get() {
    static Fixture* fixture = new Fixture();
    return *fixture;
  }
};

double PrivateExchange() {
  Fixture& f = Fixture::Get();
  const sidecar::PrivateExchange exchange{.lane = sidecar::PrivateLane::kCheckpointPolicy,
                                          .method = "PUT",
                                          .route = kRoute,
                                          .credential_header = kHeader,
                                          .body = kBody,
                                          .reply_limit = 4096,
                                          .budget = 5s};
  return TimeNs([&] {
    auto reply = f.supervisor->RunPrivateExchange(ctx::Context::Background(), exchange);
    if (!reply || reply->status != 200) Die("private exchange failed");
  });
}

double PlainPut() {
  Fixture& f = Fixture::Get();
  static const netproxy::Client client(std::make_shared<netproxy::Transport>());
  return TimeNs([&] {
    auto request = netproxy::NewRequest(ctx::Context::Background(), "PUT", f.url, kBody);
    if (!request) Die("bad URL");
    request->header.Set("Content-Type", "application/json");
    request->header.Set(kHeader, f.secret);
    auto answer = client.Do(std::move(*request));
    if (!answer || answer->status != 200 || !netproxy::ReadAll(*answer->body, 4096)) Die("plain PUT failed");
  });
}

void BM_PrivateExchangeRoundTrip(benchmark::State& state) { Interleaved(state, "plain_put", PrivateExchange, PlainPut); }
BENCHMARK(BM_PrivateExchangeRoundTrip)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture::Get().supervisor->Close();
  benchmark::Shutdown();
  return 0;
}
