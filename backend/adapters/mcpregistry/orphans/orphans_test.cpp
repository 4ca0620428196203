#include "backend/adapters/mcpregistry/orphans/orphans.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <fstream>
#include <iterator>
#include <thread>

#include "testsupport/unprivileged.h"

namespace zolt::mcpregistry {
namespace {

using namespace std::chrono_literals;

TEST(OrphanSignatures, AreTheNpmExecTitlesOfTheSeededLaunches) {
  EXPECT_EQ(ManagedStdioSignatures(),
            (std::vector<std::string>{"npm exec pdf-mcp", "npm exec @playwright/mcp@0.0.75 --sandbox",
                                      "npm exec @officecli/officecli@1.0.131 mcp"}));
  EXPECT_EQ(NpmExecSignature({"-y", "--yes", "--package=x"}), "");
}

// The reaper's choice over a port that lists what the table says.
TEST(OrphanReaper, ReapsOnlyAdoptedProcessesWithAnExactSignature) {
  struct Case {
    OrphanProcess process;
    bool reaped;
  } cases[] = {
      {{.pid = 100, .ppid = 1, .command = "npm exec pdf-mcp "}, true},
      {{.pid = 101, .ppid = 1, .command = "npm exec pdf-mcp extra"}, false},
      {{.pid = 102, .ppid = 7, .command = "npm exec pdf-mcp"}, false},
      {{.pid = 1, .ppid = 1, .command = "npm exec pdf-mcp"}, false},
      {{.pid = 103, .ppid = 1, .command = "npm exec @playwright/mcp@0.0.75 --sandbox"}, true},
  };
  std::vector<OrphanProcess> listed;
  for (const Case& c : cases) listed.push_back(c.process);
  std::set<int> signalled;
  std::set<int> stubborn = {103};  // Ignores the first signal.
  int forced = 0;
  InstallOrphanProcessPort({
      .list = [&] { return listed; },
      .signal =
          [&](const std::vector<OrphanProcess>& processes, bool force) {
            if (force) ++forced;
            for (const OrphanProcess& p : processes) {
              signalled.insert(p.pid);
              if (force || !stubborn.contains(p.pid)) stubborn.insert(-p.pid);  // Gone.
            }
          },
      .alive = [&](const OrphanProcess& p) { return !stubborn.contains(-p.pid); },
  });
  EXPECT_EQ(ReapOrphanedStdioServers({.wait = 100ms, .poll = 5ms}), 2);
  EXPECT_EQ(forced, 1);
  for (const Case& c : cases) EXPECT_EQ(signalled.contains(c.process.pid), c.reaped) << c.process.pid;
  InstallOrphanProcessPort({});
  EXPECT_EQ(ReapOrphanedStdioServers(), 0);
}

std::string ReadCommand(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts `title` (cat reading a pipe this test holds open) under a parent
// that exits at once, so this subreaper adopts it. Returns the orphan's pid.
pid_t StartOrphan(const std::string& title, int stdin_fd, bool ignore_term, bool drop_uid) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);  // Kept across exec.
      if (drop_uid && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                       ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(3);
      }
      ::dup2(stdin_fd, 0);
      char* argv[] = {const_cast<char*>(title.c_str()), nullptr};
      ::execv("/bin/cat", argv);
      ::_exit(4);
    }
    (void)!::write(report[1], &child, sizeof child);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  (void)!::read(report[0], &child, sizeof child);
  ::close(report[0]);
  ::waitpid(parent, nullptr, 0);
  // Ready once exec has given it its title.
  for (int i = 0; i < 500 && ReadCommand(child).find(title) != 0; ++i) std::this_thread::sleep_for(10ms);
  return child;
}

bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return !line.empty() && close != std::string::npos && line[close + 2] != 'Z';
}

TEST(OrphanReaper, EndsRealOrphansOfOurUidThroughTheProcPort) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t orphan = StartOrphan("npm exec pdf-mcp", hold[0], false, false);
  const pid_t stubborn = StartOrphan("npm exec @officecli/officecli@1.0.131 mcp", hold[0], true, false);
  const pid_t stranger = StartOrphan("npm exec other-mcp", hold[0], false, false);
  const bool root = testsupport::RunningAsRoot();
  const pid_t foreign = root ? StartOrphan("npm exec pdf-mcp", hold[0], false, true) : -1;
  ASSERT_GT(orphan, 0);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(stranger, 0);

  InstallOrphanProcessPort(ProcOrphanPort());
  EXPECT_EQ(ReapOrphanedStdioServers(), 2);
  InstallOrphanProcessPort({});
  EXPECT_FALSE(Running(orphan));
  EXPECT_FALSE(Running(stubborn));  // Ignored SIGTERM, killed by the forced signal.
  EXPECT_TRUE(Running(stranger));
  if (root) {
    EXPECT_TRUE(Running(foreign));  // Another uid is never ours to end.
  }

  for (const pid_t pid : {orphan, stubborn, stranger, foreign}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(hold[0]);
  ::close(hold[1]);
}

// A program started from the same shell as the desktop has that shell, an
// ancestor of the desktop, as its live parent: it is no orphan.
TEST(OrphanReaper, AProcessOfAnAncestorOfOursIsNoOrphan) {
  int hold[2], verdict[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(verdict), 0);
  const pid_t shell = ::fork();
  if (shell == 0) {
    const pid_t sibling = ::fork();
    if (sibling == 0) {
      ::dup2(hold[0], 0);
      char* argv[] = {const_cast<char*>("npm exec pdf-mcp"), nullptr};
      ::execv("/bin/cat", argv);
      ::_exit(4);
    }
    for (int i = 0; i < 500 && ReadCommand(sibling).find("npm exec pdf-mcp") != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const pid_t desktop = ::fork();
    if (desktop == 0) {
      char seen = 'n';  // Not listed at all.
      for (const OrphanProcess& p : ProcOrphanPort().list()) {
        if (p.pid == sibling) seen = p.ppid == 1 ? 'o' : 'p';
      }
      (void)!::write(verdict[1], &seen, 1);
      ::_exit(0);
    }
    ::waitpid(desktop, nullptr, 0);
    ::kill(sibling, SIGKILL);
    ::waitpid(sibling, nullptr, 0);
    ::_exit(0);
  }
  ::close(verdict[1]);
  char seen = 0;
  ASSERT_EQ(::read(verdict[0], &seen, 1), 1);
  EXPECT_EQ(seen, 'p') << "o: taken for an orphan, n: not listed";
  ::waitpid(shell, nullptr, 0);
  for (int fd : {hold[0], hold[1], verdict[0]}) ::close(fd);
}

}  // namespace
}  // namespace zolt::mcpregistry
