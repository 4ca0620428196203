#include "backend/adapters/gitruntime/gitruntime.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string_view>

#include "backend/primitives/sys/file.h"

namespace zolt::gitruntime {

namespace fs = std::filesystem;

namespace {

// Git builds a tree may hold, in order of preference.
constexpr std::array<std::string_view, 2> kFlavours = {"mingw64", "clangarm64"};

bool IsFile(const fs::path& path) {
  const auto info = sys::Stat(path);
  return info && !S_ISDIR(info->st_mode);
}

bool IsDir(const fs::path& path) {
  const auto info = sys::Stat(path);
  return info && S_ISDIR(info->st_mode);
}

std::optional<Runtime> RuntimeAt(const fs::path& dir) {
  for (std::string_view flavour : kFlavours) {
    const fs::path git = dir / flavour / "bin" / "git";
    if (!IsFile(git)) continue;
    Runtime runtime{.root = dir.string(), .git = git.string()};
    if (IsFile(dir / "usr" / "bin" / "bash")) runtime.bash = (dir / "usr" / "bin" / "bash").string();
    if (IsFile(dir / "usr" / "bin" / "sh")) runtime.shell = (dir / "usr" / "bin" / "sh").string();
    for (const fs::path& path_dir :
         {dir / flavour / "bin", dir / "usr" / "bin", dir / "cmd", dir / flavour / "libexec" / "git-core"}) {
      if (IsDir(path_dir)) runtime.path_dirs.push_back(path_dir.string());
    }
    return runtime;
  }
  return std::nullopt;
}

std::string ExecutablePath() {
  auto target = sys::ReadLink("/proc/self/exe");
  return target ? *target : std::string();
}

}  // namespace

Runtime ResolveFrom(const fs::path& executable) {
  if (executable.empty()) return {};
  fs::path root = executable.lexically_normal().parent_path();
  for (int level = 0; level < 4; ++level) {
    const bool bundle = root.filename() == "Contents";
    for (const char* base : {bundle ? "Resources" : "resources", bundle ? "resources" : "Resources"}) {
      if (auto runtime = RuntimeAt(root / base / "git")) return *runtime;
    }
    root = root.parent_path();
  }
  return {};
}

const Runtime& Resolve() {
  static const Runtime runtime = ResolveFrom(ExecutablePath());
  return runtime;
}

}  // namespace zolt::gitruntime
