#pragma once
// Pseudo-terminals for the worktree terminals: one command started on a new
// pseudo-terminal of a given size, as the leader of a session of its own with
// the terminal as its controlling terminal, inside a process tree of its own.
// The caller writes the terminal's input, reads its output, resizes it, kills
// it and waits for it.
//
// A watch task follows the child: after it exits, the task lets the reader
// catch up with the output (until nothing new was read for 25 ms, at most
// 2 s), then releases the terminal, which ends the output stream once what is
// left has been read, and only then reports the exit to Wait.
//
// Thread-safety: one task reads; any task writes, resizes, kills, waits or
// closes, at the same time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::pty {

// Columns and rows are normalised before use: 0 becomes 1, and anything
// above 32767 becomes 32767.
inline constexpr std::uint16_t kMaxTerminalSide = 0x7FFF;

class PTY {
 public:
  ~PTY();  // Close.
  PTY(const PTY&) = delete;
  PTY& operator=(const PTY&) = delete;

  // Reads the terminal's output (raw bytes with control sequences). Blocks
  // until output is there; 0 at the end of the output, which comes once the
  // terminal was released after the child's exit and the rest was read.
  // ErrClosed ("file already closed") after Close.
  Result<std::size_t> Read(std::span<char> buffer);
  // Sends all of `data` as input; blocks while the terminal's input is full.
  // ErrClosed after Close.
  Result<std::size_t> Write(std::string_view data);
  // Sets the terminal's size (normalised); the session's foreground group is
  // told by SIGWINCH. ErrClosed once the terminal was released or closed.
  Result<void> Resize(std::uint16_t columns, std::uint16_t rows);
  // The child's process id.
  pid_t Pid() const;
  // Kills the whole tree (the child and everything it started) and waits for
  // it to end; the exit is then reported as -1. ErrProcessDone ("os: process
  // already finished") after Close.
  Result<void> Kill();
  // Blocks until the watch task has ended and returns the exit code (-1 when
  // killed or ended by a signal) and the error of watching, if any. -1 with
  // ErrProcessDone at once after Close.
  Result<int> Wait();
  // Releases everything; whatever still runs in the tree is killed. Safe to
  // call more than once.
  void Close();

  struct State;

 private:
  friend Result<std::unique_ptr<PTY>> StartPTY(const std::string&, const std::vector<std::string>&,
                                               const std::string&, const std::vector<std::string>&, std::uint16_t,
                                               std::uint16_t);
  explicit PTY(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // Shared with the watch task.
};

// Starts `program` (looked up on PATH when it holds no "/") with `arguments`
// on a new terminal of `columns` x `rows`. `environment` holds "NAME=value"
// entries; with no non-empty entry the child gets this program's environment.
// An empty `working_directory` means this program's. Errors:
// "[sysproc] pty command is empty", "[sysproc] create pseudo console: <cause>",
// "[sysproc] encode command line: <cause>", "[sysproc] encode working
// directory: <cause>", "[sysproc] encode environment entry: <cause>",
// "[sysproc] start <program quoted>: <cause>", "[sysproc] assign job object:
// <cause>". After a failure nothing is left running or open.
Result<std::unique_ptr<PTY>> StartPTY(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& working_directory,
                                      const std::vector<std::string>& environment, std::uint16_t columns,
                                      std::uint16_t rows);

}  // namespace zolt::pty
