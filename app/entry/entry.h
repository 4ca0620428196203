#pragma once
// The program's entry: the command-line modes that end the process before any
// window exists, then the start-up of the desktop application and its run.
//
//   int main(int argc, char** argv) { return zolt::entry::Run(argc, argv); }
//
// Exit codes: 64 usage errors, 126 the managed lark-cli notice, 127 the engine
// cannot be found or run, 1 refusals, modes this build lacks and boot
// failures, 0 otherwise; the engine proxy passes the engine's own code on, and
// `--managed-package` answers its own codes.
// Thread-safety: Run once, on the program's main thread.
#include <span>
#include <string>
#include <string_view>

namespace zolt::entry {

int Run(int argc, char** argv);

// The first line of the notice a copy of the program named lark-cli prints.
inline constexpr std::string_view kLarkCliNoticeFirstLine =
    "lark-cli is managed privately by Zolt and is unavailable in agent shell.";

}  // namespace zolt::entry
