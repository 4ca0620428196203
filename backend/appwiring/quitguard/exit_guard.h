#pragma once
// Makes sure the process ends once a quit is committed, even when the
// teardown that follows hangs. Arm starts a watcher: if the teardown has not
// begun within the budget, or has not finished within the budget of its own
// start, the watcher reports and ends the process with exit code 0, so that
// the program can be started again.
//
//   quitguard::ExitGuard guard({.exit = FlushLogAndExit, .pending = ...});
//   guard.Arm(30s);            // quit committed; modules see Context() end
//   guard.BeginTeardown(30s);  // teardown started
//   guard.Finish();            // teardown done; the watcher ends
//
// Thread-safety: any thread; one mutex guards the state. The watcher and the
// report run on named tasks of their own.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/primitives/ctx/context.h"

namespace zolt::quitguard {

struct Options {
  // Ends the process. Absent: _exit, which runs no static destructors under
  // tasks that are still running.
  std::function<void(int code)> exit;
  // The names of the owners the teardown is still waiting for, for the dump.
  // Absent: none are named.
  std::function<std::vector<std::string>()> pending;
  // Writes the forced-exit report. Absent: the default report to the app log
  // and the standard log.
  std::function<void(std::string_view reason, std::chrono::nanoseconds budget)> report;
};

class ExitGuard {
 public:
  explicit ExitGuard(Options options = {});
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

  // The quit is committed: ends Context() and, the first time only, starts
  // the watcher with `budget`.
  void Arm(std::chrono::nanoseconds budget);
  // The teardown has started: the watcher gives it a full budget of its own.
  // Arms the guard first when nothing did.
  void BeginTeardown(std::chrono::nanoseconds budget);
  // The teardown is over: the watcher ends without acting.
  void Finish();
  // Ends when the guard is armed; long-lived background work watches it.
  ctx::Context Context();

 private:
  struct Watch;
  Options options_;
  std::mutex mu_;
  bool armed_ = false;                     // Guarded by mu_.
  std::optional<ctx::Cancelable> leaving_;  // Guarded by mu_: the quit context.
  std::shared_ptr<Watch> watch_;           // Shared with the watcher task.
};

// The default report: an error line in the app log with the reason and the
// budget, then a dump of what is still running to the standard log: a line
// naming the pending owners, then the reporting task's stack (at most 256 KiB
// together).
void DefaultReport(std::string_view reason, std::chrono::nanoseconds budget, const std::vector<std::string>& pending);

}  // namespace zolt::quitguard
