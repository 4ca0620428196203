// The verified runtime stores, each against a baseline timed in the same run:
//  - Ensure of an ffmpeg pair that is already live (one pointer read and two
//    file probes behind the single-flight call) (x_two_stats: two plain
//    stat(2) calls of the live files);
//  - the lane download of a 64 MiB bundle into its part file, hashed as it
//    streams, after its SHA256SUMS fetch (x_curl_sha256sum: curl(1) of the
//    same bundle to a file, then sha256sum(1) of it).
//
//   bench_runtimestores --benchmark_min_time=0.05

#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include "backend/adapters/ffmpegruntime/ffmpegruntime.h"
#include "backend/adapters/mirrorlane/fetch.h"
#include "backend/adapters/mirrorlane/store_lanes_testing.h"
#include "backend/primitives/netproxy/transport.h"
#include "bench/support/bench_dir.h"
#include "bench/support/interleaved.h"
#include "bench/support/shell_command.h"

namespace {

using namespace zolt;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zolt::bench::TimeNs;

constexpr int64_t kBundleSize = 64ll << 20;

void BM_FfmpegAlreadyInstalled(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  mirrorlane::testing::StoreLanes lanes(dir.path());
  const nlohmann::ordered_json manifest = {{"schema", 1},
                                           {"name", "ffmpeg"},
                                           {"version", "9.0.1-zolt.1"},
                                           {"target", "aarch64-apple-darwin"},
                                           {"license", "LGPL-2.1-or-later"},
                                           {"files", {"bin/ffmpeg", "bin/ffprobe"}}};
  lanes.Publish("ffmpeg/9.0.1-zolt.1", "ffmpeg-9.0.1-zolt.1-aarch64-apple-darwin.zip",
                mirrorlane::testing::ZipBytes({{"manifest.json", manifest.dump()},
                                               {"bin/ffmpeg", "ffmpeg", 0755},
                                               {"bin/ffprobe", "ffprobe", 0755}}));
  auto store = ffmpegruntime::New((dir.path() / "ffmpeg").string(), lanes.Origins(), nullptr, "darwin", "arm64", {});
  if (!store || !(*store)->Ensure(ctx::Context::Background(), {.Version = "9.0.1-zolt.1"})) {
    state.SkipWithError("the first install failed");
    return;
  }
  const std::string ffmpeg = (dir.path() / "ffmpeg/bin/ffmpeg").string();
  const std::string ffprobe = (dir.path() / "ffmpeg/bin/ffprobe").string();
  zolt::bench::Interleaved(
      state, "two_stats",
      [&]() -> double {
        zolt::Result<ffmpegruntime::Result> got = Fail("not run");
        const double ns = TimeNs([&] { got = (*store)->Ensure(ctx::Context::Background(), {.Version = "9.0.1-zolt.1"}); });
        if (!got || !got->AlreadyInstalled) state.SkipWithError("not reported as installed");
        return ns;
      },
      [&] {
        return TimeNs([&] {
          struct ::stat st {};
          benchmark::DoNotOptimize(::lstat(ffmpeg.c_str(), &st));
          benchmark::DoNotOptimize(::lstat(ffprobe.c_str(), &st));
        });
      });
}
BENCHMARK(BM_FfmpegAlreadyInstalled)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BundleDownloadAndVerify(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  mirrorlane::testing::StoreLanes lanes(dir.path());
  std::string bundle(static_cast<size_t>(kBundleSize), '\0');
  for (size_t i = 0; i < bundle.size(); i += 4096) bundle[i] = static_cast<char>(i / 4096);
  const std::string path = lanes.Publish("mcpb/pdf-mcp/1", "pdf-mcp.mcpb", bundle);
  const mirrorlane::Origin origin = mirrorlane::TestOrigins(lanes.Origins())->at("global");
  const netproxy::Client client =
      *mirrorlane::Client(mirrorlane::OwnerTransport(std::make_shared<netproxy::Transport>()), origin, "mcpb", 3);
  const std::string url = *origin.ObjectURL("mcpb", {"pdf-mcp", "1", "pdf-mcp.mcpb"});
  const std::string sums = *origin.ObjectURL("mcpb", {"pdf-mcp", "1", "SHA256SUMS"});
  const fs::path part = dir.path() / "bundle.part";
  const std::string curl =
      fmt::format("curl -sf -o '{0}' '{1}' && sha256sum '{0}' > /dev/null", (dir.path() / "curl.out").string(), url);
  zolt::bench::Interleaved(
      state, "curl_sha256sum",
      [&]() -> double {
        fs::remove(part);
        return TimeNs([&] {
          zolt::Result<std::string> want = mirrorlane::FetchSums(ctx::Context::Background(), client, sums, "pdf-mcp.mcpb", 30s, 262144);
          sha256::Sha256 hash;
          zolt::Result<int64_t> got =
              mirrorlane::StreamToPart(ctx::Context::Background(), client, url, part, hash, 10min, 268435456);
          if (!want || !got || *got != kBundleSize || hash.HexDigest() != *want) state.SkipWithError("the download failed");
        });
      },
      [&] { return zolt::bench::TimeShell(state, curl, "curl or sha256sum failed"); });
  state.SetBytesProcessed(state.iterations() * kBundleSize);
}
BENCHMARK(BM_BundleDownloadAndVerify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
