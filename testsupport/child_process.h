#pragma once
// Child processes for tests: a named routine of the test program itself (run by
// re-executing /proc/self/exe, so a test can SIGKILL it at a point it announces
// and then check what survived), or any program such as the helper child.
//
//   ZOLT_CHILD_ROUTINE(WriteThenBlock) {
//     ... do the work ...
//     testsupport::AnnounceForTest("after-rename");
//     testsupport::BlockUntilKilled();
//   }
//
//   TEST(X, SurvivesKillAfterRename) {
//     ChildProcess child = SpawnChildRoutine("WriteThenBlock", {path}).value();
//     ASSERT_TRUE(child.WaitAnnouncement("after-rename").has_value());
//     ASSERT_TRUE(child.Kill().has_value());
//     EXPECT_EQ(child.Wait()->signal, SIGKILL);
//     ... recover ...
//   }
//
// A routine runs instead of the tests when the test main (test_main.cpp) finds
// the routine flag in argv; its return value is the process's exit code.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::testsupport {

// Bound on the waits below: far above what a healthy child needs, so it only
// turns a hung child into a failure instead of a stuck test.
inline constexpr std::chrono::milliseconds kChildWait{60'000};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code{};    // The exit code, when the child exited.
  std::optional<int> signal{};  // The signal that ended it.

  // "exit code 3" or "signal 9".
  std::string Text() const;
  // The status waitpid(2) reported as `raw`.
  static ExitStatus FromWaitStatus(int raw);
};

struct SpawnOptions {
  bool pipe_stdin = false;      // Stdin is a pipe (WriteStdin, CloseStdin); else /dev/null.
  bool capture_stdout = false;  // Stdout is a pipe (ReadStdout); else the test's own stdout.
};

// A started child. Stderr is always the test's own, so a child's complaints show
// in the test log. Move-only. The destructor SIGKILLs and reaps the child unless
// Wait reaped it already, and closes the pipes. Thread-safety: one thread.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;

  // Writes all of `data` to the child's stdin (pipe_stdin). Blocks while the pipe
  // is full.
  Result<void> WriteStdin(std::string_view data);
  // Closes our end of the stdin pipe, so the child reads end of file.
  void CloseStdin();
  // Everything the child writes to stdout (capture_stdout) until it closes it,
  // usually by exiting, after what ReadStdoutLine took. Fails when `timeout`
  // passes first.
  Result<std::string> ReadStdout(std::chrono::milliseconds timeout = kChildWait);
  // The next line of stdout (capture_stdout), without its newline. Fails when
  // `timeout` passes or stdout ends first.
  Result<std::string> ReadStdoutLine(std::chrono::milliseconds timeout = kChildWait);

  // Waits until a routine announces `name` (AnnounceForTest). Announcements
  // before it are passed over. Fails when `timeout` passes or the routine ends
  // without announcing `name`; only routines can announce.
  Result<void> WaitAnnouncement(std::string_view name,
                                std::chrono::milliseconds timeout = kChildWait);

  // Sends `signal`. Fails with ErrProcessDone once Wait has reaped the child.
  Result<void> Kill(int signal = SIGKILL);
  // Waits for the child to end and reaps it; later calls return the same status.
  // Fails when `timeout` passes first (the child is left running).
  Result<ExitStatus> Wait(std::chrono::milliseconds timeout = kChildWait);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  // Starts `program` with argv `argv`; `announce` adds the announcement pipe.
  static Result<ChildProcess> Start(const std::filesystem::path& program,
                                    const std::vector<std::string>& argv,
                                    const SpawnOptions& options, bool announce);
  friend Result<ChildProcess> SpawnChildRoutine(std::string_view, std::vector<std::string>,
                                                const SpawnOptions&);
  friend Result<ChildProcess> SpawnProgram(const std::filesystem::path&,
                                           std::vector<std::string>, const SpawnOptions&);

  std::unique_ptr<State> state_;
};

// Starts this test program again as child routine `name` (registered with
// ZOLT_CHILD_ROUTINE), passing `args`. It inherits the environment (a TempHome's
// HOME included) and the working directory. Fails when no routine has that name
// or the start fails.
Result<ChildProcess> SpawnChildRoutine(std::string_view name, std::vector<std::string> args = {},
                                       const SpawnOptions& options = {});

// Starts `program` with `args` (argv[0] is the program path). Fails when the
// program cannot be executed.
Result<ChildProcess> SpawnProgram(const std::filesystem::path& program,
                                  std::vector<std::string> args = {},
                                  const SpawnOptions& options = {});

// The pid of a process of the helper program that has exited and been reaped:
// a pid no live process of ours holds (until the system reuses it). Panics when
// the helper cannot run.
pid_t GonePid();

// --- Inside a child routine ---

// A routine's body: gets the args given to SpawnChildRoutine, returns the exit code.
using ChildRoutine = int (*)(const std::vector<std::string>& args);

// Tells the parent that this routine reached point `name`. Async-signal-safe
// once the routine runs, so it may also be called from a signal handler. Panics
// when called outside a child routine.
void AnnounceForTest(std::string_view name);

// Parks the routine until a signal ends it: for "kill me here" points.
[[noreturn]] void BlockUntilKilled();

// Registers `routine` under `name`; use ZOLT_CHILD_ROUTINE. Aborts on a name
// registered twice, since the parent could not tell which one runs.
bool RegisterChildRoutine(const char* name, ChildRoutine routine);

// For the test main: when argv asks for a child routine, runs it and returns its
// exit code (2 with a message for an unknown name); otherwise nullopt.
std::optional<int> RunChildRoutineFromArgs(int argc, char** argv);

}  // namespace zolt::testsupport

// Defines and registers child routine `name` (an identifier, unique in the test
// program). The body sees `args` and returns the exit code:
//   ZOLT_CHILD_ROUTINE(CopyAndExit) { ...; return 0; }
#define ZOLT_CHILD_ROUTINE(name)                                                        \
  static int ZoltChildRoutine_##name(const std::vector<std::string>& args);             \
  [[maybe_unused]] static const bool zolt_child_routine_registered_##name =             \
      ::zolt::testsupport::RegisterChildRoutine(#name, &ZoltChildRoutine_##name);       \
  static int ZoltChildRoutine_##name([[maybe_unused]] const std::vector<std::string>& args)
