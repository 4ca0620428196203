// The engine's spawn environment, each against a bare counterpart alternating
// within one run (x_<baseline>):
//   one whole assembly of the environment (every leg, `auth.yaml` with keys,
//   a parent environment of 200 entries), against copying that environment;
//   the engine log tail for failure reports on a 1 GiB log, against
//   `tail -n 20` of the same file.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/spawnenv/gateway_env.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "bench/support/die.h"
#include "bench/support/bench_dir.h"
#include "bench/support/interleaved.h"

extern char** environ;

namespace {

using zolt::bench::Die;
using zolt::bench::BenchDir;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

std::vector<std::string> CopyEnviron() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

void BM_AssembleSpawnEnvironment(benchmark::State& state) {
  BenchDir dir;
  const auto home = dir.path() / "agent";
  std::filesystem::create_directories(home);
  std::ofstream(home / "auth.yaml") << "openai:\n  type: api_key\n  key: sk-bench\nanthropic:\n  key: sk-bench-2\n";
  // Pad the parent environment to 200 entries.
  for (int i = static_cast<int>(CopyEnviron().size()); i < 200; ++i) {
    ::setenv(fmt::format("BENCH_PAD_{}", i).c_str(), "some value of a typical length /usr/local/bin", 1);
  }
  ::setenv("NO_PROXY", "10.20.0.0/16,localhost", 1);
  ::setenv("ZOLT_DAEMON_PROXY_HTTPS_PROXY", "http://proxy.example:3128", 1);
  auto supervisor = zolt::sidecar::Supervisor::New(home);
  zolt::sidecar::Record& record = supervisor->record();
  std::size_t sink = 0;
  Interleaved(
      state, "copy_environ",
      [&] {
        return TimeNs([&] {
          auto assembled = record.AssembleDaemonSpawnEnvWithNodeRuntime({}, "http://127.0.0.1:9700", false, false,
                                                                       false, nullptr);
          sink += assembled.env.size();
        });
      },
      [&] { return TimeNs([&] { sink += CopyEnviron().size(); }); });
  benchmark::DoNotOptimize(sink);
  supervisor->Close();
}
BENCHMARK(BM_AssembleSpawnEnvironment)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TailOfAHugeLog(benchmark::State& state) {
  BenchDir dir;
  const std::string path = (dir.path() / "sidecar.log").string();
  {
    // 1 GiB, sparse but for its last MiB of ordinary log lines.
    std::string tail;
    for (int i = 0; tail.size() < (1u << 20); ++i) {
      tail += fmt::format("2024/03/05 07:08:09 [be][info] sidecar: line {} of the engine log\n", i);
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    const off_t size = off_t{1} << 30;
    if (fd < 0 || ::ftruncate(fd, size - static_cast<off_t>(tail.size())) != 0 ||
        ::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())) !=
            static_cast<ssize_t>(tail.size())) {
      Die("cannot write the log");
    }
    ::close(fd);
  }
  std::size_t sink = 0;
  Interleaved(
      state, "tail_n_20",
      [&] {
        return TimeNs([&] { sink += zolt::sidecar::spawnenv::TailLogFile(path, 20).value_or("").size(); });
      },
      [&] {
        return TimeNs([&] {
          posix_spawn_file_actions_t actions;
          posix_spawn_file_actions_init(&actions);
          posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
          const char* argv[] = {"tail", "-n", "20", path.c_str(), nullptr};
          pid_t pid = 0;
          if (posix_spawnp(&pid, "tail", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            Die("cannot run tail");
          }
          posix_spawn_file_actions_destroy(&actions);
          int status = 0;
          ::waitpid(pid, &status, 0);
        });
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_TailOfAHugeLog)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
