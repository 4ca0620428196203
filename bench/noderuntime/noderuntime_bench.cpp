// The Node runtime lookup and its launchers, each against a bare counterpart
// alternating within one run (x_<baseline>):
//   a resolution that probes every candidate directory (the runtime sits in
//   the last one), against a single stat of the node it finds;
//   EnsureShims on a current set (read the marker, stat the launchers),
//   against EnsureShims rewriting the whole set after its marker changed.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "backend/adapters/noderuntime/lookup.h"
#include "backend/adapters/noderuntime/noderuntime_testing.h"
#include "backend/adapters/noderuntime/shims.h"
#include "bench/support/bench_dir.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

namespace {

namespace fs = std::filesystem;
namespace noderuntime = zolt::noderuntime;
using zolt::bench::BenchDir;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

void BM_ResolveThroughEveryCandidate(benchmark::State& state) {
  BenchDir dir;
  const fs::path app = dir.path() / "a/b/c/app";
  fs::create_directories(app);
  // The last candidate: `Resources` three levels above the executable's directory.
  const fs::path runtime_dir = dir.path() / "a/Resources/weixin-bridge/runtime";
  noderuntime::testing::WriteRuntime(runtime_dir);
  const auto candidates = noderuntime::CandidateRuntimeDirs(app / "zolt");
  if (candidates.back() != runtime_dir) Die("the runtime is not in the last candidate directory");
  const std::string node = (runtime_dir / "node").string();
  std::size_t sink = 0;
  Interleaved(
      state, "one_stat",
      [&] {
        return TimeNs([&] {
          const auto runtime = noderuntime::ResolveFrom("linux", app / "zolt", true);
          if (!runtime) Die("no runtime found");
          sink += runtime->node.size();
        });
      },
      [&] {
        return TimeNs([&] {
          struct stat info{};
          sink += static_cast<std::size_t>(::stat(node.c_str(), &info));
        });
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ResolveThroughEveryCandidate)->UseManualTime();

void BM_EnsureShimsWhenCurrent(benchmark::State& state) {
  BenchDir dir;
  const fs::path home = dir.path() / "agent";
  const noderuntime::Runtime runtime{.node = "/opt/rt/bin/node",
                                     .npm_cli = "/opt/rt/lib/node_modules/npm/bin/npm-cli.js",
                                     .npx_cli = "/opt/rt/lib/node_modules/npm/bin/npx-cli.js"};
  const auto ensure = [&] {
    if (auto bin = noderuntime::EnsureShims(home, runtime); !bin) Die(bin.error().Text());
  };
  ensure();
  const fs::path marker = home / "runtime/bin/.zolt-node-shims";
  Interleaved(
      state, "full_rewrite", [&] { return TimeNs(ensure); },
      [&] {
        std::ofstream(marker, std::ios::trunc) << "stale";
        return TimeNs(ensure);
      });
}
BENCHMARK(BM_EnsureShimsWhenCurrent)->UseManualTime();

}  // namespace
