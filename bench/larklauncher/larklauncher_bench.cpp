// The Lark launcher check on a current launcher (size and SHA-256 of the
// running executable against its copy), against one `cp` of the executable
// alternating within one run (x_cp).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/spawnenv/lark_launcher.h"
#include "bench/support/bench_dir.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

extern char** environ;

namespace {

using zolt::bench::BenchDir;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

void BM_LarkLauncherCheckWhenCurrent(benchmark::State& state) {
  BenchDir dir;
  const auto home = dir.path() / "agent";
  const auto launcher = zolt::sidecar::spawnenv::EnsureLarkLauncher(home);
  if (!launcher) Die("cannot prepare the launcher");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string copy = (dir.path() / "cp-copy").string();
  bool sink = true;
  Interleaved(
      state, "cp",
      [&] { return TimeNs([&] { sink = sink && zolt::sidecar::spawnenv::EnsureLarkLauncher(home).has_value(); }); },
      [&] {
        return TimeNs([&] {
          const char* argv[] = {"cp", self.c_str(), copy.c_str(), nullptr};
          pid_t pid = 0;
          if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            Die("cannot run cp");
          }
          int status = 0;
          ::waitpid(pid, &status, 0);
        });
      });
  if (!sink) Die("the launcher check failed");
}
BENCHMARK(BM_LarkLauncherCheckWhenCurrent)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
