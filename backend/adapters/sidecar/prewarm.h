#pragma once
// The `--prewarm-sidecar` command-line mode of `zolt`: unpacks the carried
// engine into its slot ahead of the first launch, so that the launch finds
// the slot ready.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

struct PrewarmOutcome {
  bool handled = false;
  int exit_code = 0;
};

// Handles `args` (the arguments after the program name) when the first is
// exactly "--prewarm-sidecar": locates the engine executable for `agent_home`
// on a task of its own, waits up to 40 s, and writes a line to `err` on a
// failure or when the limit passes. Handled, with exit code 0, in every
// outcome; an unfinished extraction is left to the process's end (a staging
// file left behind is removed by a later cleanup).
PrewarmOutcome RunPrewarmCommand(std::span<const std::string> args, const std::filesystem::path& agent_home,
                                 std::FILE* err);

// The program's entry for the mode: RunPrewarmCommand with argv, the agent
// home in force and standard error. The exit code when the mode was asked for.
std::optional<int> RunPrewarmMode(int argc, char** argv);

// The work of RunPrewarmCommand with its location and time limit given.
PrewarmOutcome RunPrewarm(const std::function<Result<std::string>()>& locate,
                                     std::chrono::nanoseconds limit, std::FILE* err);

}  // namespace zolt::sidecar
