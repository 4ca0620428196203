#pragma once
// The helper program process tests start: zolt_test_child, built with the
// tests. Its modes (sleep, exit, print, env, spawn-children, crash-segv, ...)
// are listed in testsupport/child/main.cpp.

#include <filesystem>

namespace zolt::testsupport {

// Absolute path of the built zolt_test_child. Any thread.
std::filesystem::path ChildProgramPath();

}  // namespace zolt::testsupport
