#include "backend/adapters/noderuntime/lookup.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <mutex>

#include "backend/adapters/noderuntime/capability.h"
#include "backend/adapters/noderuntime/resource_set.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/sys/file.h"

namespace zolt::noderuntime {

namespace fs = std::filesystem;

Platform ThisPlatform() {
  struct utsname names{};
  const bool arm = ::uname(&names) == 0 && std::string_view(names.machine) == "aarch64";
  return {.system = "linux", .arch = arm ? "arm64" : "amd64"};
}

namespace {

std::mutex executable_for_test_mu;
fs::path executable_for_test;  // Guarded by executable_for_test_mu; empty: the real one.

}  // namespace

std::string ExecutablePath() {
  {
    const std::lock_guard lock(executable_for_test_mu);
    if (!executable_for_test.empty()) return executable_for_test.string();
  }
  auto target = sys::ReadLink("/proc/self/exe");
  return target ? *target : std::string();
}

void SetExecutablePathForTest(fs::path path) {
  const std::lock_guard lock(executable_for_test_mu);
  executable_for_test = std::move(path);
}

bool IsFile(const fs::path& path) {
  const auto info = sys::Stat(path);
  return info && !S_ISDIR(info->st_mode);
}

fs::path JoinClean(const fs::path& base, std::string_view rest) {
  return fs::path(base.string() + "/" + std::string(rest)).lexically_normal();
}

bool PathInside(const fs::path& base, const fs::path& target) {
  const fs::path rel = target.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  const auto first = rel.begin()->string();
  return first != "..";
}

std::vector<fs::path> CandidateResourceDirs(const fs::path& executable) {
  std::vector<fs::path> out;
  if (executable.empty()) return out;
  fs::path root = executable.lexically_normal().parent_path();
  for (int level = 0; level < 4; ++level) {
    const bool bundle = root.filename() == "Contents";
    out.push_back(root / (bundle ? "Resources" : "resources"));
    out.push_back(root / (bundle ? "resources" : "Resources"));
    root = root.parent_path();
  }
  return out;
}

std::vector<fs::path> CandidateRuntimeDirs(const fs::path& executable) {
  std::vector<fs::path> out = CandidateResourceDirs(executable);
  for (auto& dir : out) dir = dir / "weixin-bridge" / "runtime";
  return out;
}

std::optional<std::string> NodeInDirFor(std::string_view system, const fs::path& dir, bool repair) {
  const bool windows = system == "windows";
  const char* name = windows ? "node.exe" : "node";
  for (const fs::path& path : {dir / name, dir / "bin" / name}) {
    const auto info = sys::Stat(path);
    if (!info || S_ISDIR(info->st_mode)) continue;
    if (windows || (info->st_mode & 0111) != 0) return path.string();
    if (!repair) continue;
    // Unpacked without its modes (a zip, a copy): make it runnable again.
    std::error_code ec;
    fs::permissions(path, static_cast<fs::perms>((info->st_mode & 0777) | 0755), fs::perm_options::replace, ec);
    if (!ec) return path.string();
  }
  return std::nullopt;
}

std::optional<Runtime> RuntimeAtFor(std::string_view system, const fs::path& dir, bool repair) {
  auto node = NodeInDirFor(system, dir, repair);
  if (!node) return std::nullopt;
  Runtime runtime{.node = std::move(*node)};
  for (const fs::path& npm : {dir / "npm", dir / "lib" / "node_modules" / "npm"}) {
    const fs::path npm_cli = npm / "bin" / "npm-cli.js";
    const fs::path npx_cli = npm / "bin" / "npx-cli.js";
    if (IsFile(npm_cli) && IsFile(npx_cli)) {
      runtime.npm_cli = npm_cli.string();
      runtime.npx_cli = npx_cli.string();
      break;
    }
  }
  return runtime;
}

std::optional<Runtime> ResolveFrom(std::string_view system, const fs::path& executable, bool repair) {
  for (const fs::path& dir : CandidateRuntimeDirs(executable)) {
    if (auto runtime = RuntimeAtFor(system, dir, repair)) return runtime;
  }
  return std::nullopt;
}

std::optional<Runtime> ResolveWithAgentDirFor(const Platform& platform, const fs::path& agent_home,
                                              const fs::path& executable, bool repair) {
  if (!agent_home.empty()) {
    const auto set = ResolveResourceSet(platform, agent_home, executable, repair);
    if (set && set->kind == "external") {
      if (auto runtime = RuntimeAtFor(platform.system, set->resources_dir / "weixin-bridge" / "runtime", repair)) {
        return runtime;
      }
    }
  }
  return ResolveFrom(platform.system, executable, repair);
}

std::optional<Runtime> Resolve() {
  return ResolveWithAgentDirFor(ThisPlatform(), agenthome::Dir(), ExecutablePath(), true);
}

std::optional<Runtime> Inspect() {
  return ResolveWithAgentDirFor(ThisPlatform(), agenthome::Dir(), ExecutablePath(), false);
}

std::optional<Runtime> ResolveWithAgentDir(const fs::path& agent_home) {
  return ResolveWithAgentDirFor(ThisPlatform(), agent_home, ExecutablePath(), true);
}

std::optional<std::string> NodeInDir(const fs::path& dir) { return NodeInDirFor(ThisPlatform().system, dir, true); }

SourceStatus SourceStatusWithAgentDir(const fs::path& agent_home_arg) {
  const fs::path agent_home = agent_home_arg.empty() ? agenthome::Dir() : agent_home_arg;
  const Platform platform = ThisPlatform();
  const std::string executable = ExecutablePath();
  SourceStatus status;
  if (const auto set = ResolveResourceSet(platform, agent_home, executable, true)) {
    status.found = true;
    status.source = set->kind;
    status.target = set->target;
    status.bundle_version = set->bundle_version;
    status.node_version = set->node_version;
  }
  for (const char* name : {"wextorn", "playwright-mcp", "pdf-mcp"}) {
    status.capabilities.push_back(
        {.name = name, .available = ShippedCapabilityAvailable(platform, agent_home, executable, name)});
  }
  return status;
}

}  // namespace zolt::noderuntime
