// The mirror lanes and the OfficeCLI bridge, each against a baseline timed in
// the same run:
//  - one mirror transaction with its archive download (64 MiB) and digest
//    from a loopback lane (x_curl_sha256sum: curl(1) of the same archive to a
//    file, then sha256sum(1) of it);
//  - one tools/call relayed by the bridge to the OfficeCLI stand-in's mcp
//    (x_bare_pipe: the same request written to a pipe into a second copy of
//    the stand-in and its answer line read back).
//
//   bench_mirrorlane --benchmark_min_time=1x

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installtask/mirror_engine.h"
#include "backend/adapters/cliinstall/installtask/mirror_lane_testing.h"
#include "backend/adapters/officecli/bridge.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/sysproc/command.h"
#include "bench/support/interleaved.h"
#include "bench/support/shell_command.h"

namespace {

using namespace zolt;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace it = zolt::cliinstall::installtask;
using zolt::bench::TimeNs;

constexpr std::int64_t kArchiveSize = 64ll << 20;

fs::path BenchDir(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / fmt::format("zolt-bench-{}-{}", name, ::getpid());
}

void BM_MirrorArchiveWithDigest(benchmark::State& state) {
  const fs::path dir = BenchDir("mirrorlane");
  fs::create_directories(dir);
  {
    it::MirrorLanes lanes(dir / "mirror");
    const cliinstall::lanes::LaneContract contract =
        cliinstall::lanes::OfficeLaneContract().WithApprovedOriginsForTest(lanes.Origins());
    std::string archive(static_cast<size_t>(kArchiveSize), '\0');
    for (size_t i = 0; i < archive.size(); i += 4096) archive[i] = static_cast<char>(i / 4096);
    lanes.Publish(contract, it::LaneRelease{"rel-1", {{"officecli-linux-x64", archive}}});
    const it::MirrorEngine engine(contract, *mirrorlane::TestOrigins(contract.ApprovedOrigins()),
                                  mirrorlane::OwnerTransport(std::make_shared<netproxy::Transport>()),
                                  it::MirrorTimeouts{15s, 30s, 30s, 10min}, it::SystemTempArchiveFactory());
    const std::string url = lanes.Origins().at("global") + "/office-cli/releases/rel-1/officecli-linux-x64";
    const std::string curl = fmt::format("curl -sf -o '{0}' '{1}' && sha256sum '{0}' > /dev/null",
                                         (dir / "curl.out").string(), url);
    zolt::bench::Interleaved(
        state, "curl_sha256sum",
        [&]() -> double {
          Result<it::MirrorTransaction> tx = Fail("not run");
          const double ns = TimeNs([&] { tx = engine.Attempt(ctx::Context::Background(), "global", "officecli-linux-x64", true); });
          if (!tx || tx->size != kArchiveSize) state.SkipWithError("the transaction failed");
          if (tx) fs::remove(tx->archive_path);
          return ns;
        },
        [&] { return zolt::bench::TimeShell(state, curl, "curl or sha256sum failed"); });
    state.SetBytesProcessed(state.iterations() * kArchiveSize);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_MirrorArchiveWithDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BridgeToolsCall(benchmark::State& state) {
  const fs::path home = BenchDir("bridge");
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"officecli_view","arguments":{}}})";
  {
    officecli::MCPBridge bridge(officecli::spawnManagedOffice, 60s);
    bridge.SetCandidate("bench", ZOLT_OFFICECLI_STANDIN, {}, "");
    if (!bridge.Relay(ctx::Context::Background(), request)) state.SkipWithError("the bridge did not start");

    sysproc::Cmd bare = sysproc::Command(ZOLT_OFFICECLI_STANDIN, {"mcp"});
    sys::UniqueFd in = *bare.StdinPipe();
    sys::UniqueFd out = *bare.StdoutPipe();
    if (!bare.Start()) state.SkipWithError("the bare stand-in did not start");
    const std::string line = request + "\n";
    std::string buffer;
    const auto bare_round_trip = [&] {
      if (::write(in.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
      char chunk[4096];
      while (buffer.find('\n') == std::string::npos) {
        const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      buffer.erase(0, buffer.find('\n') + 1);
      return true;
    };
    zolt::bench::Interleaved(
        state, "bare_pipe",
        [&]() -> double {
          bool ok = false;
          const double ns =
              TimeNs([&] { ok = bridge.Relay(ctx::Context::Background(), request).has_value(); });
          if (!ok) state.SkipWithError("the relayed call failed");
          return ns;
        },
        [&]() -> double {
          bool ok = false;
          const double ns = TimeNs([&] { ok = bare_round_trip(); });
          if (!ok) state.SkipWithError("the bare round trip failed");
          return ns;
        });
    in = sys::UniqueFd();
    (void)bare.Wait();
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_BridgeToolsCall)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
