// `zolt --managed-package status <id>` as a whole process, the way a skill
// asks whether its package is there, against `zolt --version` in the same
// loop (x_zolt_version): what resolving the profile, reading the policy and
// answering costs beyond loading the program.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

extern char** environ;

namespace {

using zolt::bench::BenchDir;
using zolt::bench::Die;
using zolt::bench::Interleaved;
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

// Runs `argv` to its end with its output discarded; dies unless it exits 0.
void Run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("posix_spawn " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(argv[0] + " " + argv[1] + " failed");
}

const std::vector<std::string> kVersion = {ZOLT_EXE, "--version"};

void BM_ManagedPackageStatus(benchmark::State& state) {
  const BenchDir dir;
  const std::vector<std::string> env = EnvFor(dir.path());
  const std::vector<std::string> status = {ZOLT_EXE, "--managed-package", "status", "klipra"};
  Interleaved(
      state, "zolt_version", [&] { return TimeNs([&] { Run(status, env); }); },
      [&] { return TimeNs([&] { Run(kVersion, env); }); });
}
BENCHMARK(BM_ManagedPackageStatus)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
