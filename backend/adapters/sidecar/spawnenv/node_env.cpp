#include "backend/adapters/sidecar/spawnenv/node_env.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar::spawnenv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = ".zolt-shims";
constexpr std::array<std::string_view, 3> kShims = {"node", "npm", "npx"};

bool IsFile(const fs::path& path) {
  const auto info = sys::Stat(path);
  return info && S_ISREG(info->st_mode);
}

// `text` in single quotes for sh.
std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string MarkerText(const NodeRuntime& runtime) {
  return runtime.node + "\n" + runtime.npm_cli + "\n" + runtime.npx_cli + "\n";
}

Result<std::string> ReadSmall(const fs::path& path) {
  sys::File file = TRY(sys::Open(path, O_RDONLY));
  return file.ReadAll();
}

Result<void> WriteReplacing(const fs::path& path, std::string_view text, mode_t mode) {
  const fs::path staging = path.string() + ".staging";
  (void)sys::Remove(staging);
  auto written = [&]() -> Result<void> {
    sys::File file = TRY(sys::Open(staging, O_WRONLY | O_CREAT | O_EXCL, mode));
    TRY(file.Write(text));
    TRY(file.Chmod(mode));
    TRY(file.Sync());
    return file.Close();
  }();
  if (written) written = sys::Rename(staging, path);
  if (!written) (void)sys::Remove(staging);
  return written;
}

std::string ShimText(std::string_view shim, const NodeRuntime& runtime, const fs::path& runtime_dir) {
  std::string text = "#!/bin/sh\n";
  if (shim != "node") {
    text += "npm_config_cache=" + ShellQuoted((runtime_dir / "npm-cache").string()) + "\n";
    text += "npm_config_prefix=" + ShellQuoted((runtime_dir / "npm-prefix").string()) + "\n";
    text += "export npm_config_cache npm_config_prefix\n";
  }
  text += "exec " + ShellQuoted(runtime.node);
  if (shim == "npm") text += " " + ShellQuoted(runtime.npm_cli);
  if (shim == "npx") text += " " + ShellQuoted(runtime.npx_cli);
  return text + " \"$@\"\n";
}

bool SameRuntime(const NodeRuntime& a, const NodeRuntime& b) {
  return a.node == b.node && a.npm_cli == b.npm_cli && a.npx_cli == b.npx_cli;
}

EnvList WithNodeRuntimePaths(EnvList env, const NodeRuntime& runtime) {
  env = SetEnv(std::move(env), "ZOLT_NODE_RUNTIME_EXE", runtime.node);
  env = SetEnv(std::move(env), "ZOLT_NODE_RUNTIME_NPM_CLI", runtime.npm_cli);
  return SetEnv(std::move(env), "ZOLT_NODE_RUNTIME_NPX_CLI", runtime.npx_cli);
}

// The shims go first so that the engine's node, npm and npx are ours, ahead
// of any other installation on PATH.
EnvList PrependPathEntry(EnvList env, const fs::path& dir) {
  const auto path = EnvAssignment(env, "PATH");
  if (!path || PathListContains(*path, dir)) return env;
  return SetEnv(std::move(env), "PATH", path->empty() ? dir.string() : dir.string() + ":" + *path);
}

EnvList NodeRuntimePrepared(EnvList env, const NodeRuntime& runtime, const fs::path& bin_dir, std::string_view code,
                            NodeRuntimePreparation& out) {
  env = PrependPathEntry(std::move(env), bin_dir);
  const auto path = EnvAssignment(env, "PATH");
  const bool on_path = path && PathListContains(*path, bin_dir);
  out = NodeRuntimePreparation{.code = on_path ? std::string(code) : "path_unavailable",
                               .usable = on_path,
                               .runtime = runtime,
                               .bin_dir = bin_dir.string()};
  return env;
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

}  // namespace

std::optional<NodeRuntime> InspectNodeRuntime(const fs::path& agent_home) {
  if (agent_home.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(agent_home / "runtime" / "node" / "current", ec);
  if (ec || !IsFile(root / "bin" / "node")) return std::nullopt;
  const fs::path scripts = root / "lib" / "node_modules" / "npm" / "bin";
  NodeRuntime runtime{.node = (root / "bin" / "node").string()};
  if (IsFile(scripts / "npm-cli.js")) runtime.npm_cli = (scripts / "npm-cli.js").string();
  if (IsFile(scripts / "npx-cli.js")) runtime.npx_cli = (scripts / "npx-cli.js").string();
  return runtime;
}

std::optional<NodeRuntime> ResolveNodeRuntime(const fs::path& agent_home) { return InspectNodeRuntime(agent_home); }

fs::path NodeShimsDir(const fs::path& agent_home) { return agent_home / "runtime" / "bin"; }

std::pair<fs::path, bool> ExistingNodeShims(const fs::path& agent_home) {
  const fs::path dir = NodeShimsDir(agent_home);
  bool present = !agent_home.empty() && IsFile(dir / kMarker);
  for (std::string_view shim : kShims) present = present && IsFile(dir / shim);
  return {dir, present};
}

Result<fs::path> EnsureNodeShims(const fs::path& agent_home, const NodeRuntime& runtime) {
  if (agent_home.empty()) return Fail(std::string("node runtime shims: empty agent dir"));
  if (runtime.npm_cli.empty() || runtime.npx_cli.empty()) {
    return Fail(std::string("node runtime shims: bundled runtime has no npm CLI"));
  }
  const fs::path dir = NodeShimsDir(agent_home);
  const std::string marker = MarkerText(runtime);
  if (const auto [existing, present] = ExistingNodeShims(agent_home); present) {
    if (const auto text = ReadSmall(dir / kMarker); text && *text == marker) return dir;
  }
  auto write = [&]() -> Result<void> {
    const fs::path runtime_dir = agent_home / "runtime";
    TRY(sys::MkdirAll(dir, 0755));
    TRY(sys::MkdirAll(runtime_dir / "npm-cache", 0700));
    TRY(sys::MkdirAll(runtime_dir / "npm-prefix", 0755));
    for (std::string_view shim : kShims) TRY(WriteReplacing(dir / shim, ShimText(shim, runtime, runtime_dir), 0755));
    // The marker last: a set without it is not complete.
    return WriteReplacing(dir / kMarker, marker, 0644);
  }();
  if (!write) return Fail(errors::Wrap(write.error(), "node runtime shims"));
  return dir;
}

namespace {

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
    if (const auto runtime = ResolveNodeRuntime(agent_home); !runtime) {
      out.code = "runtime_missing";
    } else if (runtime->npm_cli.empty() || runtime->npx_cli.empty()) {
      Log().Warn("bundled node runtime has no npm CLI; npx-based MCP servers still need system Node",
                 {{"node", runtime->node}});
      out = NodeRuntimePreparation{.code = "npm_missing", .runtime = *runtime};
    } else if (auto dir = EnsureNodeShims(agent_home, *runtime)) {
      LogManagedNpmRegistryPin(env);
      env = WithNodeRuntimePaths(std::move(env), *runtime);
      env = NodeRuntimePrepared(std::move(env), *runtime, *dir, "ready", out);
    } else if (const auto [previous, present] = ExistingNodeShims(agent_home); present) {
      Log().Warn("bundled node runtime shims could not be refreshed; keeping the staged set on PATH",
                 {{"err", dir.error()}});
      env = WithNodeRuntimePaths(std::move(env), *runtime);
      env = NodeRuntimePrepared(std::move(env), *runtime, previous, "using_previous_shims", out);
    } else {
      Log().Warn("bundled node runtime shims unavailable", {{"err", dir.error()}});
      out = NodeRuntimePreparation{.code = "staging_failed", .runtime = *runtime};
    }
  }
  if (preparation != nullptr) *preparation = std::move(out);
  return env;
}

NodeRuntimeStatus NodeRuntimeDiagnostic(const std::optional<NodeRuntime>& current, const fs::path& shims_dir,
                                        const NodeRuntimePreparation& spawned, bool shims_present) {
  if (spawned.code == "path_unavailable") return {.code = "path_unavailable"};
  if (!current) return {.code = "runtime_missing", .recovery = "update"};
  if (current->npm_cli.empty() || current->npx_cli.empty()) return {.code = "npm_missing", .recovery = "update"};
  if (!shims_present) return {.code = "staging_failed", .recovery = "restart"};
  if (spawned.usable && SameRuntime(spawned.runtime, *current) && spawned.bin_dir == shims_dir.string()) {
    if (spawned.code == "using_previous_shims")
      return {.code = "using_previous_shims", .usable = true, .recovery = "restart"};
    return {.code = "ready", .usable = true};
  }
  return {.code = "restart_required", .recovery = "restart"};
}

EnvList DaemonEnvWithFfmpegRuntime(EnvList env, const fs::path& agent_home) {
  if (agent_home.empty()) return env;
  const fs::path dir = agent_home / "ffmpeg" / "bin";
  if (IsFile(dir / "ffmpeg"))
    Log().Info("managed ffmpeg runtime on daemon PATH", {{"path", (dir / "ffmpeg").string()}});
  return AppendPathEntry(std::move(env), dir);
}

}  // namespace zolt::sidecar::spawnenv
