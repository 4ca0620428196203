#pragma once
// The command front of `zolt --managed-package`: parses the sub-command,
// resolves the package through the package service, prints results as JSON
// on stdout and errors as "managed-package: <message>" lines on stderr, and
// answers the exit code.
//
//   auto [handled, code] = RunManagedPackageCommand(args, agent_dir, stdin, stdout, stderr);
//   if (handled) return code;
//
// Exit codes: 0 success (help too); 1 an operation failed; 2 usage, invalid or
// unknown id, module off, unsupported platform for install and run, invalid
// profile environment; 3 refused by managed policy (install); 124 run timed
// out; 130 install cancelled or run interrupted; otherwise run's child's own.
//
// Thread-safety: runs on the caller's thread and blocks until done.

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zolt::cliinstall::service {

// The usage text (158 bytes).
inline constexpr std::string_view kUsage =
    "managed package commands:\n"
    "  --managed-package list\n"
    "  --managed-package status <id>\n"
    "  --managed-package install <id>\n"
    "  --managed-package run <id> -- <args...>\n";

// Handles `args` (the program name excluded) when the first is exactly
// "--managed-package"; answers (false, 0) otherwise. Null streams write
// nothing and read nothing.
std::pair<bool, int> RunManagedPackageCommand(std::span<const std::string> args,
                                              const std::filesystem::path& agent_dir, std::FILE* in,
                                              std::FILE* out, std::FILE* err);

}  // namespace zolt::cliinstall::service
