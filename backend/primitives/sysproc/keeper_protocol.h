#pragma once
// What the program and a tree keeper (zolt-tree-keeper) say to each other.
//
// The keeper is started with the control pipe's read end as descriptor 3 and
// the report pipe's write end as descriptor 4, the root's standard streams as
// its own, the root's environment as its own and the root's working directory
// as its own; its arguments are an optional kKeeperSessionOption, "--", the
// root's program path, then the root's argv. It becomes the tree's child
// subreaper, starts the root (in a process group of its own, held before exec)
// and reports the root's pid. With kKeeperSessionOption the root leads a
// session of its own instead, with its standard input as the controlling
// terminal, both in place before the pid is reported.
//
// Control (program -> keeper): the byte kKeeperResume lets the root exec. End
// of file (the program released the tree, or died) makes the keeper kill every
// process below it, reap them, and exit.
//
// Reports (keeper -> program): fixed-size KeeperReport records.

#include <cstdint>

namespace zolt::sysproc {

inline constexpr int kKeeperControlFd = 3;
inline constexpr int kKeeperReportFd = 4;
inline constexpr char kKeeperResume = 'R';
inline constexpr const char* kKeeperSessionOption = "--session";
inline constexpr const char* kKeeperRunOption = "--run";

enum KeeperReportKind : std::int32_t {
  kKeeperStarted = 1,      // pid: the root (held before exec).
  kKeeperExec = 2,         // value: 0 once the root has exec'd, else the exec errno.
  kKeeperExited = 3,       // value: the root's wait status.
  kKeeperStartFailed = 4,  // value: the errno of the fork, pipe, setsid or TIOCSCTTY that failed.
  kKeeperRunning = 5,      // pid: the root, not held; value: 0 once it has exec'd, else the exec errno.
};

struct KeeperReport {
  std::int32_t kind = 0;
  std::int32_t pid = 0;
  std::int32_t value = 0;
};

}  // namespace zolt::sysproc
