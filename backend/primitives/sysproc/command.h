#pragma once
// Commands: the description of a child process to start, and the process once
// started. Command and CommandContext make hidden commands: on this system a
// child has no window to hide, so "hidden" means that it runs in a process
// group of its own, out of reach of the terminal's signals, and that the
// record carries the no-window flag and hidden-window flag for callers that
// look at them. InteractiveCommand makes a child that shares the terminal.
//
//   sysproc::Cmd cmd = sysproc::CommandContext(ctx, "git", {"status"});
//   cmd.stdout_stream = sysproc::Stdio::Capture(&out);
//   TRY(cmd.Start());
//   sysproc::ExitStatus status = TRY(cmd.Wait());
//
// Children are started with posix_spawn from an argv and environment built
// before the spawn; their environment never holds a name twice (the last
// entry of a name wins). Every child is reaped by the program's one reaper
// (registry.h). Descriptors are close-on-exec: a child gets its three standard
// streams and nothing else.
//
// Thread-safety: a Cmd belongs to one thread at a time, except that its
// process may be killed from any thread (the cancel hook, a process tree).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/registry.h"

namespace zolt::sysproc {

// Creation flags of the command record (the values other platforms give them).
inline constexpr std::uint32_t kCreateSuspended = 0x4;        // Held until its tree resumes it.
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x200;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// "exec: WaitDelay expired before I/O complete": Wait gave up on output that a
// descendant kept open after the child exited.
extern const Error ErrWaitDelay;

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { kNull, kInherit, kFd, kPipe, kCapture };

  // /dev/null (the default).
  static Stdio Null() { return Stdio(Kind::kNull); }
  // This program's own stream of the same number.
  static Stdio Inherit() { return Stdio(Kind::kInherit); }
  // A descriptor the caller keeps open until Start returns.
  static Stdio Fd(int fd) {
    Stdio s(Kind::kFd);
    s.fd_ = fd;
    return s;
  }
  // Collected into *sink by Wait; `sink` must outlive Wait. Output streams only.
  static Stdio Capture(std::string* sink) {
    Stdio s(Kind::kCapture);
    s.sink_ = sink;
    return s;
  }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  std::string* sink() const { return sink_; }

 private:
  friend class Cmd;
  explicit Stdio(Kind kind) : kind_(kind) {}
  Kind kind_;
  int fd_ = -1;
  std::string* sink_ = nullptr;
};

struct TreeJob;

// A command and, once started, its process. Move-only. Destroying a started
// command that was not waited for leaves the child to the reaper.
class Cmd {
 public:
  Cmd();
  ~Cmd();
  Cmd(Cmd&&) noexcept;
  Cmd& operator=(Cmd&&) noexcept;

  std::string path;                              // The program: a path, as Command resolved it.
  std::vector<std::string> args;                 // argv, args[0] included.
  std::string dir;                               // Working directory; empty: this program's.
  std::optional<std::vector<std::string>> env;   // "NAME=value" entries; nullopt: this program's.
  Stdio stdin_stream = Stdio::Null();
  Stdio stdout_stream = Stdio::Null();
  Stdio stderr_stream = Stdio::Null();
  std::uint32_t creation_flags = 0;
  bool hide_window = false;
  // Starts the process as the leader of a session of its own (and so of a
  // process group of its own) whose controlling terminal is its standard
  // input, which must then be a terminal no session holds yet. Only for a
  // command started inside a process tree: posix_spawn can make a session but
  // cannot give it a terminal, so Start refuses it otherwise with
  // "sysproc: a new session with a controlling terminal needs a process tree".
  bool new_session_with_ctty = false;
  // Further descriptors the child gets as its 3, 4, ... in this order; the
  // caller keeps them open until Start returns. Only outside a process tree,
  // whose keeper holds those numbers itself: Start in a tree refuses them with
  // "sysproc: extra descriptors need a start outside a process tree".
  std::vector<int> extra_files;
  // Run on a task of its own when the command's context ends before the
  // process does. CommandContext sets it to kill the process; a tree's owner
  // usually sets it to the tree's Kill.
  std::function<Result<void>()> cancel;
  // How long Wait keeps reading captured output after the process exited
  // (0: until the output ends).
  std::chrono::nanoseconds wait_delay{0};

  // The other end of a pipe to the child's stream, for the caller to keep.
  // Call before Start. Error: "pipe2: <errno>".
  Result<sys::UniqueFd> StdinPipe();
  Result<sys::UniqueFd> StdoutPipe();
  Result<sys::UniqueFd> StderrPipe();

  // Starts the process (inside its tree when one was made for this command).
  // Errors: the lookup error of the constructor, "exec: already started", the
  // context's error when it has already ended, "fork/exec <path>: <errno>".
  Result<void> Start();
  // Waits for the process to end and for its captured output, then releases
  // the process (OsProcessHandle fails from then on). A non-zero exit is no
  // error here: it is in the status. Errors: "exec: not started", "exec: Wait
  // was already called", the context's error when the cancel hook ran,
  // ErrWaitDelay. Blocks.
  Result<ExitStatus> Wait();
  // Start, then Wait.
  Result<ExitStatus> Run();
  // Run with standard output (and, for CombinedOutput, standard error) captured;
  // a non-zero exit gives an error "exit status <n>" (or "signal: <name>").
  Result<std::string> Output();
  Result<std::string> CombinedOutput();

  // The process id; 0 before Start.
  pid_t Pid() const;
  bool Started() const;

  // Shared with the process trees and the cancel hook: the started process.
  struct Process;
  const std::shared_ptr<Process>& process() const { return process_; }

 private:
  friend Cmd Command(std::string, std::vector<std::string>);
  friend Cmd CommandContext(const ctx::Context&, std::string, std::vector<std::string>);
  friend Cmd InteractiveCommand(std::string, std::vector<std::string>);
  struct Pipes;

  Result<void> StartPlain(Pipes& pipes);
  Result<void> StartInTree(TreeJob& job, Pipes& pipes);
  Result<sys::UniqueFd> MakePipe(Stdio& stream, bool child_reads);

  std::shared_ptr<Process> process_;
  std::optional<ctx::Context> context_;
  std::optional<Error> lookup_error_;
  std::function<bool()> stop_cancel_;  // Unregisters the cancel hook.
  std::vector<std::pair<int, sys::UniqueFd>> child_ends_;  // Stream number, child's end (until Start).
  std::vector<std::pair<std::string*, sys::UniqueFd>> captures_;  // Our ends of captured streams.
  bool waited_ = false;
};

// A hidden command for `program` (looked up on PATH when it holds no "/";
// relative PATH entries are never searched) with `args` after it.
Cmd Command(std::string program, std::vector<std::string> args);
// The same, bound to `context`: when it ends before the process, the cancel
// hook runs (by default it kills the process).
Cmd CommandContext(const ctx::Context& context, std::string program, std::vector<std::string> args);
// A plain command whose streams are the program's own (ConfigureInteractive).
Cmd InteractiveCommand(std::string program, std::vector<std::string> args);
// Gives `command` the program's own standard streams; nothing for null.
// There is no console to attach to here.
void ConfigureInteractive(Cmd* command);

// The first "<dir>/<name>" of `dirs` that exists, is no directory and has an
// execute bit; empty and relative directories are skipped (a relative entry
// would name whatever the working directory holds). Empty when none matches.
std::string FindExecutable(std::string_view name, const std::vector<std::string>& dirs);

// This process's environment, as "NAME=value" entries.
std::vector<std::string> Environ();

// A new pidfd of the command's process while the command still holds it;
// "os: process already finished" once it was waited for, or before start.
Result<PidFd> OsProcessHandle(const Cmd& command);
Result<PidFd> OsProcessHandle(const Cmd::Process& process);

}  // namespace zolt::sysproc
