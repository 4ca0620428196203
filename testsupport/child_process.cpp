#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/child_program.h"

extern char** environ;

namespace zolt::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRoutineFlag = "--zolt-child-routine=";
// Where a routine finds the write end of its announcement pipe.
constexpr int kAnnounceFd = 3;

// The announcement pipe of the routine this process runs, or -1 in the test
// process itself. Set once in main before the routine starts.
int announce_fd = -1;

// The test binary's routines, registered before main by ZOLT_CHILD_ROUTINE.
std::map<std::string, ChildRoutine, std::less<>>& Routines() {
  static std::map<std::string, ChildRoutine, std::less<>> routines;
  return routines;
}

Error CallError(std::string_view call, int code) { return errors::Wrap(errors::Errno(code), call); }

// A pipe whose ends are close-on-exec.
Result<std::pair<sys::UniqueFd, sys::UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(CallError("pipe2", errno));
  return std::pair{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

// Moves `fd` to a number above the standard ones and kAnnounceFd, so that the
// child's dup2 onto 0, 1 or 3 always creates a new descriptor (which drops
// close-on-exec); a dup2 onto itself would keep the flag and close it at exec.
Result<sys::UniqueFd> AboveStandardFds(sys::UniqueFd fd) {
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return Fail(CallError("fcntl", errno));
  return sys::UniqueFd(moved);
}

// Time left until `deadline` for poll(2), at least 0.
int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until `fd` is readable (or at its end). False when the deadline passed.
Result<bool> PollReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(CallError("poll", errno));
  }
}

// Reads what is there; an empty string means end of file.
Result<std::string> ReadSome(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno != EINTR) return Fail(CallError("read", errno));
  }
}

class SpawnActions {
 public:
  SpawnActions() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnActions() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::string ExitStatus::Text() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "still running";
}

ExitStatus ExitStatus::FromWaitStatus(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

struct ChildProcess::State {
  pid_t pid = -1;
  sys::UniqueFd pidfd;
  sys::UniqueFd stdin_w;
  sys::UniqueFd stdout_r;
  sys::UniqueFd announce_r;
  std::string stdout_buffer;    // Read but not yet returned.
  std::string announce_buffer;  // Read but not yet matched.
  std::optional<ExitStatus> status;  // Set once reaped.
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess doomed(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_ || state_->status) return;
  ::kill(state_->pid, SIGKILL);
  int raw = 0;
  while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

pid_t ChildProcess::pid() const { return state_->pid; }

Result<void> ChildProcess::WriteStdin(std::string_view data) {
  ZOLT_CHECK(state_->stdin_w.valid());
  // A child that stopped reading must fail the write (EPIPE), not kill the test
  // program with SIGPIPE: hold the signal back and drop the one the write raised.
  sigset_t pipe_signal, old_mask;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(state_->stdin_w.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (error == EPIPE && !::sigismember(&old_mask, SIGPIPE)) {
    const timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (error != 0) return Fail(CallError("write", error));
  return Ok();
}

void ChildProcess::CloseStdin() { (void)state_->stdin_w.Close(); }

Result<std::string> ChildProcess::ReadStdout(std::chrono::milliseconds timeout) {
  ZOLT_CHECK(state_->stdout_r.valid());
  const auto deadline = Clock::now() + timeout;
  std::string& out = state_->stdout_buffer;
  for (;;) {
    if (!TRY(PollReadable(state_->stdout_r.get(), deadline))) {
      return Fail(fmt::format("child {} kept stdout open past {} ms; read so far: {:?}",
                              state_->pid, timeout.count(), out));
    }
    const std::string part = TRY(ReadSome(state_->stdout_r.get()));
    if (part.empty()) return std::exchange(out, {});
    out += part;
  }
}

Result<std::string> ChildProcess::ReadStdoutLine(std::chrono::milliseconds timeout) {
  ZOLT_CHECK(state_->stdout_r.valid());
  const auto deadline = Clock::now() + timeout;
  std::string& buffer = state_->stdout_buffer;
  for (;;) {
    if (const size_t end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    if (!TRY(PollReadable(state_->stdout_r.get(), deadline))) {
      return Fail(fmt::format("child {} wrote no whole line within {} ms; read so far: {:?}",
                              state_->pid, timeout.count(), buffer));
    }
    const std::string part = TRY(ReadSome(state_->stdout_r.get()));
    if (part.empty()) {
      return Fail(fmt::format("child {} closed stdout before a whole line; read so far: {:?}",
                              state_->pid, buffer));
    }
    buffer += part;
  }
}

Result<void> ChildProcess::WaitAnnouncement(std::string_view name,
                                            std::chrono::milliseconds timeout) {
  if (!state_->announce_r.valid()) return Fail("only child routines announce");
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> passed;
  for (;;) {
    std::string& buffer = state_->announce_buffer;
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line == name) return Ok();
      passed.push_back(std::move(line));
    }
    const std::string seen = fmt::format("{}", fmt::join(passed, ", "));
    if (!TRY(PollReadable(state_->announce_r.get(), deadline))) {
      return Fail(fmt::format("child {} did not announce {:?} within {} ms (announced: {})",
                              state_->pid, name, timeout.count(), seen));
    }
    const std::string part = TRY(ReadSome(state_->announce_r.get()));
    if (part.empty()) {
      return Fail(fmt::format("child {} ended without announcing {:?} (announced: {})",
                              state_->pid, name, seen));
    }
    buffer += part;
  }
}

Result<void> ChildProcess::Kill(int signal) {
  if (state_->status) return Fail(errors::ErrProcessDone);
  if (::kill(state_->pid, signal) != 0) return Fail(CallError("kill", errno));
  return Ok();
}

Result<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (state_->status) return *state_->status;
  if (!TRY(PollReadable(state_->pidfd.get(), Clock::now() + timeout))) {
    return Fail(fmt::format("child {} still running after {} ms", state_->pid, timeout.count()));
  }
  int raw = 0;
  while (::waitpid(state_->pid, &raw, 0) < 0) {
    if (errno != EINTR) return Fail(CallError("waitpid", errno));
  }
  state_->status = ExitStatus::FromWaitStatus(raw);
  return *state_->status;
}

Result<ChildProcess> ChildProcess::Start(const std::filesystem::path& program,
                                         const std::vector<std::string>& argv,
                                         const SpawnOptions& options, bool announce) {
  auto state = std::make_unique<State>();
  SpawnActions spawn;
  // The child's ends; they stay open here until posix_spawn has copied them.
  sys::UniqueFd stdin_r, stdout_w, announce_w;
  if (options.pipe_stdin) {
    auto [r, w] = TRY(Pipe());
    stdin_r = TRY(AboveStandardFds(std::move(r)));
    state->stdin_w = std::move(w);
    ::posix_spawn_file_actions_adddup2(spawn.actions(), stdin_r.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_stdout) {
    auto [r, w] = TRY(Pipe());
    stdout_w = TRY(AboveStandardFds(std::move(w)));
    state->stdout_r = std::move(r);
    ::posix_spawn_file_actions_adddup2(spawn.actions(), stdout_w.get(), STDOUT_FILENO);
  }
  if (announce) {
    auto [r, w] = TRY(Pipe());
    announce_w = TRY(AboveStandardFds(std::move(w)));
    state->announce_r = std::move(r);
    ::posix_spawn_file_actions_adddup2(spawn.actions(), announce_w.get(), kAnnounceFd);
  }
  // A clean signal state: gtest or the test may have blocked or ignored some.
  sigset_t none, defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigaddset(&defaults, SIGTERM);
  ::sigaddset(&defaults, SIGINT);
  ::posix_spawnattr_setsigmask(spawn.attr(), &none);
  ::posix_spawnattr_setsigdefault(spawn.attr(), &defaults);
  ::posix_spawnattr_setflags(spawn.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> raw_argv;
  for (const std::string& arg : argv) raw_argv.push_back(const_cast<char*>(arg.c_str()));
  raw_argv.push_back(nullptr);
  const int rc = ::posix_spawn(&state->pid, program.c_str(), spawn.actions(), spawn.attr(),
                               raw_argv.data(), environ);
  if (rc != 0) return Fail(errors::PathErrno("posix_spawn", program.string(), rc));

  // Through syscall(2): glibc 2.36 declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0));
  if (pidfd < 0) {
    const int code = errno;
    ChildProcess doomed(std::move(state));  // Kills and reaps it.
    return Fail(CallError("pidfd_open", code));
  }
  state->pidfd = sys::UniqueFd(pidfd);
  return ChildProcess(std::move(state));
}

Result<ChildProcess> SpawnChildRoutine(std::string_view name, std::vector<std::string> args,
                                       const SpawnOptions& options) {
  if (!Routines().contains(name)) return Fail(fmt::format("no child routine named {:?}", name));
  const std::filesystem::path self = "/proc/self/exe";
  args.insert(args.begin(), {self.string(), fmt::format("{}{}", kRoutineFlag, name)});
  return ChildProcess::Start(self, args, options, /*announce=*/true);
}

Result<ChildProcess> SpawnProgram(const std::filesystem::path& program,
                                  std::vector<std::string> args, const SpawnOptions& options) {
  args.insert(args.begin(), program.string());
  return ChildProcess::Start(program, args, options, /*announce=*/false);
}

void AnnounceForTest(std::string_view name) {
  ZOLT_CHECK(announce_fd >= 0);
  // One write of a line is atomic on a pipe, so routines that announce from
  // several threads never interleave.
  char line[PIPE_BUF];
  ZOLT_CHECK(name.size() < sizeof line && name.find('\n') == std::string_view::npos);
  std::memcpy(line, name.data(), name.size());
  line[name.size()] = '\n';
  while (::write(announce_fd, line, name.size() + 1) < 0 && errno == EINTR) {
  }
}

void BlockUntilKilled() {
  for (;;) ::pause();
}

bool RegisterChildRoutine(const char* name, ChildRoutine routine) {
  if (!Routines().emplace(name, routine).second) {
    std::fprintf(stderr, "child routine %s registered twice\n", name);
    std::abort();
  }
  return true;
}

std::optional<int> RunChildRoutineFromArgs(int argc, char** argv) {
  if (argc < 2 || !std::string_view(argv[1]).starts_with(kRoutineFlag)) return std::nullopt;
  const std::string_view name = std::string_view(argv[1]).substr(kRoutineFlag.size());
  const auto it = Routines().find(name);
  if (it == Routines().end()) {
    std::fprintf(stderr, "no child routine named %.*s\n", static_cast<int>(name.size()),
                 name.data());
    return 2;
  }
  // Programs the routine starts must not hold the pipe open after the routine ends.
  if (::fcntl(kAnnounceFd, F_SETFD, FD_CLOEXEC) == 0) announce_fd = kAnnounceFd;
  return it->second(std::vector<std::string>(argv + 2, argv + argc));
}

pid_t GonePid() {
  auto child = SpawnProgram(ChildProgramPath(), {"exit", "0"});
  ZOLT_CHECK(child.has_value());
  const pid_t pid = child->pid();
  ZOLT_CHECK(child->Wait().has_value());
  return pid;
}

}  // namespace zolt::testsupport
