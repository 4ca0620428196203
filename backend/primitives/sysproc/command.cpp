#include "backend/primitives/sysproc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/keeper_protocol.h"
#include "backend/primitives/sysproc/process_internal.h"
#include "backend/primitives/sysproc/procfs.h"
#include "backend/primitives/sysproc/process_tree.h"

extern char** environ;

namespace zolt::sysproc {

const Error ErrWaitDelay = errors::New("exec: WaitDelay expired before I/O complete");

namespace {

// "executable file not found in $PATH"
const Error ErrNotFound = errors::New("executable file not found in $PATH");

Error CallError(const char* call, int code) { return errors::Wrap(errors::Errno(code), call); }

// Moves `fd` above the standard streams and the keeper's two descriptors, so
// that the child's dup2 onto 0-4 always makes a new descriptor (a dup2 onto
// itself would keep close-on-exec).
Result<sys::UniqueFd> AboveFixedFds(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return Fail(CallError("fcntl", errno));
  return sys::UniqueFd(moved);
}

Result<std::pair<sys::UniqueFd, sys::UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(CallError("pipe2", errno));
  return std::pair{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

bool IsExecutableFile(const std::string& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> SplitPathList(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t colon = value.find(':');
    out.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    value.remove_prefix(colon + 1);
  }
}

// PATH lookup of a bare name.
Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string found = FindExecutable(name, SplitPathList(path != nullptr ? path : ""));
  if (!found.empty()) return found;
  return Fail(errors::Wrap(ErrNotFound, fmt::format("exec: \"{}\"", name)));
}

// The child's environment: the last entry of each name wins, at the place of
// that last entry (the C library would take the first).
std::vector<std::string> DedupedEnv(const std::optional<std::vector<std::string>>& given) {
  const std::vector<std::string> base = given ? *given : Environ();
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = base.rbegin(); it != base.rend(); ++it) {
    const std::string_view name = std::string_view(*it).substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

  // A clean signal state, and optionally a process group of its own.
  void Setup(bool new_group) {
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct KillProcess {
  std::weak_ptr<Cmd::Process> process;
  Result<void> operator()() const {
    auto held = process.lock();
    if (!held) return Fail(errors::ErrProcessDone);
    std::lock_guard lock(held->mu);
    if (held->released || !held->handle.valid()) return Fail(errors::ErrProcessDone);
    auto sent = held->handle.Signal(SIGKILL);
    if (!sent && IsNoSuchProcess(sent.error())) return Fail(errors::ErrProcessDone);
    return sent;
  }
};

// Reads what is there from a captured stream; false at end of file.
bool ReadInto(int fd, std::string& sink) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Spawns `program` with `argv_strings` and the child environment of `env`.
// Error: "fork/exec <shown>: <errno>".
Result<pid_t> Spawn(const std::string& program, const std::string& shown, SpawnAttrs& spawn,
                    std::vector<std::string> argv_strings, const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> env_strings = DedupedEnv(env);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), spawn.actions(), spawn.attr(), argv.data(), envp.data());
  if (rc != 0) return Fail(errors::PathErrno("fork/exec", shown, rc));
  return pid;
}

// A pidfd of a child just started. On failure the child is killed and
// reaped: still our unreaped child, its pid is its own.
Result<PidFd> HoldChild(pid_t pid) {
  auto handle = PidFd::Open(pid);
  if (!handle) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  }
  return handle;
}

struct KeeperOverride {
  std::mutex mu;
  std::string path;  // Guarded by mu; empty: none.
};
// Process-wide like what it overrides: the keeper's place beside our own executable.
KeeperOverride& KeeperOverrideSlot() {
  static KeeperOverride* const slot = new KeeperOverride;
  return *slot;
}

}  // namespace

void SetKeeperPathForTest(std::string path) {
  KeeperOverride& slot = KeeperOverrideSlot();
  std::lock_guard lock(slot.mu);
  slot.path = std::move(path);
}

std::string KeeperPath() {
  {
    KeeperOverride& slot = KeeperOverrideSlot();
    std::lock_guard lock(slot.mu);
    if (!slot.path.empty()) return IsExecutableFile(slot.path) ? slot.path : std::string();
  }
  if (auto self = sys::ReadLink("/proc/self/exe")) {
    const std::string beside = self->substr(0, self->rfind('/') + 1) + "zolt-tree-keeper";
    if (IsExecutableFile(beside)) return beside;
  }
#ifdef ZOLT_TREE_KEEPER_PATH
  if (IsExecutableFile(ZOLT_TREE_KEEPER_PATH)) return ZOLT_TREE_KEEPER_PATH;
#endif
  return {};
}

// The descriptors one start hands to its child, and the spawn attributes.
struct Cmd::Pipes {
  SpawnAttrs spawn;
  std::vector<sys::UniqueFd> keep;  // Open until posix_spawn has copied them.
};

Cmd::Cmd() : process_(std::make_shared<Process>()) {}
Cmd::~Cmd() {
  if (stop_cancel_) stop_cancel_();
}
Cmd::Cmd(Cmd&&) noexcept = default;
Cmd& Cmd::operator=(Cmd&&) noexcept = default;

pid_t Cmd::Pid() const {
  std::lock_guard lock(process_->mu);
  return process_->pid;
}

bool Cmd::Started() const { return Pid() != 0; }

Result<sys::UniqueFd> Cmd::MakePipe(Stdio& stream, bool child_reads) {
  auto [r, w] = TRY(Pipe());
  sys::UniqueFd& child = child_reads ? r : w;
  const int number = child_reads ? 0 : (&stream == &stdout_stream ? 1 : 2);
  child_ends_.emplace_back(number, std::move(child));
  stream = Stdio(Stdio::Kind::kPipe);
  return child_reads ? std::move(w) : std::move(r);
}

Result<sys::UniqueFd> Cmd::StdinPipe() { return MakePipe(stdin_stream, true); }
Result<sys::UniqueFd> Cmd::StdoutPipe() { return MakePipe(stdout_stream, false); }
Result<sys::UniqueFd> Cmd::StderrPipe() { return MakePipe(stderr_stream, false); }

Result<void> Cmd::Start() {
  if (Started()) return Fail("exec: already started");
  if (lookup_error_) return Fail(*lookup_error_);
  if (context_ && context_->Done()) return Fail(*context_->Err());

  Pipes pipes;
  auto* actions = pipes.spawn.actions();
  if (!dir.empty()) ::posix_spawn_file_actions_addchdir_np(actions, dir.c_str());
  // Standard streams. A captured stdout and stderr with the same sink share
  // one pipe, so their output interleaves as it was written.
  Stdio* streams[3] = {&stdin_stream, &stdout_stream, &stderr_stream};
  int shared_capture = -1;
  for (int number = 0; number < 3; ++number) {
    Stdio& stream = *streams[number];
    switch (stream.kind()) {
      case Stdio::Kind::kNull:
        ::posix_spawn_file_actions_addopen(actions, number, "/dev/null", number == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::kInherit:
        break;
      case Stdio::Kind::kFd: {
        sys::UniqueFd moved = TRY(AboveFixedFds(stream.fd()));
        ::posix_spawn_file_actions_adddup2(actions, moved.get(), number);
        pipes.keep.push_back(std::move(moved));
        break;
      }
      case Stdio::Kind::kPipe: {
        const auto it = std::find_if(child_ends_.begin(), child_ends_.end(),
                                     [&](const auto& end) { return end.first == number; });
        ZOLT_CHECK(it != child_ends_.end());
        sys::UniqueFd moved = TRY(AboveFixedFds(it->second.get()));
        ::posix_spawn_file_actions_adddup2(actions, moved.get(), number);
        pipes.keep.push_back(std::move(moved));
        break;
      }
      case Stdio::Kind::kCapture: {
        ZOLT_CHECK(number != 0);
        if (number == 2 && shared_capture >= 0 && stream.sink() == stdout_stream.sink()) {
          ::posix_spawn_file_actions_adddup2(actions, shared_capture, number);
          break;
        }
        auto [r, w] = TRY(Pipe());
        sys::UniqueFd moved = TRY(AboveFixedFds(w.get()));
        ::posix_spawn_file_actions_adddup2(actions, moved.get(), number);
        if (number == 1) shared_capture = moved.get();
        pipes.keep.push_back(std::move(moved));
        captures_.emplace_back(stream.sink(), std::move(r));
        break;
      }
    }
  }
  TRY(process_->exit->Arm());
  std::shared_ptr<TreeJob> tree;
  {
    std::lock_guard lock(process_->mu);
    tree = process_->tree;
    process_->path = path;
  }
  auto started = tree != nullptr ? StartInTree(*tree, pipes) : StartPlain(pipes);
  child_ends_.clear();
  if (!started) {
    captures_.clear();
    return started;
  }
  if (context_) {
    std::function<Result<void>()> hook = cancel;
    stop_cancel_ = ctx::AfterFunc(*context_, [process = process_, hook = std::move(hook)] {
      if (process->exit->Get()) return;
      process->cancel_ran = true;
      if (hook) (void)hook();
    });
  }
  return Ok();
}

Result<void> Cmd::StartPlain(Pipes& pipes) {
  if (new_session_with_ctty) return Fail("sysproc: a new session with a controlling terminal needs a process tree");
  const bool new_group = (creation_flags & (kCreateNoWindow | kCreateNewProcessGroup)) != 0;
  pipes.spawn.Setup(new_group);
  for (std::size_t i = 0; i < extra_files.size(); ++i) {
    sys::UniqueFd moved = TRY(AboveFixedFds(extra_files[i]));
    ::posix_spawn_file_actions_adddup2(pipes.spawn.actions(), moved.get(), static_cast<int>(3 + i));
    pipes.keep.push_back(std::move(moved));
  }
  ::posix_spawn_file_actions_addclosefrom_np(pipes.spawn.actions(), static_cast<int>(3 + extra_files.size()));
  const pid_t pid = TRY(Spawn(path, path, pipes.spawn, args.empty() ? std::vector<std::string>{path} : args, env));
  PidFd handle = TRY(HoldChild(pid));
  auto for_registry = handle.Dup();
  Result<void> registered = for_registry ? RegisterChild(std::move(*for_registry), process_->exit, new_group)
                                         : Result<void>(Fail(for_registry.error()));
  if (!registered) {
    (void)handle.Signal(SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return registered;
  }
  std::lock_guard lock(process_->mu);
  process_->pid = pid;
  process_->handle = std::move(handle);
  return Ok();
}

Result<void> Cmd::StartInTree(TreeJob& job, Pipes& pipes) {
  if (!extra_files.empty()) return Fail("sysproc: extra descriptors need a start outside a process tree");
  std::lock_guard job_lock(job.mu);
  if (job.closed || job.started) return Fail(errors::ErrProcessDone);
  const std::string keeper_path = KeeperPath();
  if (keeper_path.empty()) return Fail("sysproc: the process tree keeper zolt-tree-keeper was not found");

  // The control channel is a socket so that a resume sent after the keeper
  // died fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE.
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return Fail(CallError("socketpair", errno));
  sys::UniqueFd control_r(control[0]), control_w(control[1]);
  auto [report_r, report_w] = TRY(Pipe());
  sys::UniqueFd control_child = TRY(AboveFixedFds(control_r.get()));
  sys::UniqueFd report_child = TRY(AboveFixedFds(report_w.get()));
  control_r = sys::UniqueFd();
  report_w = sys::UniqueFd();
  auto* actions = pipes.spawn.actions();
  ::posix_spawn_file_actions_adddup2(actions, control_child.get(), kKeeperControlFd);
  ::posix_spawn_file_actions_adddup2(actions, report_child.get(), kKeeperReportFd);
  ::posix_spawn_file_actions_addclosefrom_np(actions, kKeeperReportFd + 1);
  // The keeper leads a group of its own: a terminal's signals to the
  // program's group do not reach it.
  pipes.spawn.Setup(/*new_group=*/true);

  std::vector<std::string> argv_strings{keeper_path};
  if (new_session_with_ctty) argv_strings.emplace_back(kKeeperSessionOption);
  if (!job.hold_before_exec) argv_strings.emplace_back(kKeeperRunOption);
  argv_strings.emplace_back("--");
  argv_strings.push_back(path);
  if (args.empty()) {
    argv_strings.push_back(path);
  } else {
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  }
  auto spawned = Spawn(keeper_path, path, pipes.spawn, std::move(argv_strings), env);
  control_child = sys::UniqueFd();
  report_child = sys::UniqueFd();
  const pid_t keeper_pid = TRY(std::move(spawned));
  auto keeper = HoldChild(keeper_pid);
  if (!keeper) return Fail(keeper.error());
  // The keeper answers at once with the root's pid (or why it has none); for
  // a root that is not held, once it has exec'd, with the exec's result.
  const std::int32_t started_kind = job.hold_before_exec ? kKeeperStarted : kKeeperRunning;
  KeeperReport first;
  std::size_t got = 0;
  while (got < sizeof first) {
    const ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&first) + got, sizeof first - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // On any failure from here the keeper and its root are ended and reaped
  // here: neither is registered yet, so nothing else would wait for them.
  auto give_up = [&](Error err) {
    (void)keeper->Signal(SIGKILL);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper->fd()), &info, WEXITED);
    // A root the keeper left behind was handed to this program.
    if (got == sizeof first && first.kind == started_kind) {
      if (auto root = PidFd::Open(first.pid); root && root->Signal(SIGKILL)) {
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(root->fd()), &info, WEXITED);
      }
    }
    return Fail(std::move(err));
  };
  if (got != sizeof first || first.kind != started_kind) {
    const int code = got == sizeof first && first.kind == kKeeperStartFailed ? first.value : EPIPE;
    return give_up(errors::PathErrno("fork/exec", path, code));
  }
  const pid_t root_pid = first.pid;
  // The root is the keeper's unreaped child until the program says it knows
  // it (its resume, or the acknowledgement below), so its pid names it even
  // once it has ended; a pid whose parent is the keeper is the root.
  auto root = PidFd::Open(root_pid);
  if (!root) return give_up(root.error());
  auto identity = ReadProcStat(root_pid);
  if (!identity) return give_up(identity.error());
  if (identity->ppid != keeper_pid) return give_up(Error(errors::ErrProcessDone));
  if (first.kind == kKeeperRunning) {
    const char acknowledge = kKeeperResume;
    ssize_t sent;
    while ((sent = ::send(control_w.get(), &acknowledge, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent != 1) return give_up(errors::Wrap(errors::Errno(errno), "send"));
  }
  auto keeper_dup = keeper->Dup();
  if (!keeper_dup) return give_up(keeper_dup.error());
  auto root_dup = root->Dup();
  if (!root_dup) return give_up(root_dup.error());

  if (first.kind == kKeeperRunning) {
    std::lock_guard events_lock(job.events->mu);
    job.events->exec_errno = first.value;
  }
  if (auto registered = RegisterKeeper(std::move(*keeper_dup), std::move(report_r), std::move(*root_dup),
                                      process_->exit, job.events);
      !registered) {
    return give_up(registered.error());
  }
  job.control = std::move(control_w);
  job.keeper = std::move(*keeper);
  job.root_pid = root_pid;
  job.root_created = identity->Created();
  job.started = true;
  std::lock_guard lock(process_->mu);
  process_->pid = root_pid;
  process_->handle = std::move(*root);
  return Ok();
}

Result<ExitStatus> Cmd::Wait() {
  if (!Started()) return Fail("exec: not started");
  if (waited_) return Fail("exec: Wait was already called");
  waited_ = true;
  const std::shared_ptr<ExitSlot> exit = process_->exit;

  // Captured output is read while the process runs, so a full pipe never
  // stalls it; after its end, until the output ends or the wait delay passes.
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  bool delay_expired = false;
  for (;;) {
    const bool ended = exit->Get().has_value();
    if (ended && !drain_deadline && wait_delay.count() > 0) {
      drain_deadline = std::chrono::steady_clock::now() + wait_delay;
    }
    std::erase_if(captures_, [](const auto& capture) { return !capture.second.valid(); });
    if (ended && captures_.empty()) break;
    std::vector<pollfd> fds;
    if (!ended) fds.push_back({.fd = exit->fd(), .events = POLLIN, .revents = 0});
    for (const auto& capture : captures_) fds.push_back({.fd = capture.second.get(), .events = POLLIN, .revents = 0});
    int timeout = -1;
    if (drain_deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && drain_deadline) {
      delay_expired = true;
      captures_.clear();
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0 || p.fd == exit->fd()) continue;
      for (auto& [sink, fd] : captures_) {
        if (fd.get() == p.fd && !ReadInto(fd.get(), *sink)) (void)fd.Close();
      }
    }
  }
  if (stop_cancel_) {
    stop_cancel_();
    stop_cancel_ = nullptr;
  }
  {
    std::lock_guard lock(process_->mu);
    process_->released = true;
    process_->handle.Close();
  }
  const ExitStatus status = *exit->Get();
  if (process_->cancel_ran && context_ && context_->Err()) return Fail(*context_->Err());
  if (delay_expired) return Fail(ErrWaitDelay);
  return status;
}

Result<ExitStatus> Cmd::Run() {
  TRY(Start());
  return Wait();
}

Result<std::string> Cmd::Output() {
  if (stdout_stream.kind() != Stdio::Kind::kNull) return Fail("exec: Stdout already set");
  std::string out;
  stdout_stream = Stdio::Capture(&out);
  const ExitStatus status = TRY(Run());
  if (!status.Success()) return Fail(status.Text());
  return out;
}

Result<std::string> Cmd::CombinedOutput() {
  if (stdout_stream.kind() != Stdio::Kind::kNull) return Fail("exec: Stdout already set");
  if (stderr_stream.kind() != Stdio::Kind::kNull) return Fail("exec: Stderr already set");
  std::string out;
  stdout_stream = Stdio::Capture(&out);
  stderr_stream = Stdio::Capture(&out);
  const ExitStatus status = TRY(Run());
  if (!status.Success()) return Fail(status.Text());
  return out;
}

namespace {

Cmd Lookup(std::string program, std::vector<std::string> args, std::optional<Error>& lookup_error) {
  Cmd cmd;
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(program);
  for (std::string& arg : args) cmd.args.push_back(std::move(arg));
  if (program.find('/') != std::string::npos) {
    cmd.path = std::move(program);
  } else if (auto found = LookPath(program)) {
    cmd.path = std::move(*found);
  } else {
    cmd.path = std::move(program);
    lookup_error = found.error();
  }
  return cmd;
}

}  // namespace

Cmd Command(std::string program, std::vector<std::string> args) {
  std::optional<Error> lookup_error;
  Cmd cmd = Lookup(std::move(program), std::move(args), lookup_error);
  cmd.lookup_error_ = std::move(lookup_error);
  cmd.hide_window = true;
  cmd.creation_flags |= kCreateNoWindow;
  return cmd;
}

Cmd CommandContext(const ctx::Context& context, std::string program, std::vector<std::string> args) {
  Cmd cmd = Command(std::move(program), std::move(args));
  cmd.context_ = context;
  cmd.cancel = KillProcess{cmd.process_};
  return cmd;
}

Cmd InteractiveCommand(std::string program, std::vector<std::string> args) {
  std::optional<Error> lookup_error;
  Cmd cmd = Lookup(std::move(program), std::move(args), lookup_error);
  cmd.lookup_error_ = std::move(lookup_error);
  ConfigureInteractive(&cmd);
  return cmd;
}

void ConfigureInteractive(Cmd* command) {
  if (command == nullptr) return;
  command->stdin_stream = Stdio::Inherit();
  command->stdout_stream = Stdio::Inherit();
  command->stderr_stream = Stdio::Inherit();
}

std::string FindExecutable(std::string_view name, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

Result<PidFd> OsProcessHandle(const Cmd::Process& process) {
  std::lock_guard lock(process.mu);
  if (process.pid == 0 || process.released || !process.handle.valid()) return Fail(errors::ErrProcessDone);
  return process.handle.Dup();
}

Result<PidFd> OsProcessHandle(const Cmd& command) { return OsProcessHandle(*command.process()); }

}  // namespace zolt::sysproc
