#include "backend/adapters/sidecar/spawnenv/lark_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::spawnenv {
namespace {

namespace fs = std::filesystem;

Result<std::string> DigestOf(const fs::path& path) {
  sys::File file = TRY(sys::Open(path, O_RDONLY));
  sha256::Sha256 hasher;
  std::array<char, 65536> buffer{};
  for (;;) {
    const std::size_t n = TRY(file.Read(buffer));
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), n));
  }
  return hasher.HexDigest();
}

// A file's identity. The running executable cannot be written while it
// runs (ETXTBSY), so its digest holds as long as its identity does.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct ::stat& info) {
  return {.dev = info.st_dev,
          .ino = info.st_ino,
          .size = info.st_size,
          .mtime_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
          .ctime_ns = std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
}

struct Verified {
  std::mutex mu;
  std::optional<std::pair<Identity, std::string>> executable_digest;
  // Launchers known to hold the executable, by path: the identity they had
  // when hashed or written. Any write to the file changes its ctime, so an
  // unchanged identity spares every later spawn a hash of the whole copy.
  std::map<fs::path, std::pair<Identity, Identity>> launchers;  // path -> (launcher, executable)
};

Verified& VerifiedState() {
  static auto* const state = new Verified();
  return *state;
}

// The executable's digest, hashed once for as long as the file is the same.
Result<std::string> ExecutableDigest(const fs::path& executable, const struct ::stat& info) {
  Verified& v = VerifiedState();
  {
    const std::lock_guard lock(v.mu);
    if (v.executable_digest && v.executable_digest->first == IdentityOf(info)) return v.executable_digest->second;
  }
  std::string digest = TRY(DigestOf(executable));
  const std::lock_guard lock(v.mu);
  v.executable_digest = std::make_pair(IdentityOf(info), digest);
  return digest;
}

void RememberLauncher(const fs::path& target, const fs::path& executable) {
  const auto have = sys::Lstat(target);
  const auto want = sys::Stat(executable);
  if (!have || !want) return;
  Verified& v = VerifiedState();
  const std::lock_guard lock(v.mu);
  v.launchers[target] = {IdentityOf(*have), IdentityOf(*want)};
}

Result<void> CopyInto(sys::File& from, sys::File& to) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const std::size_t n = TRY(from.Read(buffer));
    if (n == 0) return {};
    TRY(to.Write(std::string_view(buffer.data(), n)));
  }
}

Result<void> WriteCopy(const fs::path& executable, const fs::path& staging) {
  sys::File source = TRY(sys::Open(executable, O_RDONLY));
  sys::File copy = TRY(sys::Open(staging, O_WRONLY | O_CREAT | O_EXCL, 0755));
  auto written = CopyInto(source, copy);
  // The umask may have narrowed the creation mode.
  if (written) written = copy.Chmod(0755);
  if (written) written = copy.Sync();
  if (!written) {
    (void)copy.Close();
    return Fail(written.error());
  }
  return copy.Close();
}

// PATH entries joined by ":".
std::vector<std::string> SplitPath(std::string_view value) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto colon = value.find(':', at);
    out.emplace_back(value.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) return out;
    at = colon + 1;
  }
}

// Whether `dir` holds an executable `lark-cli`; an error when that cannot be
// told.
Result<bool> HoldsLarkCLI(const std::string& dir) {
  // An empty entry means the working directory.
  const fs::path candidate = fs::path(dir.empty() ? "." : dir) / kLarkLauncherName;
  auto info = sys::Stat(candidate);
  if (!info) {
    if (errors::HasErrno(info.error(), {ENOENT, ENOTDIR})) {
      return false;
    }
    return Fail(info.error());
  }
  return !S_ISDIR(info->st_mode) && (info->st_mode & 0111) != 0;
}

// The engine must not find another program of that name in place of ours.
EnvList WithoutLarkCLIOnPath(EnvList env) {
  const auto path = EnvAssignment(env, "PATH");
  if (!path) return env;
  std::vector<std::string> kept;
  for (std::string& dir : SplitPath(*path)) {
    auto holds = HoldsLarkCLI(dir);
    if (!holds) {
      Log().Warn("lark-cli: cannot tell which PATH directories hold the tool; emptying PATH",
                 {{"dir", dir}, {"err", holds.error()}});
      return SetEnv(std::move(env), "PATH", "");
    }
    if (!*holds) kept.push_back(std::move(dir));
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) joined += (i == 0 ? "" : ":") + kept[i];
  return SetEnv(std::move(env), "PATH", joined);
}

}  // namespace

fs::path LarkManagedConfigDir(const fs::path& agent_home) { return agent_home / "plugins" / "lark-cli" / "config"; }

fs::path LarkLauncherDir(const fs::path& agent_home) { return agent_home / "runtime" / "lark-cli-launcher"; }

bool LauncherCurrent(const fs::path& target, const fs::path& executable) {
  const auto have = sys::Lstat(target);
  const auto want = sys::Stat(executable);
  if (!have || !want || !S_ISREG(have->st_mode) || have->st_size != want->st_size) return false;
  const std::pair<Identity, Identity> known{IdentityOf(*have), IdentityOf(*want)};
  Verified& v = VerifiedState();
  {
    const std::lock_guard lock(v.mu);
    if (const auto it = v.launchers.find(target); it != v.launchers.end() && it->second == known) return true;
  }
  const auto a = DigestOf(target);
  const auto b = ExecutableDigest(executable, *want);
  if (!a || !b || *a != *b) return false;
  RememberLauncher(target, executable);
  return true;
}

Result<fs::path> EnsureLarkLauncher(const fs::path& agent_home) {
  if (utf8::TrimUnicodeSpace(agent_home.string()).empty()) return Fail(std::string("empty agent dir"));
  const fs::path dir = LarkLauncherDir(agent_home);
  TRY(sys::MkdirAll(dir, 0755));
  const fs::path target = dir / kLarkLauncherName;
  const fs::path executable = TRY(sys::ReadLink("/proc/self/exe"));
  if (LauncherCurrent(target, executable)) {
    if (const auto info = sys::Stat(target); info && (info->st_mode & 07777) != 0755) {
      TRY(sys::ChmodNoFollow(target, 0755));
    }
    return dir;
  }
  const fs::path staging = target.string() + ".staging";
  (void)sys::Remove(staging);
  if (auto written = WriteCopy(executable, staging); !written) {
    (void)sys::Remove(staging);
    return Fail(written.error());
  }
  // rename(2) swaps the copy in at once: there is never a moment without one.
  if (auto renamed = sys::Rename(staging, target); !renamed) {
    (void)sys::Remove(staging);
    return Fail(renamed.error());
  }
  RememberLauncher(target, executable);
  return dir;
}

Result<void> PrepareManagedLarkLauncher(const fs::path& agent_home) {
  if (!ModuleEnabled("im")) return Ok();
  if (auto dir = EnsureLarkLauncher(agent_home); !dir) return Fail(dir.error());
  return Ok();
}

EnvList DaemonEnvWithManagedLarkCLI(EnvList env, const fs::path& agent_home) {
  env = SetEnv(std::move(env), "LARKSUITE_CLI_CONFIG_DIR", LarkManagedConfigDir(agent_home).string());
  auto dir = EnsureLarkLauncher(agent_home);
  if (!dir) {
    Log().Warn("lark-cli: launcher unavailable; hiding other copies of the tool from the engine",
               {{"err", dir.error()}});
    return WithoutLarkCLIOnPath(std::move(env));
  }
  const auto old = EnvAssignment(env, "PATH");
  const bool blank = !old || utf8::TrimUnicodeSpace(*old).empty();
  return SetEnv(std::move(env), "PATH", blank ? dir->string() : dir->string() + ":" + *old);
}

}  // namespace zolt::sidecar::spawnenv
