#pragma once
// The runtime lease of imported workspace bindings: a shared lock on
// "auth.yaml.workspace-runtime.lock.v1" in the agent home, held by each bound
// entry. Whoever rewrites the workspace runtime takes that lock exclusively,
// so no binding is made while it does.

#include <chrono>
#include <filesystem>
#include <functional>

#include "backend/adapters/workspaceauthority/service.h"

namespace zolt::sessionimport {

inline constexpr std::string_view kWorkspaceRuntimeLockFile = "auth.yaml.workspace-runtime.lock.v1";

// Takes the shared lock, trying for at most `wait` while an exclusive holder
// has it; the lease's release closes the lock.
std::function<Result<workspaceauthority::LeaseRelease>(const ctx::Context&)> WorkspaceRuntimeLease(
    std::filesystem::path agent_home, std::chrono::milliseconds wait);

}  // namespace zolt::sessionimport
