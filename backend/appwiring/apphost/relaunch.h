#pragma once
// The relaunch a page can arm: after the app quits, one next instance of the
// program starts with the arguments and environment this process started
// with, minus "--zolt-start-hidden" and deep links.
//
//   apphost::CaptureRelaunchState(argc, argv, environ);  // first thing in main
//   apphost::ProcessRelaunch().SetArmed(true);           // SetRestartOnQuit
//   apphost::ProcessRelaunch().OnShutdown();             // at quit
//
// Thread-safety: SetArmed, LaunchIfArmed and OnShutdown from any thread; the
// armed flag's compare-and-clear starts at most one instance per arming.
#include <atomic>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::apphost {

// The captured arguments without every "--zolt-start-hidden" and every
// argument that, trimmed and lower-cased, begins with "zolt://".
std::vector<std::string> RelaunchArgs(const std::vector<std::string>& captured);

class Relaunch {
 public:
  // `executable` is started with RelaunchArgs(args) and exactly `env`
  // ("NAME=value" entries), in the executable's directory.
  Relaunch(std::string executable, std::vector<std::string> args, std::vector<std::string> env);
  Relaunch(const Relaunch&) = delete;
  Relaunch& operator=(const Relaunch&) = delete;

  void SetArmed(bool armed);
  // When armed, disarms and starts the next instance in a session of its own,
  // not waited for. False when it was not armed. Errors: the executable
  // missing, the spawn's.
  Result<bool> LaunchIfArmed();
  // LaunchIfArmed, logging its outcome (domain "app").
  void OnShutdown();

 private:
  const std::string executable_;
  const std::vector<std::string> args_;
  const std::vector<std::string> env_;
  std::atomic<bool> armed_{false};
};

// Captures this process's executable, arguments after the program name and
// environment, before start-up changes any of them. Call once, first in main.
void CaptureRelaunchState(int argc, char** argv, char** envp);
// The relaunch of this process; CaptureRelaunchState must have run.
Relaunch& ProcessRelaunch();

}  // namespace zolt::apphost
