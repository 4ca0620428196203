#include "backend/adapters/sidecar/spawnenv/base_env.h"

#include <cstdlib>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/applog/level.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/utf8/utf8.h"

extern char** environ;

namespace zolt::sidecar::spawnenv {
namespace {

constexpr std::array<std::string_view, 8> kKnownProxyNames = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY",
                                                              "http_proxy", "https_proxy", "all_proxy", "ftp_proxy"};
constexpr std::array<std::string_view, 4> kStashedProxyNames = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY"};
// Matched with case: both spellings reach the engine.
constexpr std::array<std::string_view, 2> kNoProxyNames = {"NO_PROXY", "no_proxy"};
constexpr std::string_view kPath = "PATH";
constexpr std::string_view kRustLog = "RUST_LOG";

EnvList ProcessEnvironment() {
  EnvList env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

bool IsStash(const envcontract::KV& kv) { return kv.ok && kv.key.starts_with(kProxyStashPrefix); }

std::vector<std::string_view> SplitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(sep);
    const std::string_view part = text.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

std::vector<std::string_view> DefaultPatterns() { return SplitNonEmpty(kDefaultNoProxy, ','); }

// The trimmed patterns of every valid UTF-8 no-proxy variable of `env`.
void CollectNoProxyPatterns(const EnvList& env, std::vector<std::string>& out) {
  for (std::string_view name : kNoProxyNames) {
    for (const std::string& entry : env) {
      const envcontract::KV kv = envcontract::SplitKV(entry);
      if (!kv.ok || kv.key != name || !utf8::ValidUTF8(entry)) continue;
      std::string_view rest = kv.value;
      while (true) {
        const std::size_t comma = rest.find(',');
        out.emplace_back(utf8::TrimUnicodeSpace(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
}

EnvList SetExact(EnvList env, std::string_view name, std::string_view value) {
  return envcontract::SetValueForPlatform(std::move(env), name, value, false);
}

}  // namespace

const EnvList& CachedShellEnvForDaemon() {
  // Loaded once: starting a login shell is slow where there is one. There is
  // no login-shell environment to take over here.
  static const EnvList* const cached = new EnvList();
  return *cached;
}

std::string MergePathValues(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::vector<std::string_view> seen;
  std::string merged;
  for (std::string_view source : {first, second}) {
    for (std::string_view element : SplitNonEmpty(source, ':')) {
      if (std::find(seen.begin(), seen.end(), element) != seen.end()) continue;
      seen.push_back(element);
      if (!merged.empty()) merged += ':';
      merged += element;
    }
  }
  return merged;
}

EnvList MergeShellEnv(const EnvList& process, const EnvList& login_shell) {
  if (login_shell.empty()) return process;
  std::set<std::string, std::less<>> process_names;
  std::optional<std::string> process_path;
  for (const std::string& entry : process) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (!kv.ok) continue;
    if (kv.key == kPath && !process_path) process_path = kv.value;
    process_names.insert(kv.key);
  }
  std::vector<envcontract::KV> shell;
  std::set<std::string, std::less<>> shell_names;
  std::string shell_path;
  for (const std::string& entry : login_shell) {
    envcontract::KV kv = envcontract::SplitKV(entry);
    if (!kv.ok || !shell_names.insert(kv.key).second) continue;
    if (kv.key == kPath) shell_path = kv.value;
    shell.push_back(std::move(kv));
  }
  const std::string merged_path = MergePathValues(shell_path, process_path.value_or(""));

  EnvList out;
  out.reserve(process.size() + shell.size() + 1);
  bool path_written = false;
  for (const std::string& entry : process) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (!kv.ok || kv.key != kPath) {
      out.push_back(entry);
      continue;
    }
    if (!path_written && !merged_path.empty()) out.push_back(std::string(kPath) + "=" + merged_path);
    path_written = true;
  }
  if (!path_written && !merged_path.empty()) out.push_back(std::string(kPath) + "=" + merged_path);
  for (const envcontract::KV& kv : shell) {
    if (kv.key == kPath || process_names.contains(kv.key) || kv.key.starts_with(kProxyStashPrefix)) continue;
    out.push_back(kv.key + "=" + kv.value);
  }
  return out;
}

EnvList DropStashedProxyMarkers(EnvList env) {
  std::erase_if(env, [](const std::string& entry) { return IsStash(envcontract::SplitKV(entry)); });
  return env;
}

EnvList RestoreStashedProxyEnv(EnvList env) {
  std::map<std::string_view, std::string> restore;
  for (const std::string& entry : env) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (!IsStash(kv) || kv.value.empty()) continue;
    const std::string_view name = std::string_view(kv.key).substr(kProxyStashPrefix.size());
    const auto known = std::find(kKnownProxyNames.begin(), kKnownProxyNames.end(), name);
    if (known != kKnownProxyNames.end()) restore.insert_or_assign(*known, kv.value);
  }
  if (restore.empty()) return DropStashedProxyMarkers(std::move(env));
  std::set<std::string> restored_lower;
  for (const auto& [name, value] : restore) restored_lower.insert(ascii::Lower(name));
  EnvList out;
  out.reserve(env.size() + restore.size());
  for (std::string& entry : env) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (IsStash(kv) || (kv.ok && restored_lower.contains(ascii::Lower(kv.key)))) continue;
    out.push_back(std::move(entry));
  }
  for (std::string_view name : kKnownProxyNames) {
    if (auto it = restore.find(name); it != restore.end()) out.push_back(std::string(name) + "=" + it->second);
  }
  return out;
}

EnvList LoginShellChildEnvFrom(const EnvList& process, const EnvList& login_shell) {
  return RestoreStashedProxyEnv(MergeShellEnv(process, login_shell));
}

EnvList LoginShellChildEnv() { return LoginShellChildEnvFrom(ProcessEnvironment(), CachedShellEnvForDaemon()); }

std::string DefaultEngineLogFilter() {
  return std::string(applog::String(applog::LevelFromEnv())) + ",zol-session=debug,zol-hub=debug";
}

EnvList WithDaemonNoProxy(EnvList env, const EnvList& login_shell) {
  std::vector<std::string> collected;
  CollectNoProxyPatterns(env, collected);
  CollectNoProxyPatterns(login_shell, collected);
  std::vector<std::string_view> seen = DefaultPatterns();
  std::string value(kDefaultNoProxy);
  bool star = false;
  for (const std::string& pattern : collected) {
    star = star || pattern == "*";
    if (pattern.empty() || std::find(seen.begin(), seen.end(), pattern) != seen.end()) continue;
    seen.push_back(pattern);
    value += ',';
    value += pattern;
  }
  env = SetExact(std::move(env), "NO_PROXY", value);
  return SetExact(std::move(env), "no_proxy", star ? "*" : value);
}

NoProxyDefaultsOnly WithDaemonNoProxyDefaultsOnly(EnvList env) {
  std::vector<std::string> collected;
  CollectNoProxyPatterns(env, collected);
  const std::vector<std::string_view> defaults = DefaultPatterns();
  std::set<std::string> dropped;
  for (const std::string& pattern : collected) {
    if (!pattern.empty() && std::find(defaults.begin(), defaults.end(), pattern) == defaults.end()) {
      dropped.insert(pattern);
    }
  }
  for (std::string_view name : kNoProxyNames) env = SetExact(std::move(env), name, kDefaultNoProxy);
  return {.env = std::move(env), .dropped = static_cast<int>(dropped.size())};
}

EnvList SanitisedDaemonEnvFrom(const EnvList& process, const EnvList& login_shell) {
  const EnvList merged = LoginShellChildEnvFrom(process, login_shell);
  const std::string filter = DefaultEngineLogFilter();
  EnvList env;
  env.reserve(merged.size() + 3);
  bool has_filter = false;
  for (const std::string& entry : merged) {
    if (!utf8::ValidUTF8(entry)) {
      const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
      if (utf8::ValidUTF8(name)) {
        Log().Warn("dropping non-UTF-8 environment variable before spawning sidecar", {{"key", name}});
      } else {
        Log().Warn("dropping non-UTF-8 environment variable before spawning sidecar");
      }
      continue;
    }
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (kv.ok && kv.key == kRustLog) {
      if (kv.value.empty()) continue;
      has_filter = true;
    }
    env.push_back(entry);
  }
  env = WithDaemonNoProxy(std::move(env), login_shell);
  if (!has_filter) env.push_back(std::string(kRustLog) + "=" + filter);
  return env;
}

EnvList SanitisedDaemonEnvForBinaryDigest() {
  return SanitisedDaemonEnvFrom(envcontract::Build(envcontract::kLaneKernelSidecar, ProcessEnvironment()),
                                CachedShellEnvForDaemon());
}

EnvList WithNativeHostRustLogTarget(const EnvList& env) {
  const std::string plain = std::string(kRustLog) + "=" + DefaultEngineLogFilter();
  EnvList out = env;
  for (std::string& entry : out) {
    if (entry == plain) entry += ",native_host=info";
  }
  return out;
}

void ClearLoopbackProxyEnv() {
  const char* keep = std::getenv("ZOLT_KEEP_PROXY");
  if (keep != nullptr && std::string_view(keep) == "1") return;
  const EnvList process = ProcessEnvironment();
  std::map<std::string, std::string> found;  // Upper-cased name -> the first value.
  bool no_proxy_set = false;
  for (const std::string& entry : process) {
    const envcontract::KV kv = envcontract::SplitKV(entry);
    if (!kv.ok) continue;
    no_proxy_set = no_proxy_set || std::find(kNoProxyNames.begin(), kNoProxyNames.end(), kv.key) != kNoProxyNames.end();
    if (kv.value.empty() || std::find(kKnownProxyNames.begin(), kKnownProxyNames.end(), kv.key) == kKnownProxyNames.end()) {
      continue;
    }
    std::string upper(kv.key);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    found.emplace(std::move(upper), kv.value);
  }
  for (std::string_view name : kKnownProxyNames) ::unsetenv(std::string(name).c_str());
  for (std::string_view name : kStashedProxyNames) {
    const std::string stash = std::string(kProxyStashPrefix) + std::string(name);
    if (auto it = found.find(std::string(name)); it != found.end()) {
      ::setenv(stash.c_str(), it->second.c_str(), 1);
    } else {
      ::unsetenv(stash.c_str());
    }
  }
  if (!no_proxy_set) {
    const std::string defaults(kDefaultNoProxy);
    for (std::string_view name : kNoProxyNames) ::setenv(std::string(name).c_str(), defaults.c_str(), 1);
  }
}

}  // namespace zolt::sidecar::spawnenv
