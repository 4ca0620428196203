#pragma once
// A data-dir collision: an engine gateway that this program did not launch
// runs on this program's own agent home (it wrote `zolt-gateway.pid` there),
// so two gateways would share, and cross, the same sessions. Detection reports
// it; resolution kills it only when the process is provably an engine of this
// agent home (its executable lies inside the engine slot or the managed-copy
// directory, or has the digest of the engine this supervisor launches). A
// process is never killed because of its name.
//
// Internal to the supervisor's module. Any thread; takes no lock (the caller
// reads the current child under the supervisor lock and passes its pid).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::sidecar {

// Bytes `zolt-gateway.pid` may have; a longer file is ignored.
inline constexpr std::int64_t kGatewayPidFileByteBudget = 64;

struct DataDirCollision {
  int pid = 0;
  std::string exe_path{};
};

// The pid in <agent home>/zolt-gateway.pid: a regular file of at most 64
// bytes whose trimmed text is a decimal integer above 0; nullopt otherwise.
std::optional<int> ReadKernelGatewayPid(const std::filesystem::path& agent_home);

// The last element of `path` is "zolt" or "zolt-cli" or starts with "zolt-"
// (exact case).
bool IsZoltExecutable(std::string_view path);

// The foreign gateway on `agent_home`: the pid of its `zolt-gateway.pid` is not
// `current_child_pid` (the supervisor's engine child, 0 for none), not the
// child the supervisor pidfile records, not known to be gone, and runs an
// executable that IsZoltExecutable. nullopt otherwise.
std::optional<DataDirCollision> DetectDataDirCollision(const std::filesystem::path& agent_home, int current_child_pid);

// Kills `pid`, held by a pidfd so that a reused pid is never hit, when its
// executable's real path lies inside the engine slot root or the managed-copy
// directory of `agent_home`, or when its content has the digest of
// `engine_binary` (empty: no digest proof); waits up to 2 s for the exit.
// True when the process is gone (also when it was gone already); false
// without signalling anything when it cannot be proven ours or its
// executable cannot be read.
bool KillVerifiedZoltGateway(int pid, const std::filesystem::path& agent_home, const std::string& engine_binary);

// Detects a collision and kills it through `kill` (empty: KillVerifiedZoltGateway
// with `agent_home` and `engine_binary`); then removes <agent home>/zolt-gateway.pid,
// ignoring errors. True only when a gateway was killed; with no collision, or
// a kill that failed, false and the pid file stays.
bool ResolveDataDirCollisionFor(const std::filesystem::path& agent_home, int current_child_pid,
                                const std::string& engine_binary, const std::function<bool(int pid)>& kill);

}  // namespace zolt::sidecar
