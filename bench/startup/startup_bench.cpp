// Whole-process start-up figures of zolt, each against a cheaper run in the
// same loop (x_<baseline>):
//   `zolt --version` against /bin/true: what loading the program costs;
//   `zolt --prewarm-sidecar` on a home whose engine slot is ready (warm)
//   against `zolt --version`: a warm start should do no work;
//   the same on a fresh home (cold, the engine unpacked and hashed) against
//   `zolt --version`;
//   a desktop start on a fresh home up to its "pavix_run" boot phase (the
//   window shell about to start; headless) against `zolt --version`;
//   a second launch on a home whose desktop runs, which hands its arguments
//   over and ends, against `zolt --version`.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/die.h"
#include "bench/support/bench_dir.h"
#include "bench/support/interleaved.h"
#include "bench/support/run_quiet.h"

extern char** environ;

namespace {

using zolt::bench::Die;
using zolt::bench::BenchDir;
using zolt::bench::Interleaved;
using zolt::bench::RunQuiet;
using zolt::bench::TimeNs;

// The environment of a run whose config and data directories lie in `home`.
std::vector<std::string> EnvFor(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    if (e.starts_with("HOME=") || e.starts_with("XDG_CONFIG_HOME=") || e.starts_with("XDG_DATA_HOME=") ||
        e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("ZOLT_")) {
      continue;
    }
    env.emplace_back(e);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  std::filesystem::create_directories(home / "run");
  return env;
}

// A loopback port nobody listened on a moment ago.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Die("bind a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The environment of a headless desktop in `home`. The desktop starts its
// engine, which gets a port of its own so runs beside other engines.
std::vector<std::string> DesktopEnvFor(const std::filesystem::path& home) {
  std::vector<std::string> env = EnvFor(home);
  env.push_back("ZOLT_SHELL_HEADLESS_FOR_TEST=1");
  env.push_back("ZOLT_TEST_DEFAULT_GATEWAY_PORT=" + std::to_string(FreeLoopbackPort()));
  return env;
}

// A desktop process whose standard error the bench reads.
struct Desktop {
  pid_t pid = 0;
  int err = -1;

  // Starts `zolt` and returns once its standard error shows `phase`.
  Desktop(const std::vector<std::string>& env, std::string_view phase) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
    std::vector<char*> args = {const_cast<char*>(ZOLT_EXE), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err = fds[0];
    if (rc != 0) Die("posix_spawn zolt");
    WaitFor("phase name=" + std::string(phase));
  }
  ~Desktop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ::close(err);
  }

  void WaitFor(const std::string& needle) {
    std::string seen;
    char buffer[4096];
    while (seen.find(needle) == std::string::npos) {
      const ssize_t n = ::read(err, buffer, sizeof buffer);
      if (n <= 0) Die("zolt ended before " + needle);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

const std::vector<std::string> kVersion = {ZOLT_EXE, "--version"};
const std::vector<std::string> kPrewarm = {ZOLT_EXE, "--prewarm-sidecar"};

void BM_ZoltVersion(benchmark::State& state) {
  const BenchDir home;
  const auto env = EnvFor(home.path());
  Interleaved(
      state, "bin_true", [&] { return TimeNs([&] { RunQuiet(kVersion, env); }); },
      [&] { return TimeNs([&] { RunQuiet({"/bin/true", "x"}, env); }); });
}
BENCHMARK(BM_ZoltVersion)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WarmPrewarm(benchmark::State& state) {
  const BenchDir home;
  const auto env = EnvFor(home.path());
  RunQuiet(kPrewarm, env);
  Interleaved(
      state, "zolt_version", [&] { return TimeNs([&] { RunQuiet(kPrewarm, env); }); },
      [&] { return TimeNs([&] { RunQuiet(kVersion, env); }); });
}
BENCHMARK(BM_WarmPrewarm)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ColdPrewarm(benchmark::State& state) {
  const BenchDir homes;
  int n = 0;
  const auto version_env = EnvFor(homes.path() / "version");
  Interleaved(
      state, "zolt_version",
      [&] {
        const auto env = EnvFor(homes.path() / std::to_string(++n));
        return TimeNs([&] { RunQuiet(kPrewarm, env); });
      },
      [&] { return TimeNs([&] { RunQuiet(kVersion, version_env); }); });
}
BENCHMARK(BM_ColdPrewarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ColdStartToPavixRun(benchmark::State& state) {
  const BenchDir homes;
  int n = 0;
  const auto version_env = EnvFor(homes.path() / "version");
  Interleaved(
      state, "zolt_version",
      [&] {
        const auto env = DesktopEnvFor(homes.path() / std::to_string(++n));
        const auto start = std::chrono::steady_clock::now();
        const Desktop desktop(env, "pavix_run");
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
      },
      [&] { return TimeNs([&] { RunQuiet(kVersion, version_env); }); });
}
BENCHMARK(BM_ColdStartToPavixRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SecondLaunchHandOff(benchmark::State& state) {
  const BenchDir home;
  const auto env = DesktopEnvFor(home.path());
  const Desktop owner(env, "webview_first_request");
  Interleaved(
      state, "zolt_version", [&] { return TimeNs([&] { RunQuiet({ZOLT_EXE, "--handed-over"}, env); }); },
      [&] { return TimeNs([&] { RunQuiet(kVersion, env); }); });
}
BENCHMARK(BM_SecondLaunchHandOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
