#include "backend/adapters/mcpregistry/orphans/orphans.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/procfs.h"

namespace zolt::mcpregistry {
namespace {

std::shared_mutex port_mu;
OrphanProcessPort& Port() {
  static OrphanProcessPort* port = new OrphanProcessPort();
  return *port;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

bool OwnedByUs(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether `pid` runs the user's service manager, the subreaper a desktop
// session's orphans go to.
bool IsUserServiceManager(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "systemd";
}

// The pids whose adoption of a process means its own parent is gone: pid 1,
// this process while it is a child subreaper, and the service manager among
// this process's ancestors. Another ancestor, such as the shell that started
// this program, is the live parent of whatever else it started, never an
// adopter.
std::set<pid_t> Adopters() {
  std::set<pid_t> adopters = {1};
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) adopters.insert(::getpid());
  for (pid_t pid = ::getppid(); pid > 1;) {
    if (IsUserServiceManager(pid)) adopters.insert(pid);
    auto stat = sysproc::ReadProcStat(pid);
    if (!stat) break;
    pid = stat->ppid;
  }
  return adopters;
}

// The process still is the one listed: alive and started at the listed time.
bool SameProcess(const OrphanProcess& process) {
  auto stat = sysproc::ReadProcStat(process.pid);
  return stat && !stat->Exited() && (process.created == 0 || stat->Created() == process.created);
}

}  // namespace

void InstallOrphanProcessPort(OrphanProcessPort port) {
  const std::unique_lock lock(port_mu);
  Port() = std::move(port);
}

std::vector<OrphanProcess> ListOrphanProcesses() {
  std::function<std::vector<OrphanProcess>()> list;
  {
    const std::shared_lock lock(port_mu);
    list = Port().list;
  }
  return list ? list() : std::vector<OrphanProcess>{};
}

void SignalOrphanProcesses(const std::vector<OrphanProcess>& processes, bool force) {
  std::function<void(const std::vector<OrphanProcess>&, bool)> signal;
  {
    const std::shared_lock lock(port_mu);
    signal = Port().signal;
  }
  if (signal) signal(processes, force);
}

bool OrphanProcessAlive(const OrphanProcess& process) {
  std::function<bool(const OrphanProcess&)> alive;
  {
    const std::shared_lock lock(port_mu);
    alive = Port().alive;
  }
  return alive && alive(process);
}

OrphanProcessPort ProcOrphanPort() {
  return {
      .list =
          [] {
            std::vector<OrphanProcess> out;
            auto all = sysproc::ListProcesses();
            if (!all) return out;
            const std::set<pid_t> adopters = Adopters();
            for (const sysproc::ProcStat& stat : *all) {
              if (stat.Exited() || stat.pid == ::getpid() || !OwnedByUs(stat.pid)) continue;
              out.push_back({.pid = stat.pid,
                             .ppid = adopters.contains(stat.ppid) ? 1 : stat.ppid,
                             .pgid = stat.pgrp,
                             .command = CommandLine(stat.pid),
                             .created = stat.Created()});
            }
            return out;
          },
      .signal =
          [](const std::vector<OrphanProcess>& processes, bool force) {
            for (const OrphanProcess& process : processes) {
              auto handle = sysproc::PidFd::Open(process.pid);
              // Checked after the pidfd holds it: a pid reused since the
              // listing fails the start-time check and is left alone.
              if (!handle || !SameProcess(process)) continue;
              (void)handle->Signal(force ? SIGKILL : SIGTERM);  // Gone meanwhile: nothing to end.
            }
          },
      .alive = SameProcess,
  };
}

std::string NpmExecSignature(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) {
    if (arg == "-y" || arg == "--yes" || arg.starts_with("--package=")) continue;
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return joined.empty() ? "" : "npm exec " + joined;
}

std::vector<std::string> ManagedStdioSignatures() {
  const std::vector<std::vector<std::string>> launches = {
      {"-y", "--package=@modelcontextprotocol/sdk@1.31.0", "--package=mcp-pdf@1.1.0", "pdf-mcp"},
      {"-y", "@playwright/mcp@0.0.75", "--sandbox"},
      {"-y", "@officecli/officecli@1.0.131", "mcp"},
  };
  std::vector<std::string> out;
  for (const auto& args : launches) {
    if (std::string signature = NpmExecSignature(args); !signature.empty()) out.push_back(std::move(signature));
  }
  return out;
}

int ReapOrphanedStdioServers(const ReapTimings& timings) {
  const std::vector<std::string> signatures = ManagedStdioSignatures();
  if (signatures.empty()) return 0;
  std::vector<OrphanProcess> reapable;
  for (OrphanProcess& process : ListOrphanProcesses()) {
    if (process.pid <= 1 || process.ppid != 1) continue;
    const std::string command = Trim(process.command);
    if (std::find(signatures.begin(), signatures.end(), command) != signatures.end()) {
      reapable.push_back(std::move(process));
    }
  }
  if (reapable.empty()) return 0;
  const auto still_alive = [&] {
    std::vector<OrphanProcess> alive;
    for (const OrphanProcess& process : reapable) {
      if (OrphanProcessAlive(process)) alive.push_back(process);
    }
    return alive;
  };
  SignalOrphanProcesses(reapable, false);
  const auto until = std::chrono::steady_clock::now() + timings.wait;
  std::vector<OrphanProcess> alive = still_alive();
  while (!alive.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(timings.poll);
    alive = still_alive();
  }
  if (!alive.empty()) {
    SignalOrphanProcesses(alive, true);
    std::this_thread::sleep_for(timings.poll);
  }
  return static_cast<int>(reapable.size() - still_alive().size());
}

}  // namespace zolt::mcpregistry
