#pragma once
// Start-up capture of output that would otherwise be lost: the report of a
// fatal crash, and a standard output that goes nowhere. The app host calls
// both once, early, with the agent home's logs directory, before other threads
// write to standard output. Failures are silent: the process then runs without
// that capture.

#include <filesystem>

namespace zolt::applog {

// Opens <log_dir>/desktop-crash.log (owner-only, first trimmed to its last
// 2 MiB from a line start) and keeps it as the process's crash output: when
// the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) or through std::terminate, a report naming the cause, followed by
// the raw stack frames, is written there and to standard error before the
// process dies as it would have. Installs the signal handlers (on an alternate
// stack for the calling thread) and the terminate handler.
void CaptureCrashOutput(const std::filesystem::path& log_dir);

// When standard output is discarded (closed, or the null device), appends a
// launch header
//   YYYY/MM/DD HH:MM:SS --- pid <pid>: stdout of this launch ---
// to <log_dir>/desktop-stdout.log (owner-only, capped at 2 MiB) and makes
// that file the standard output from then on. A terminal, file or pipe is
// left alone.
void CaptureStdout(const std::filesystem::path& log_dir);

}  // namespace zolt::applog
