// `zolt --managed-package status <id>` as a whole process, the way a skill
// asks whether its package is there, against `zolt --version` in the same
// loop (x_zolt_version): what resolving the profile, reading the policy and
// answering costs beyond loading the program.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"
#include "bench/support/interleaved.h"
#include "bench/support/run_quiet.h"

extern char** environ;

namespace {

using zolt::bench::BenchDir;
using zolt::bench::Interleaved;
using zolt::bench::RunQuiet;
using zolt::bench::TimeNs;

// This environment with HOME and the agent home in `home`.
std::vector<std::string> EnvFor(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    if (e.starts_with("HOME=") || e.starts_with("ZOLT_")) continue;
    env.emplace_back(e);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("ZOLT_AGENT_DIR=" + (home / ".zolt" / "agent").string());
  return env;
}

const std::vector<std::string> kVersion = {ZOLT_EXE, "--version"};

void BM_ManagedPackageStatus(benchmark::State& state) {
  const BenchDir dir;
  const std::vector<std::string> env = EnvFor(dir.path());
  const std::vector<std::string> status = {ZOLT_EXE, "--managed-package", "status", "klipra"};
  Interleaved(
      state, "zolt_version", [&] { return TimeNs([&] { RunQuiet(status, env); }); },
      [&] { return TimeNs([&] { RunQuiet(kVersion, env); }); });
}
BENCHMARK(BM_ManagedPackageStatus)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
