#pragma once
// Scripted ends of a command, for tests of the programs that run officecli.
//
// Knobs: "exit_codes" (an object of command to the code it exits with) and
// "hang_with_child" (a command that starts a child, records it in
// grandchild.json as pid and start time, and then never ends).

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace zolt::standin::officecli {

// The process start time (field 22 of /proc/<pid>/stat), to tell a reused
// pid; empty when the process is gone.
std::string StartTime(pid_t pid);

// The exit code a knob scripts for `command`, after doing what it says; -1
// when no knob names it. Does not return for "hang_with_child".
int ScriptedExit(const nlohmann::json& knobs, const std::string& command, const std::filesystem::path& state_dir);

}  // namespace zolt::standin::officecli
