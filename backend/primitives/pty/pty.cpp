#include "backend/primitives/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/primitives/bindingsafe/held.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::pty {

using bindingsafe::Hold;

struct PTY::State {
  pid_t pid = 0;
  std::atomic<std::uint64_t> read_bytes{0};
  sys::UniqueFd released_event;  // eventfd, readable once the terminal is released.

  std::mutex mu;  // Taken through Hold only.
  bool killed = false;    // Guarded by mu.
  bool released = false;  // Guarded by mu.
  bool closed = false;    // Guarded by mu.
  // The terminal's master side. Readers and writers hold a reference while
  // they wait on it, so Close never pulls the descriptor from under them.
  std::shared_ptr<sys::UniqueFd> master;  // Guarded by mu; null after Close.
  // This program's copy of the child's side. Holding it keeps the output
  // stream from ending before the watch task releases the terminal.
  sys::UniqueFd slave;                                // Guarded by mu.
  std::shared_ptr<sysproc::ProcessTree> tree;         // Guarded by mu; null after Close.

  std::mutex exit_mu;
  std::condition_variable exit_cv;
  bool exited = false;             // Guarded by exit_mu.
  int exit_code = -1;              // Written before exited is set.
  std::optional<Error> exit_err;   // Written before exited is set.

  // Closes this program's side of the terminal at most once and wakes every
  // reader: once they have read what is left, the output has ended.
  void ReleaseConsole() {
    sys::UniqueFd closing;
    {
      auto held = Hold(mu);
      if (released) return;
      released = true;
      closing = std::move(slave);
    }
    const std::uint64_t one = 1;
    (void)!::write(released_event.get(), &one, sizeof one);
  }

  // The master side for one read or write, and whether the terminal was
  // released; ErrClosed after Close.
  Result<std::pair<std::shared_ptr<sys::UniqueFd>, bool>> Use() {
    auto held = Hold(mu);
    if (closed || !master) return Fail(errors::ErrClosed);
    return std::pair(master, released);
  }

  void RaiseExited(int code, std::optional<Error> err) {
    std::lock_guard lock(exit_mu);
    exit_code = code;
    exit_err = std::move(err);
    exited = true;
    exit_cv.notify_all();
  }
};

namespace {

constexpr const char* kInName = "conpty-stdin";
constexpr const char* kOutName = "conpty-stdout";
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kDrainQuiet = std::chrono::milliseconds(25);

std::uint16_t Normalize(std::uint16_t side) {
  if (side == 0) return 1;
  return std::min<std::uint16_t>(side, kMaxTerminalSide);
}

struct winsize WindowSize(std::uint16_t columns, std::uint16_t rows) {
  struct winsize size {};
  size.ws_col = Normalize(columns);
  size.ws_row = Normalize(rows);
  return size;
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

struct Terminal {
  sys::UniqueFd master;
  sys::UniqueFd slave;
};

// A new terminal pair, both sides close-on-exec, of the given size.
Result<Terminal> OpenTerminal(const struct winsize& size) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(errors::Wrap(errors::Errno(errno), "posix_openpt"));
  Terminal terminal{sys::UniqueFd(master), {}};
  if (::grantpt(master) != 0) return Fail(errors::Wrap(errors::Errno(errno), "grantpt"));
  if (::unlockpt(master) != 0) return Fail(errors::Wrap(errors::Errno(errno), "unlockpt"));
  const int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return Fail(errors::Wrap(errors::Errno(errno), "open terminal peer"));
  terminal.slave = sys::UniqueFd(slave);
  if (::ioctl(slave, TIOCSWINSZ, &size) != 0) return Fail(errors::Wrap(errors::Errno(errno), "set size"));
  // Reads after the release must not wait for output that no longer comes.
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(errors::Wrap(errors::Errno(errno), "fcntl"));
  }
  return terminal;
}

// Waits until the reader has seen nothing new for kDrainQuiet, or kDrainLimit
// passed.
void DrainQuiet(const std::atomic<std::uint64_t>& read_bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  for (;;) {
    const std::uint64_t before = read_bytes.load();
    std::this_thread::sleep_for(kDrainQuiet);
    if (read_bytes.load() == before || std::chrono::steady_clock::now() >= deadline) return;
  }
}

void Watch(const std::shared_ptr<PTY::State>& state, sysproc::Cmd command) {
  int code = -1;
  std::optional<Error> err;
  auto status = command.Wait();
  if (!status) {
    err = status.error();
  } else {
    bool killed = false;
    {
      auto held = Hold(state->mu);
      killed = state->killed;
    }
    code = !killed && status->code ? *status->code : -1;
    DrainQuiet(state->read_bytes);
  }
  state->ReleaseConsole();
  state->RaiseExited(code, std::move(err));
}

}  // namespace

Result<std::unique_ptr<PTY>> StartPTY(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& working_directory,
                                      const std::vector<std::string>& environment, std::uint16_t columns,
                                      std::uint16_t rows) {
  if (program.empty()) return Fail("[sysproc] pty command is empty");
  if (HoldsNul(program) || std::any_of(arguments.begin(), arguments.end(), HoldsNul)) {
    return Fail(errors::WrapText("[sysproc] encode command line: invalid argument", errors::ErrInvalid));
  }
  if (HoldsNul(working_directory)) {
    return Fail(errors::WrapText("[sysproc] encode working directory: invalid argument", errors::ErrInvalid));
  }
  std::vector<std::string> env;
  for (const std::string& entry : environment) {
    if (entry.empty()) continue;
    if (HoldsNul(entry)) {
      return Fail(errors::WrapText("[sysproc] encode environment entry: invalid argument", errors::ErrInvalid));
    }
    env.push_back(entry);
  }

  auto state = std::make_shared<PTY::State>();
  const int event = ::eventfd(0, EFD_CLOEXEC);
  if (event < 0) return Fail(errors::Wrap(errors::Errno(errno), "[sysproc] create pseudo console"));
  state->released_event = sys::UniqueFd(event);
  Terminal terminal = TRY_CTX(OpenTerminal(WindowSize(columns, rows)), "[sysproc] create pseudo console");

  sysproc::Cmd command = sysproc::Command(program, arguments);
  command.new_session_with_ctty = true;
  command.dir = working_directory;
  if (!env.empty()) command.env = std::move(env);
  command.stdin_stream = sysproc::Stdio::Fd(terminal.slave.get());
  command.stdout_stream = sysproc::Stdio::Fd(terminal.slave.get());
  command.stderr_stream = sysproc::Stdio::Fd(terminal.slave.get());

  std::shared_ptr<sysproc::ProcessTree> tree =
      TRY_CTX(sysproc::NewProcessTree(&command, sysproc::EnergyTier{}), "[sysproc] create job object");
  if (auto started = command.Start(); !started) {
    tree->Release();
    return Fail(errors::Wrap(started.error(), fmt::format("[sysproc] start {}", quote::Quote(program))));
  }
  if (auto attached = tree->Attach(); !attached) {
    (void)tree->Kill();
    (void)command.Wait();
    tree->Release();
    // The root is held before its exec until it is attached, so a program
    // that cannot be run shows up only here; it is still a failed start.
    const auto* exec = errors::As<PathError>(attached.error());
    if (exec != nullptr && exec->op == "fork/exec") {
      return Fail(errors::Wrap(attached.error(), fmt::format("[sysproc] start {}", quote::Quote(program))));
    }
    return Fail(errors::Wrap(attached.error(), "[sysproc] assign job object"));
  }

  state->pid = command.Pid();
  state->master = std::make_shared<sys::UniqueFd>(std::move(terminal.master));
  state->slave = std::move(terminal.slave);
  state->tree = std::move(tree);
  // The watch task is the terminal's own: it is not one of the named tasks,
  // but still goes through the starter so a panic in it is contained.
  safego::Go("sysproc.pty-watch",
             [state, command = std::make_shared<sysproc::Cmd>(std::move(command))]() mutable {
               Watch(state, std::move(*command));
             });
  return std::unique_ptr<PTY>(new PTY(std::move(state)));
}

PTY::~PTY() { Close(); }

Result<std::size_t> PTY::Read(std::span<char> buffer) {
  for (;;) {
    const auto [master, released] = TRY(state_->Use());
    const ssize_t n = ::read(master->get(), buffer.data(), buffer.size());
    if (n > 0) {
      state_->read_bytes += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n == 0 || (n < 0 && errno == EIO)) return 0;  // Every holder of the other side is gone.
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(errors::PathErrno("read", kOutName, errno));
    // Nothing buffered. The kernel has already moved everything the child
    // wrote into the buffer before answering so, after the release, that is
    // the end of the output.
    if (released) return 0;
    pollfd fds[2] = {{.fd = master->get(), .events = POLLIN, .revents = 0},
                     {.fd = state_->released_event.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(errors::PathErrno("read", kOutName, errno));
  }
}

Result<std::size_t> PTY::Write(std::string_view data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const auto [master, released] = TRY(state_->Use());
    const ssize_t n = ::write(master->get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !released) {
      pollfd fds[2] = {{.fd = master->get(), .events = POLLOUT, .revents = 0},
                       {.fd = state_->released_event.get(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(errors::PathErrno("write", kInName, errno));
      continue;
    }
    return Fail(errors::PathErrno("write", kInName, n < 0 ? errno : EIO));
  }
  return written;
}

Result<void> PTY::Resize(std::uint16_t columns, std::uint16_t rows) {
  const struct winsize size = WindowSize(columns, rows);
  // Resized under the lock, so the release cannot close the terminal halfway.
  auto held = Hold(state_->mu);
  if (state_->closed || state_->released || !state_->master) return Fail(errors::ErrClosed);
  if (::ioctl(state_->master->get(), TIOCSWINSZ, &size) != 0) {
    return Fail(errors::PathErrno("resize", kOutName, errno));
  }
  return Ok();
}

pid_t PTY::Pid() const { return state_->pid; }

Result<void> PTY::Kill() {
  std::shared_ptr<sysproc::ProcessTree> tree;
  {
    auto held = Hold(state_->mu);
    if (state_->closed || !state_->tree) return Fail(errors::ErrProcessDone);
    state_->killed = true;
    tree = state_->tree;
  }
  return tree->Kill();
}

Result<int> PTY::Wait() {
  {
    auto held = Hold(state_->mu);
    if (state_->closed) return Fail(errors::ErrProcessDone);
  }
  std::unique_lock lock(state_->exit_mu);
  state_->exit_cv.wait(lock, [&] { return state_->exited; });
  if (state_->exit_err) return Fail(*state_->exit_err);
  return state_->exit_code;
}

void PTY::Close() {
  state_->ReleaseConsole();
  std::shared_ptr<sysproc::ProcessTree> tree;
  {
    auto held = Hold(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->master.reset();
    tree = std::move(state_->tree);
  }
  // The keeper kills whatever still runs in the tree; the watch task then
  // sees the child's end and finishes on its own.
  if (tree) tree->Release();
}

}  // namespace zolt::pty
