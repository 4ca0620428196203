#include "backend/primitives/sysproc/procfs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zolt::sysproc {
namespace {

// Each child ends at once and is reaped on another thread while this one
// reads its stat over and over, so reaps land between a read's open and its
// read as well as before the open. Either way the process is gone.
TEST(ReadProcStat, AProcessReapedWhileItIsReadIsNotThere) {
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    std::atomic<bool> reaped{false};
    std::thread reaper([&] {
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    });
    for (;;) {
      const bool reaped_before = reaped;
      auto stat = ReadProcStat(pid);
      if (!stat) {
        EXPECT_TRUE(errors::Is(stat.error(), errors::ErrNotExist)) << stat.error().Text();
        break;
      }
      // Read after the reap and still there: the pid names a new process.
      if (reaped_before) break;
    }
    reaper.join();
  }
}

}  // namespace
}  // namespace zolt::sysproc
