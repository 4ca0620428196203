#pragma once
// Stdio MCP servers that the engine launched through `npm exec` for the
// desktop's seeds and that outlived their parent: a small process port that
// lists, signals and tests processes, the port over /proc, and the reaper.
//
//   mcpregistry::InstallOrphanProcessPort(mcpregistry::ProcOrphanPort());
//   int reaped = mcpregistry::ReapOrphanedStdioServers();
//
// The /proc port lists only processes of our own uid. Their parent counts as
// gone (PPID reported as 1) when it is pid 1, this process while it is a
// child subreaper, or the user's service manager among this process's
// ancestors (the subreaper that adopts a desktop session's orphans); another
// ancestor, such as the shell that started us, is a live parent. Every signal goes through a pidfd after the start
// time listed has been checked again, so a pid handed to another process is
// never signalled.
//
// Thread-safety: any thread. The port is guarded by a read-write lock taken
// only to fetch its functions.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::mcpregistry {

struct OrphanProcess {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  std::string command{};     // The full command line, arguments joined by blanks.
  std::int64_t created = 0;  // Start time (ns since boot) when the port knows it; 0 otherwise.
};

struct OrphanProcessPort {
  std::function<std::vector<OrphanProcess>()> list{};
  // The first signal asks a process to end; `force` kills it.
  std::function<void(const std::vector<OrphanProcess>&, bool force)> signal{};
  std::function<bool(const OrphanProcess&)> alive{};
};

void InstallOrphanProcessPort(OrphanProcessPort port);
std::vector<OrphanProcess> ListOrphanProcesses();
void SignalOrphanProcesses(const std::vector<OrphanProcess>& processes, bool force);
bool OrphanProcessAlive(const OrphanProcess& process);

// The port over /proc (SIGTERM first, SIGKILL when forced).
OrphanProcessPort ProcOrphanPort();

// "npm exec " and the launch arguments without "-y", "--yes" and
// "--package=..."; "" when nothing is left.
std::string NpmExecSignature(const std::vector<std::string>& args);
// The signatures of the PDF, Playwright and OfficeCLI `npx` launches.
std::vector<std::string> ManagedStdioSignatures();

struct ReapTimings {
  std::chrono::milliseconds wait = std::chrono::milliseconds(500);
  std::chrono::milliseconds poll = std::chrono::milliseconds(25);
};
// Ends every listed process whose parent is gone and whose trimmed command
// line is one of the signatures; returns how many are gone afterwards.
int ReapOrphanedStdioServers(const ReapTimings& timings = {});

}  // namespace zolt::mcpregistry
