#pragma once
// Test-only: the program run as a real process with its output captured.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/sysproc/command.h"

extern char** environ;

namespace zolt::entry::entrytest {

struct Outcome {
  int code = -1000;
  std::string out;
  std::string err;
};

using Changes = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied (nullopt removes).
inline std::vector<std::string> Environment(const Changes& changes) {
  std::vector<std::string> env;
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string entry = *at;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Runs `program` with `args` to its end; the code stays -1000 when it did not
// exit by itself.
inline Outcome RunProgram(const std::filesystem::path& program, std::vector<std::string> args,
                          const Changes& changes = {}) {
  Outcome outcome;
  sysproc::Cmd cmd = sysproc::Command(program.string(), std::move(args));
  cmd.env = Environment(changes);
  cmd.stdout_stream = sysproc::Stdio::Capture(&outcome.out);
  cmd.stderr_stream = sysproc::Stdio::Capture(&outcome.err);
  auto status = cmd.Run();
  EXPECT_TRUE(status.has_value()) << status.error().Text();
  if (status && status->code) outcome.code = *status->code;
  return outcome;
}

}  // namespace zolt::entry::entrytest
