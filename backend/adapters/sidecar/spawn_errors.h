#pragma once
// The error wrappers with which a failed engine spawn tells the supervise loop
// what happened: that no child ran, that the executable changed after it was
// verified, and with which status an engine process ended.

#include <span>
#include <string>

#include "backend/contract/errors/error.h"

namespace zolt::sidecar {

// The spawn failed before the child was published; in most cases it never
// ran. The text is the cause's.
struct SpawnPreExecError final : ErrorNode {
  explicit SpawnPreExecError(Error err) : err(std::move(err)) {}
  Error err;
  std::string Text() const override { return err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// The executable on disk is not the one that was verified. Always found
// inside a SpawnPreExecError. The text is the cause's.
struct SpawnBinaryChangedError final : ErrorNode {
  explicit SpawnBinaryChangedError(Error err) : err(std::move(err)) {}
  Error err;
  std::string Text() const override { return err.Text(); }
  std::span<const Error> Unwrap() const override { return {&err, 1}; }
};

// An engine process that ended unsuccessfully. `exit_code` is its exit code,
// or -1 when a signal ended it; `text` reads "exit status 3" or
// "signal: killed".
struct ProcessExitError final : ErrorNode {
  ProcessExitError(int exit_code, std::string text) : exit_code(exit_code), text(std::move(text)) {}
  int exit_code;
  std::string text;
  std::string Text() const override { return text; }
};

// The exit code carried by the first ProcessExitError in `err`'s chain, else -1.
int ExitCodeOf(const Error& err);

}  // namespace zolt::sidecar
