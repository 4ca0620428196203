#include "backend/primitives/sysproc/walk.h"

#include <signal.h>

#include <cerrno>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/primitives/sysproc/procfs.h"

namespace zolt::sysproc {

Result<std::vector<ProcessEntry>> ToolhelpProcessSnapshot() {
  const std::vector<ProcStat> all = TRY(ListProcesses());
  std::vector<ProcessEntry> out;
  out.reserve(all.size());
  for (const ProcStat& stat : all) {
    out.push_back({.pid = static_cast<std::uint32_t>(stat.pid),
                   .parent_pid = static_cast<std::uint32_t>(stat.ppid),
                   .group = static_cast<std::uint32_t>(stat.pgrp)});
  }
  return out;
}

Result<ProcessIdentity> QueryProcessIdentity(const PidFd& handle) {
  const ProcStat stat = TRY(ReadProcStat(handle.pid()));
  // The pid could have been freed and reused between opening the handle and
  // reading /proc; while the held process has not been reaped, it was not.
  if (auto sent = handle.Signal(0); !sent && !errors::HasErrno(sent.error(), {EPERM})) return Fail(sent.error());
  return ProcessIdentity{.parent_pid = static_cast<std::uint32_t>(stat.ppid), .created = stat.Created()};
}

std::optional<PinnedProcess> PinChild(std::uint32_t child, std::uint32_t parent, std::int64_t parent_created) {
  auto handle = PidFd::Open(static_cast<pid_t>(child));
  if (!handle) return std::nullopt;
  auto identity = QueryProcessIdentity(*handle);
  if (!identity || identity->parent_pid != parent || identity->created < parent_created) return std::nullopt;
  // The parent pid read above named the walked parent only if that parent
  // still held its pid afterwards: a pid is never given back to the process
  // that had it, so the same start time now means it was held throughout.
  if (parent_created != 0) {
    auto parent_stat = ReadProcStat(static_cast<pid_t>(parent));
    if (!parent_stat || parent_stat->Created() != parent_created) return std::nullopt;
  }
  return PinnedProcess{.pid = child, .handle = std::move(*handle), .created = identity->created};
}

Result<std::vector<PinnedProcess>> VerifiedDescendants(std::uint32_t root_pid, const PidFd& root_handle,
                                                       std::span<const ProcessEntry> entries) {
  auto root = QueryProcessIdentity(root_handle);
  if (!root) return Fail(errors::Wrap(root.error(), fmt::format("identify pid {}", root_pid)));

  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const ProcessEntry& entry : entries) {
    if (entry.pid == 0 || entry.pid == entry.parent_pid) continue;
    children[entry.parent_pid].push_back(entry.pid);
  }
  struct Parent {
    std::uint32_t pid;
    std::int64_t created;
  };
  std::set<std::uint32_t> visited{root_pid};
  std::deque<Parent> queue{{root_pid, root->created}};
  std::vector<PinnedProcess> out;
  while (!queue.empty()) {
    const Parent parent = queue.front();
    queue.pop_front();
    const auto it = children.find(parent.pid);
    if (it == children.end()) continue;
    for (const std::uint32_t child : it->second) {
      if (!visited.insert(child).second) continue;
      if (auto pinned = PinChild(child, parent.pid, parent.created)) {
        queue.push_back({child, pinned->created});
        out.push_back(std::move(*pinned));
      }
    }
  }
  return out;
}

Result<void> TerminatePinned(std::uint32_t pid, const PidFd& handle) {
  if (handle.Exited()) return Ok();
  if (auto sent = handle.Signal(SIGKILL); !sent) {
    if (IsNoSuchProcess(sent.error())) return Ok();
    return Fail(errors::Wrap(sent.error(), fmt::format("terminate pid {}", pid)));
  }
  return Ok();
}

Result<void> WaitExited(std::span<const PinnedProcess> targets, std::chrono::steady_clock::time_point deadline) {
  std::vector<Error> errs;
  std::vector<std::uint32_t> running;
  for (const PinnedProcess& target : targets) {
    auto exited = target.handle.WaitUntil(deadline);
    if (!exited) {
      errs.push_back(errors::Wrap(exited.error(), fmt::format("wait for pid {}", target.pid)));
    } else if (!*exited) {
      running.push_back(target.pid);
    }
  }
  if (!running.empty()) {
    errs.push_back(errors::Wrap(errors::ErrIOTimeout, fmt::format("pid(s) [{}] still running at the kill deadline",
                                                                  fmt::join(running, " "))));
  }
  if (errs.empty()) return Ok();
  return Fail(errors::Join(std::move(errs)));
}

void ClosePinned(std::vector<PinnedProcess>& list) {
  for (PinnedProcess& pinned : list) pinned.handle.Close();
}

}  // namespace zolt::sysproc
