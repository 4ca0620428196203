// Forwarding the engine's event stream through the bridge (reading, framing
// checks, cursor, one page frame encoded per event) against reading the same
// stream with a bare libcurl GET that only collects the bytes, alternating
// within one run (x_bare_curl). Events of 1 KiB and of 1 MiB; each iteration
// is one connection that carries a hello and the events, then ends. The
// engine is the stand-in under the real supervisor, scripted to serve the
// same stream to every connection.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/gatewaystream/gatewaystream.h"
#include "bench/support/bare_curl.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "bench/support/standin_engine.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;
using namespace zolt;
using nlohmann::json;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;
namespace gs = zolt::sidecar::gatewaystream;

struct Fixture {
  testsupport::TempHome home;
  std::unique_ptr<sidecar::Supervisor> supervisor;
  std::string base;
  std::string token;

  Fixture() {
    supervisor = bench::RunningStandinEngine(home.agent_home(), /*scriptable=*/true);
    base = supervisor->EndpointURL();
    token = gatewayauth::ReadToken(home.agent_home()).value_or("");
  }
  static Fixture& Get() {
    static Fixture* fixture = new Fixture();
    return *fixture;
  }

  // Every connection gets a hello and `count` events whose data lines are
  // `line_bytes` long.
  void Script(int count, std::uint64_t line_bytes) const {
    json steps = json::array({{{"hello", {{"streamId", "B"}, {"generation", 1}, {"newestSeq", 0}}}}});
    for (int seq = 1; seq <= count; ++seq) {
      steps.push_back({{"event", {{"streamId", "B"}, {"generation", 1}, {"seq", seq}, {"line_bytes", line_bytes}}}});
    }
    const std::string body = json{{"connections", json::array({{{"steps", steps}}})}}.dump();
    auto request = gatewayauth::NewRequest(ctx::Context::Background(), base, token, "PUT", "/api/standin/events", body);
    if (!request) Die("bad script request");
    auto answer = gatewayauth::Send(gatewayauth::NoProxyClient(10s), std::move(*request), 1 << 20);
    if (!answer || answer->status_code != 200) Die("the engine refused the script");
  }
};

// One bridge connection until `count` events reached the page.
double BridgeRead(int count) {
  Fixture& f = Fixture::Get();
  std::mutex mu;
  std::condition_variable cv;
  int forwarded = 0;
  std::size_t bytes = 0;
  auto bridge = gs::New(gs::Options{
      .emit =
          [&](std::string_view, const gs::Frame& frame) {
            const std::string payload = gs::EncodeFrame(frame);
            if (frame.type != "event") return;
            std::lock_guard lock(mu);
            bytes += payload.size();
            ++forwarded;
            cv.notify_all();
          },
      .endpoint = [&f] { return gs::Endpoint{.base_url = f.base, .token = f.token, .usable = true}; }});
  const double ns = TimeNs([&] {
    bridge->Start(ctx::Context::Background());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return forwarded >= count; })) Die("the bridge did not forward every event");
  });
  bridge->Stop();
  benchmark::DoNotOptimize(bytes);
  return ns;
}

void BM_StreamForwarding(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto line_bytes = static_cast<std::uint64_t>(state.range(1));
  Fixture& f = Fixture::Get();
  f.Script(count, line_bytes);
  bench::BareCurl bare(f.base + "/api/agent/events",
                      {"Authorization: Bearer " + f.token, "Accept: text/event-stream", "Cache-Control: no-cache"});
  Interleaved(state, "bare_curl", [count] { return BridgeRead(count); },
              [&] { return TimeNs([&] { bare.Perform(nullptr, {200}); }); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count * static_cast<std::int64_t>(line_bytes));
}
// 1 KiB events, 1000 per connection; 1 MiB events, 16 per connection.
BENCHMARK(BM_StreamForwarding)->Args({1000, 1024})->Args({16, 1024 * 1024})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture::Get().supervisor->Close();
  benchmark::Shutdown();
  return 0;
}
