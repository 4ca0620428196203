#pragma once
// Test-only: which live processes belong to a browser, read from /proc; and
// stand-in browser binaries.
#include <fcntl.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/procfs.h"
#include "testsupport/temp_home.h"

namespace zolt::cdp {

// Empty when the process is gone or its command line cannot be read: a
// process may exit between the listing and this read.
inline std::string CmdlineForTest(pid_t pid) {
  auto file = sys::Open(fmt::format("/proc/{}/cmdline", pid), O_RDONLY);
  if (!file) return "";
  return file->ReadAll().value_or("");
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

// An executable shell script `name` in `home` running `body` (for example an
// echo of a version line); returns its path.
inline std::string FakeBrowserForTest(const testsupport::TempHome& home, std::string_view name, std::string_view body) {
  const auto path = home.Write(name, fmt::format("#!/bin/sh\n{}\n", body));
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path.string();
}

}  // namespace zolt::cdp
