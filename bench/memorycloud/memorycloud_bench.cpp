// A 16 MiB memory snapshot exported through the memory cloud port (its
// feature probe, the bounded read of the answer and the digest check
// included) against a bare libcurl POST of the same engine route with the
// same bearer token on a kept-alive connection of its own, alternating
// within one run (x_bare_curl). The engine is the stand-in under the real
// supervisor, holding a snapshot installed through the port before the
// first iteration.

#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/sidecar/memorycloud/port.h"
#include "bench/support/bare_curl.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "bench/support/standin_engine.h"
#include "testsupport/temp_home.h"

namespace {

using namespace zolt;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

constexpr const char* kRoute = "/api/memory/cloud/snapshot/export";
constexpr std::size_t kSnapshotBytes = 16 << 20;

// One engine and one port for the whole binary.
struct Fixture {
  testsupport::TempHome home;
  std::unique_ptr<sidecar::Supervisor> supervisor;
  std::shared_ptr<sidecar::memorycloud::MemoryCloudKernel> port;
  std::string url;
  std::string authorization;

  Fixture() {
    supervisor = bench::RunningStandinEngine(home.agent_home());
    port = sidecar::memorycloud::KernelMemoryCloudPort(supervisor.get());
    std::string snapshot(kSnapshotBytes, 's');
    for (std::size_t i = 0; i < snapshot.size(); i += 4096) snapshot[i] = static_cast<char>('a' + (i / 4096) % 26);
    if (auto installed = port->Install(ctx::Context::Background(), 1, snapshot); !installed) {
      Die("installing the snapshot failed: " + installed.error().Text());
    }
    url = supervisor->EndpointURL() + kRoute;
    authorization = "Authorization: Bearer " + gatewayauth::ReadToken(home.agent_home()).value_or("");
  }
  static Fixture& Get() {
    // Made on first use; Close in main stops its engine before the program's
    // statics go, which the supervisor's logging still needs.
    static Fixture* fixture = new Fixture();
    return *fixture;
  }
  static void Close() { Get().supervisor->Close(); }
};

void BM_ExportThroughPort(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  bench::BareCurl bare(f.url, {f.authorization});
  const std::string empty;
  Interleaved(
      state, "bare_curl",
      [&] {
        return TimeNs([&] {
          auto exported = f.port->Export(ctx::Context::Background());
          if (!exported || exported->Snapshot.size() != kSnapshotBytes || exported->ContentDigest.empty()) {
            Die("export through the port failed");
          }
        });
      },
      [&] { return TimeNs([&] { bare.Perform(&empty, {200}); }); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSnapshotBytes);
}
BENCHMARK(BM_ExportThroughPort)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture::Close();
  benchmark::Shutdown();
  return 0;
}
