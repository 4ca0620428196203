// What a process tree costs. Spawn and reap of a trivial child through a
// ProcessTree (its keeper included) and through a plain hidden command, each
// against a bare posix_spawn + waitpid; and the verified kill of a 50-member
// tree against a bare SIGKILL to the same 50 processes' group, waiting on
// their pidfds. Each pair alternates within one run (x_<baseline>).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

extern char** environ;

namespace {

using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;
using zolt::sysproc::Cmd;

constexpr const char* kTrivial = "/bin/true";
constexpr int kMembers = 50;

// Ends the bench with what failed: an abort alone says nothing.
void Check(const zolt::Result<void>& result, const char* what) {
  if (!result) Die(std::string(what) + ": " + result.error().Text());
}

void BareSpawn() {
  char* const argv[] = {const_cast<char*>(kTrivial), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, kTrivial, nullptr, nullptr, argv, environ); rc != 0) Die("posix_spawn");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
}

void TreeSpawn() {
  Cmd cmd = zolt::sysproc::Command(kTrivial, {});
  auto tree = zolt::sysproc::NewProcessTree(&cmd, {}).value();
  Check(cmd.Start(), "start");
  Check(tree->Attach(), "attach");
  (void)cmd.Wait();
  tree->Release();
}

void PlainSpawn() {
  auto status = zolt::sysproc::Command(kTrivial, {}).Run();
  if (!status) Die("run: " + status.error().Text());
}

// Reads the pids the helper prints until there are kMembers of them.
std::vector<pid_t> ReadMembers(int fd) {
  std::vector<pid_t> pids;
  std::string pending;
  char buf[4096];
  while (static_cast<int>(pids.size()) < kMembers) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) Die("the tree's root ended before starting its children");
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      pids.push_back(std::stoi(pending.substr(0, nl)));
    }
  }
  return pids;
}

double KillTree() {
  Cmd cmd = zolt::sysproc::Command(ZOLT_TEST_CHILD_PATH, {"spawn-children", std::to_string(kMembers)});
  zolt::sys::UniqueFd out = cmd.StdoutPipe().value();
  auto tree = zolt::sysproc::NewProcessTree(&cmd, {}).value();
  Check(cmd.Start(), "start");
  Check(tree->Attach(), "attach");
  (void)ReadMembers(out.get());
  const double ns = TimeNs([&] { Check(tree->Kill(), "kill"); });
  (void)cmd.Wait();
  tree->Release();
  return ns;
}

// The same helper as a bare child leading its own group: one kill(2) to the
// group, then every member's pidfd polled until all have ended.
double KillGroup() {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) Die("pipe2");
  zolt::sys::UniqueFd out(pipe[0]), in(pipe[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in.get(), 1);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  const std::string members = std::to_string(kMembers);
  char* const argv[] = {const_cast<char*>(ZOLT_TEST_CHILD_PATH), const_cast<char*>("spawn-children"),
                        const_cast<char*>(members.c_str()), nullptr};
  pid_t root = 0;
  const int rc = ::posix_spawn(&root, ZOLT_TEST_CHILD_PATH, &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) Die("posix_spawn");
  in = zolt::sys::UniqueFd();
  std::vector<pid_t> pids = ReadMembers(out.get());
  pids.push_back(root);
  std::vector<pollfd> fds;
  for (const pid_t pid : pids) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) Die("pidfd_open");
    fds.push_back({.fd = static_cast<int>(fd), .events = POLLIN, .revents = 0});
  }
  const double ns = TimeNs([&] {
    ::kill(-root, SIGKILL);
    for (pollfd& p : fds) {
      while (::poll(&p, 1, -1) < 0) {
      }
    }
  });
  for (const pollfd& p : fds) ::close(p.fd);
  // The members were reparented to this process (the registry made it a
  // subreaper) or to init; reap what is ours.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return ns;
}

void BM_ProcessTreeSpawnAndReap(benchmark::State& state) {
  Interleaved(state, "bare_spawn", [] { return TimeNs(TreeSpawn); }, [] { return TimeNs(BareSpawn); });
}
void BM_PlainCommandSpawnAndReap(benchmark::State& state) {
  Interleaved(state, "bare_spawn", [] { return TimeNs(PlainSpawn); }, [] { return TimeNs(BareSpawn); });
}
void BM_KillTreeOf50(benchmark::State& state) { Interleaved(state, "bare_group_kill", KillTree, KillGroup); }

BENCHMARK(BM_ProcessTreeSpawnAndReap)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCommandSpawnAndReap)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KillTreeOf50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
