// Whole-process figures of the engine supervisor, each against a bare
// counterpart alternating within one run (x_<baseline>):
//   from Start to a running engine (the stand-in), against spawning the same
//   engine with the same bind by hand and polling its port until it accepts;
//   the fresh digest of the executable that every spawn computes, against a
//   plain read of the same file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "testsupport/temp_home.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

int FreePort() {
  const std::optional<int> port = zolt::loopbackport::PickUnused();
  if (!port) Die("no free loopback port");
  return *port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

double SupervisorStart(const zolt::testsupport::TempHome& home) {
  const int port = FreePort();
  ::setenv("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port).c_str(), 1);
  auto supervisor = zolt::sidecar::Supervisor::New(home.agent_home());
  supervisor->record().tunables.spawn_ready_poll_interval = 5ms;
  const double ns = TimeNs([&] {
    if (!supervisor->Start() || !supervisor->WaitForRunning(30s)) Die("the engine did not reach running");
  });
  supervisor->Close();
  return ns;
}

// The engine started by hand with the bind the supervisor would give it, its
// port polled every millisecond until it accepts; then killed and reaped.
double BareStart(const zolt::testsupport::TempHome& home) {
  const int port = FreePort();
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back("ZOLT_AGENT_DIR=" + home.agent_home().string());
  env.push_back("ZOLT_GATEWAY_BIND=127.0.0.1:" + std::to_string(port));
  env.push_back("ZOLT_GATEWAY_URL=http://127.0.0.1:" + std::to_string(port));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(ZOLT_ENGINE_STANDIN), const_cast<char*>("gateway"),
                        const_cast<char*>("start"), const_cast<char*>("--foreground"), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  double ns = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    const int rc = ::posix_spawn(&pid, ZOLT_ENGINE_STANDIN, &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Die("posix_spawn of the engine");
    const auto deadline = start + 30s;
    while (!Accepts(port)) {
      if (std::chrono::steady_clock::now() > deadline) Die("the bare engine never listened");
      std::this_thread::sleep_for(1ms);
    }
    ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0) {
  }
  return ns;
}

void BM_StartToRunning(benchmark::State& state) {
  const zolt::testsupport::TempHome home;
  ::setenv("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN, 1);
  Interleaved(state, "bare_start", [&] { return SupervisorStart(home); }, [&] { return BareStart(home); });
}
BENCHMARK(BM_StartToRunning)->UseManualTime()->Unit(benchmark::kMillisecond);

// The per-spawn integrity check hashes the whole executable without a cache.
void BM_SpawnRehashOfTheExecutable(benchmark::State& state) {
  Interleaved(
      state, "plain_read",
      [] {
        return TimeNs([] {
          auto digest = zolt::sidecar::BinaryFileDigest(ZOLT_ENGINE_STANDIN);
          if (!digest) Die("the executable could not be hashed: " + digest.error().Text());
          benchmark::DoNotOptimize(*digest);
        });
      },
      [] {
        return TimeNs([] {
          const int fd = ::open(ZOLT_ENGINE_STANDIN, O_RDONLY | O_CLOEXEC);
          static char buf[1 << 20];
          std::size_t total = 0;
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
          ::close(fd);
          benchmark::DoNotOptimize(total);
        });
      });
}
BENCHMARK(BM_SpawnRehashOfTheExecutable)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
