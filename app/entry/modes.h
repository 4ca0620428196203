#pragma once
// The command-line modes that end the process before the desktop starts.
// Each answers the exit code when it handled the launch, nullopt otherwise.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zolt::entry {

// By the executable's file name (case-insensitively, any directory): a copy
// named lark-cli writes the managed lark-cli notice to `err` and ends with
// 126; zolt-chrome-handoff is a mode this build lacks.
std::optional<int> RunExecutableNameMode(std::string_view program, std::FILE* err);

// The modes recognised before the log level is set: the managed packages
// (`--managed-package`, with the process's standard streams), and the Chrome
// native-messaging host and the workspace file list, which this build lacks.
std::optional<int> RunEarlyMode(std::span<const std::string> args, std::FILE* err);

// The modes after the engine proxy that this build lacks: the per-user update
// relay and the autostart recovery guard.
std::optional<int> RunLateMode(std::span<const std::string> args, std::FILE* err);

// `--zolt-cli <args...>`: runs the engine with the arguments and answers its
// exit code; 64 without arguments, 127 when the engine cannot be found or run.
int RunCommandLineProxy(std::span<const std::string> args, std::FILE* err);

}  // namespace zolt::entry
