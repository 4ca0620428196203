// The install pipeline's two costly steps, each against a baseline timed in
// the same run:
//  - the acquire of a 256 MiB asset over HTTPS from the mirror stand-in with
//    its streaming SHA-256 (x_curl_sha256sum: curl(1) to a file, then
//    sha256sum(1) of it);
//  - the eight OfficeCLI smoke vectors in contained process trees with their
//    scope and releases, on the OfficeCLI stand-in (x_bare_spawns: eight
//    plain spawns of the stand-in).
//
//   bench_cliinstall --benchmark_min_time=1x

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installtask/download.h"
#include "backend/adapters/cliinstall/installtask/installtask_testing.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/sysproc/command.h"
#include "bench/support/interleaved.h"
#include "bench/support/shell_command.h"
#include "testsupport/child_process.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;
using zolt::bench::TimeNs;

constexpr std::int64_t kAssetSize = 256ll << 20;

// The asset on a TLS mirror stand-in, started once for the binary.
struct MirrorFixture {
  fs::path dir;
  std::unique_ptr<testsupport::ChildProcess> mirror;
  std::string url;
  std::shared_ptr<netproxy::Transport> transport = std::make_shared<netproxy::Transport>();

  MirrorFixture() {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / fmt::format("zolt-bench-cliinstall-{}", ::getpid());
    fs::create_directories(dir / "root");
    {
      std::ofstream out(dir / "root" / "asset.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::int64_t i = 0; i < kAssetSize / static_cast<std::int64_t>(block.size()); ++i) {
        for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j / 4096);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    auto child = testsupport::SpawnProgram(
        ZOLT_MIRROR_STANDIN, {"--root", (dir / "root").string(), "--state", (dir / "state").string(), "--tls"});
    if (!child) std::abort();
    mirror = std::make_unique<testsupport::ChildProcess>(std::move(*child));
    for (int i = 0; i < 3000 && !fs::exists(dir / "state" / "ports.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream ports(dir / "state" / "ports.json");
    const int port = nlohmann::json::parse(ports)["main"].get<int>();
    url = fmt::format("https://127.0.0.1:{}/asset.bin", port);
    transport->options().ca_file_for_test = (dir / "state" / "ca.pem").string();
  }
  ~MirrorFixture() {
    (void)mirror->Kill();  // The stand-in only ends when told to.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static MirrorFixture& Get() {
    static MirrorFixture fixture;
    return fixture;
  }
};

void BM_AcquireStreamingSha256(benchmark::State& state) {
  MirrorFixture& f = MirrorFixture::Get();
  const fs::path part = f.dir / "asset.part";
  const std::string curl = fmt::format("curl -s --cacert '{}' -o '{}' '{}' && sha256sum '{}' > /dev/null",
                                       (f.dir / "state" / "ca.pem").string(), (f.dir / "curl.out").string(), f.url,
                                       (f.dir / "curl.out").string());
  zolt::bench::Interleaved(
      state, "curl_sha256sum",
      [&]() -> double {
        fs::remove(part);
        const netproxy::Client client(f.transport);
        Result<cliinstall::installtask::Downloaded> got = Result<cliinstall::installtask::Downloaded>(
            Fail("not run"));
        const double ns = TimeNs([&] {
          got = cliinstall::installtask::StreamToPart(ctx::Context::Background(), client, f.url, part, kAssetSize,
                                                      std::chrono::minutes(10), [](int64_t, int64_t) {});
        });
        if (!got || got->bytes != kAssetSize) state.SkipWithError("the acquire failed");
        return ns;
      },
      [&] { return zolt::bench::TimeShell(state, curl, "curl or sha256sum failed"); });
  state.SetBytesProcessed(state.iterations() * kAssetSize);
}
BENCHMARK(BM_AcquireStreamingSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OfficeSmokeVectors(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path home =
      fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / fmt::format("zolt-bench-smoke-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // The direct profile's smoke commands; its source is never reached here.
  const cliinstall::profiles::Profile p = cliinstall::installtask::DirectProfile(9);
  cliinstall::installtask::Options options;
  options.dest_root = home / "dest";
  auto task = cliinstall::installtask::New(p, options);
  if (!task) {
    state.SkipWithError(task.error().Text().c_str());
    return;
  }
  zolt::bench::Interleaved(
      state, "bare_spawns",
      [&]() -> double {
        bool ok = false;
        const double ns = TimeNs([&] { ok = (*task)->RunFullSmokeBin(ctx::Context::Background(), ZOLT_OFFICECLI_STANDIN).has_value(); });
        if (!ok) state.SkipWithError("the smoke vectors failed");
        return ns;
      },
      [&]() -> double {
        return TimeNs([&] {
          for (int i = 0; i < 8; ++i) (void)sysproc::Command(ZOLT_OFFICECLI_STANDIN, {"--version"}).Output();
        });
      });
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_OfficeSmokeVectors)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
