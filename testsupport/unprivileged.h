#pragma once
// Permission tests under root. CI runs the tests as root, who may read any file,
// so a test of a refused access runs the access in a forked child that gives up
// root first.

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>

#include "backend/contract/errors/result.h"

namespace zolt::testsupport {

// The user and group the child drops to ("nobody").
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Whether this process's effective user is root; permission refusals can only
// be provoked for root through the helpers below.
bool RunningAsRoot();

// Runs `fn` in a forked child and returns what it returned. When this process
// is root, the child first drops every privilege: no supplementary groups, then
// gid and uid kUnprivileged* (real, effective and saved). Otherwise the child
// runs as the current user, who is unprivileged already. The child is a copy of
// this process: what `fn` changes stays there, and a gtest assertion inside it
// is lost, so return what the test should check. Blocks until the child ends.
// Fails when the drop fails or `fn` does not return (a crash or a panic).
Result<int> RunAsUnprivileged(const std::function<int()>& fn);

// The errno of open(`path`, `flags`) in such a child, or 0 when it opened.
// Every directory on the way must be searchable by the unprivileged user:
// TempHome's directories are 0700, so open them up (0711) first.
Result<int> OpenErrnoAsUnprivileged(const std::filesystem::path& path, int flags = O_RDONLY);

}  // namespace zolt::testsupport
