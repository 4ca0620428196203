// Whole-process figures of the engine supervisor: from Start to a running
// engine (the stand-in), and the fresh digest of the executable that every
// spawn computes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void BM_StartToRunning(benchmark::State& state) {
  zolt::testsupport::TempHome home;
  ::setenv("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN, 1);
  for (auto _ : state) {
    state.PauseTiming();
    ::setenv("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(FreePort()).c_str(), 1);
    auto supervisor = zolt::sidecar::Supervisor::New(home.agent_home().string());
    supervisor->record().tunables.spawn_ready_poll_interval = 5ms;
    state.ResumeTiming();
    if (!supervisor->Start() || !supervisor->WaitForRunning(30s)) {
      state.SkipWithError("the engine did not reach running");
      break;
    }
    state.PauseTiming();
    supervisor->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-spawn integrity check hashes the whole executable without a cache.
void BM_SpawnRehashOfTheExecutable(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = zolt::sidecar::BinaryFileDigest(ZOLT_ENGINE_STANDIN);
    if (!digest) {
      state.SkipWithError("the executable could not be hashed");
      break;
    }
    benchmark::DoNotOptimize(*digest);
  }
}
BENCHMARK(BM_SpawnRehashOfTheExecutable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
