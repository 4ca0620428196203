#pragma once
// The error reporter's share of the start-up: failures that end or degrade
// the start are recorded as process errors of a fixed kind, panics with their
// stack, and a crash an earlier run left in desktop-crash.log is reported once
// by the next start. Records go to the log (domain "app"); the crash output
// itself is in desktop-crash.log. Thread-safety: any thread.
#include <filesystem>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace zolt::apphost {

inline constexpr std::string_view kBootError = "boot_error";
inline constexpr std::string_view kApplogInitError = "applog_init_error";
inline constexpr std::string_view kPavixRunError = "pavix_run_error";

// Logs "process error" with kind and err.
void RecordProcessError(std::string_view kind, const Error& err);

// Logs "process panic" with the panic value under "panic" and the stack.
void RecordProcessPanic(const Error& value, std::string_view stack);

// When `crash_log` holds a crash report not reported yet, logs
// "crash from an earlier run" with its path and size, and remembers the size
// reported in <crash_log>.reported so the next start stays quiet.
void BackfillCrashReport(const std::filesystem::path& crash_log);

}  // namespace zolt::apphost
