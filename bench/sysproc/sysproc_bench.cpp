// What a process tree costs: spawn and reap of a trivial child through a
// ProcessTree (its keeper included) and through a plain hidden command, each
// with its ratio to a bare posix_spawn + waitpid measured just before in the
// same run (x_bare_spawn); and the verified kill of a 50-member tree.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zolt::sysproc::Cmd;

constexpr const char* kTrivial = "/bin/true";

void BareSpawn() {
  char* const argv[] = {const_cast<char*>(kTrivial), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, kTrivial, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
}

void TreeSpawn() {
  Cmd cmd = zolt::sysproc::Command(kTrivial, {});
  auto tree = zolt::sysproc::NewProcessTree(&cmd, {}).value();
  if (!cmd.Start() || !tree->Attach()) std::abort();
  (void)cmd.Wait();
  tree->Release();
}

void PlainSpawn() {
  if (!zolt::sysproc::Command(kTrivial, {}).Run()) std::abort();
}

// The mean time of a bare spawn, from BM_BareSpawnAndWaitpid, which runs
// first; 0 until it has.
double bare_mean_ns = 0;

template <void (*Spawn)()>
double SpawnAndReap(benchmark::State& state) {
  const auto start = Clock::now();
  for (auto _ : state) Spawn();
  const double mean = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  if (bare_mean_ns > 0) state.counters["x_bare_spawn"] = mean / bare_mean_ns;
  return mean;
}

void BM_BareSpawnAndWaitpid(benchmark::State& state) { bare_mean_ns = SpawnAndReap<BareSpawn>(state); }
void BM_PlainCommandSpawnAndReap(benchmark::State& state) { SpawnAndReap<PlainSpawn>(state); }
void BM_ProcessTreeSpawnAndReap(benchmark::State& state) { SpawnAndReap<TreeSpawn>(state); }

void BM_KillTreeOf50(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Cmd cmd = zolt::sysproc::Command(ZOLT_TEST_CHILD_PATH, {"spawn-children", "50"});
    zolt::sys::UniqueFd out = cmd.StdoutPipe().value();
    auto tree = zolt::sysproc::NewProcessTree(&cmd, {}).value();
    if (!cmd.Start() || !tree->Attach()) std::abort();
    // All 50 children run once their 50 pids are printed.
    int lines = 0;
    char buf[4096];
    while (lines < 50) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) std::abort();
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    state.ResumeTiming();
    if (!tree->Kill()) std::abort();
    state.PauseTiming();
    (void)cmd.Wait();
    tree->Release();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BareSpawnAndWaitpid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCommandSpawnAndReap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessTreeSpawnAndReap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KillTreeOf50)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
