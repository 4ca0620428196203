#pragma once
// Test-only: which live processes belong to a browser, read from /proc.
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <fmt/format.h>

#include "backend/primitives/sysproc/procfs.h"

namespace zolt::cdp {

inline std::string CmdlineForTest(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Live processes in process group `group` (0: none) or naming `needle` on
// their command line. A failed listing counts as one (unknown) process, so a
// check for none fails.
inline std::set<pid_t> LiveProcessesForTest(pid_t group, const std::string& needle) {
  std::set<pid_t> found;
  auto all = sysproc::ListProcesses();
  if (!all) return {-1};
  for (const sysproc::ProcStat& stat : *all) {
    if (stat.Exited()) continue;
    if ((group != 0 && stat.pgrp == group) || CmdlineForTest(stat.pid).find(needle) != std::string::npos) {
      found.insert(stat.pid);
    }
  }
  return found;
}

}  // namespace zolt::cdp
