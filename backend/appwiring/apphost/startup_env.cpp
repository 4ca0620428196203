#include "backend/appwiring/apphost/startup_env.h"

#include <cstdlib>
#include <map>

#include "backend/primitives/applog/level.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/semver/semver.h"
#include "backend/primitives/sys/env.h"

namespace zolt::apphost {
namespace {

constexpr std::string_view kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "FTP_PROXY",   "ftp_proxy"};
constexpr std::string_view kStashKinds[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY"};
constexpr const char* kNoProxyDefault =
    "127.0.0.1,localhost,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10,.local";

void SetEnv(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void UnsetEnv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool ApplyChannelLogDefault(std::string_view version) {
  if (!ascii::TrimSpace(sys::EnvOr("ZOLT_LOG_LEVEL", "")).empty()) return false;
  if (semver::ReleaseChannel(version) != "pre") return false;
  SetEnv("ZOLT_LOG_LEVEL", "debug");
  applog::SetBackendThreshold(applog::Level::kDebug);
  return true;
}

void ClearLoopbackProxyEnv() {
  if (sys::EnvOr("ZOLT_KEEP_PROXY", "") == "1") return;
  std::map<std::string, std::string, std::less<>> stash;
  for (std::string_view name : kProxyVars) {
    const std::string value = sys::EnvOr(std::string(name).c_str(), "");
    if (!value.empty()) stash.emplace(Upper(name), value);  // The first form seen wins.
    UnsetEnv(name);
  }
  for (std::string_view kind : kStashKinds) {
    const std::string stashed = "ZOLT_DAEMON_PROXY_" + std::string(kind);
    if (const auto it = stash.find(kind); it != stash.end()) {
      SetEnv(stashed, it->second);
    } else {
      UnsetEnv(stashed);
    }
  }
  if (sys::EnvOr("NO_PROXY", "").empty() && sys::EnvOr("no_proxy", "").empty()) {
    SetEnv("NO_PROXY", kNoProxyDefault);
    SetEnv("no_proxy", kNoProxyDefault);
  }
}

}  // namespace zolt::apphost
