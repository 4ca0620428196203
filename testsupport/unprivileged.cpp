#include "testsupport/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "testsupport/child_process.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::testsupport {
namespace {

// What the child writes to its parent: the step it reached and a number
// (fn's value, or the errno of the step that failed).
enum class Step : int { kReturned, kSetgroups, kSetresgid, kSetresuid, kThrew };

struct Report {
  Step step;
  int value;
};

// Runs in the forked child: only the drop, `fn` and plain system calls.
[[noreturn]] void RunChild(int out, const std::function<int()>& fn) {
  Report report{Step::kReturned, 0};
  if (RunningAsRoot()) {
    if (::setgroups(0, nullptr) != 0) {
      report = {Step::kSetgroups, errno};
    } else if (::setresgid(kUnprivilegedGid, kUnprivilegedGid, kUnprivilegedGid) != 0) {
      report = {Step::kSetresgid, errno};
    } else if (::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      report = {Step::kSetresuid, errno};
    }
  }
  if (report.step == Step::kReturned) {
    try {
      report.value = fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unprivileged child: %s\n", e.what());
      report = {Step::kThrew, 0};
    }
  }
  while (::write(out, &report, sizeof report) < 0 && errno == EINTR) {
  }
  // Leave without exit handlers: they belong to the parent (gtest, leak checks).
  ::_exit(0);
}

}  // namespace

bool RunningAsRoot() { return ::geteuid() == 0; }

Result<int> RunAsUnprivileged(const std::function<int()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errors::Wrap(errors::Errno(errno), "pipe2"));
  sys::UniqueFd in(fds[0]);
  sys::UniqueFd out(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(errors::Wrap(errors::Errno(errno), "fork"));
  if (pid == 0) RunChild(out.get(), fn);
  (void)out.Close();

  Report report{};
  size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(in.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return Fail(errors::Wrap(errors::Errno(errno), "waitpid"));
  }
  if (got < sizeof report) {
    return Fail(fmt::format("unprivileged child ended without an answer ({})",
                            ExitStatus::FromWaitStatus(raw).Text()));
  }
  switch (report.step) {
    case Step::kReturned:
      return report.value;
    case Step::kSetgroups:
      return Fail(errors::Wrap(errors::Errno(report.value), "setgroups"));
    case Step::kSetresgid:
      return Fail(errors::Wrap(errors::Errno(report.value), "setresgid"));
    case Step::kSetresuid:
      return Fail(errors::Wrap(errors::Errno(report.value), "setresuid"));
    case Step::kThrew:
      break;
  }
  return Fail("unprivileged child threw instead of returning (see its stderr)");
}

Result<int> OpenErrnoAsUnprivileged(const std::filesystem::path& path, int flags) {
  return RunAsUnprivileged([&path, flags] {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

}  // namespace zolt::testsupport
