#include "backend/adapters/sidecar/spawnenv/node_env.h"

#include <sys/stat.h>

#include "backend/adapters/noderuntime/shims.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar::spawnenv {
namespace {

namespace fs = std::filesystem;

// The launchers run whatever these name; they refuse to run without them.
EnvList WithNodeRuntimePaths(EnvList env, const noderuntime::Runtime& runtime) {
  env = SetEnv(std::move(env), "ZOLT_NODE_RUNTIME_EXE", runtime.node);
  env = SetEnv(std::move(env), "ZOLT_NODE_RUNTIME_NPM_CLI", runtime.npm_cli);
  return SetEnv(std::move(env), "ZOLT_NODE_RUNTIME_NPX_CLI", runtime.npx_cli);
}

EnvList NodeRuntimePrepared(EnvList env, const noderuntime::Runtime& runtime, const fs::path& bin_dir,
                            std::string_view code, NodeRuntimePreparation& out) {
  env = AppendPathEntry(std::move(env), bin_dir);
  const auto path = EnvAssignment(env, "PATH");
  const bool on_path = path && PathListContains(*path, bin_dir);
  out = NodeRuntimePreparation{.code = on_path ? std::string(code) : "path_unavailable",
                               .usable = on_path,
                               .runtime = runtime,
                               .bin_dir = bin_dir.string()};
  return env;
}

void LogNodeRuntimeSource(const fs::path& agent_home) {
  const noderuntime::SourceStatus status = noderuntime::SourceStatusWithAgentDir(agent_home);
  if (!status.found) return;
  Log().Info("node runtime source resolved", {{"source", status.source},
                                              {"target", status.target},
                                              {"bundleVersion", status.bundle_version},
                                              {"nodeVersion", status.node_version}});
}

void LogManagedNpmRegistryPin(const EnvList& env) {
  std::optional<std::string> last;
  for (const std::string& entry : env) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos && eq > 0 &&
        ascii::EqualFold(std::string_view(entry).substr(0, eq), "ZOLT_NPM_REGISTRY")) {
      last = entry.substr(eq + 1);
    }
  }
  if (last && !last->empty()) {
    Log().Info("managed npm registry pin present in the daemon environment", {{"env", "ZOLT_NPM_REGISTRY"}});
  }
}

// Lexically cleaned, without a trailing separator (except for "/").
std::string Cleaned(const fs::path& path) {
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

bool PathListContains(std::string_view list, const fs::path& dir) {
  const std::string want = Cleaned(dir);
  std::size_t at = 0;
  for (;;) {
    const auto colon = list.find(':', at);
    const std::string_view entry =
        list.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    if (!entry.empty()) {
      const std::string have = Cleaned(entry);
      if (have == want || ascii::EqualFold(have, want)) return true;
    }
    if (colon == std::string_view::npos) return false;
    at = colon + 1;
  }
}

EnvList AppendPathEntry(EnvList env, const fs::path& dir) {
  if (dir.empty()) return env;
  const auto path = EnvAssignment(env, "PATH");
  if (!path || PathListContains(*path, dir)) return env;
  return SetEnv(std::move(env), "PATH", path->empty() ? dir.string() : *path + ":" + dir.string());
}

EnvList DaemonEnvWithNodeRuntimeStatus(EnvList env, const fs::path& agent_home, NodeRuntimePreparation* preparation) {
  NodeRuntimePreparation out{.code = "unknown"};
  if (!agent_home.empty()) {
    if (const auto runtime = noderuntime::Resolve(); !runtime) {
      out.code = "runtime_missing";
    } else if (!runtime->HasNpm()) {
      Log().Warn("bundled node runtime has no npm CLI; npx-based MCP servers still need system Node",
                 {{"node", runtime->node}});
      out = NodeRuntimePreparation{.code = "npm_missing", .runtime = *runtime};
    } else if (auto dir = noderuntime::EnsureShims(agent_home, *runtime)) {
      LogNodeRuntimeSource(agent_home);
      LogManagedNpmRegistryPin(env);
      env = WithNodeRuntimePaths(std::move(env), *runtime);
      env = NodeRuntimePrepared(std::move(env), *runtime, *dir, "ready", out);
    } else if (const auto previous = noderuntime::ExistingShims(agent_home)) {
      Log().Warn("bundled node runtime shims could not be refreshed; keeping the staged set on PATH",
                 {{"err", dir.error()}});
      env = WithNodeRuntimePaths(std::move(env), *runtime);
      env = NodeRuntimePrepared(std::move(env), *runtime, *previous, "using_previous_shims", out);
    } else {
      Log().Warn("bundled node runtime shims unavailable", {{"err", dir.error()}});
      out = NodeRuntimePreparation{.code = "staging_failed", .runtime = *runtime};
    }
  }
  if (preparation != nullptr) *preparation = std::move(out);
  return env;
}

NodeRuntimeStatus NodeRuntimeDiagnostic(const std::optional<noderuntime::Runtime>& current,
                                        const std::optional<fs::path>& shims, const NodeRuntimePreparation& spawned) {
  if (spawned.code == "path_unavailable") return {.code = "path_unavailable"};
  if (!current) return {.code = "runtime_missing", .recovery = "update"};
  if (!current->HasNpm()) return {.code = "npm_missing", .recovery = "update"};
  if (!shims) return {.code = "staging_failed", .recovery = "restart"};
  if (spawned.usable && spawned.runtime == *current && spawned.bin_dir == shims->string()) {
    if (spawned.code == "using_previous_shims")
      return {.code = "using_previous_shims", .usable = true, .recovery = "restart"};
    return {.code = "ready", .usable = true};
  }
  return {.code = "restart_required", .recovery = "restart"};
}

EnvList DaemonEnvWithFfmpegRuntime(EnvList env, const fs::path& agent_home) {
  if (agent_home.empty()) return env;
  const fs::path dir = agent_home / "ffmpeg" / "bin";
  const auto ffmpeg = sys::Stat(dir / "ffmpeg");
  if (ffmpeg && S_ISREG(ffmpeg->st_mode))
    Log().Info("managed ffmpeg runtime on daemon PATH", {{"path", (dir / "ffmpeg").string()}});
  return AppendPathEntry(std::move(env), dir);
}

}  // namespace zolt::sidecar::spawnenv
