#include "backend/appwiring/apphost/startup_env.h"

#include <cstdlib>
#include <map>

#include "backend/primitives/applog/level.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/env.h"

namespace zolt::apphost {
namespace {

constexpr std::string_view kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "FTP_PROXY",   "ftp_proxy"};
constexpr std::string_view kStashKinds[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY"};
constexpr const char* kNoProxyDefault =
    "127.0.0.1,localhost,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10,.local";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of digits at the front of `s`; false when there is none.
bool TakeDigits(std::string_view& s, std::string_view* taken = nullptr) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0) return false;
  if (taken != nullptr) *taken = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// The whole of `s` is a number without a leading zero.
bool IsPlainNumber(std::string_view s) {
  std::string_view digits;
  if (!TakeDigits(s, &digits) || !s.empty()) return false;
  return digits.size() == 1 || digits.front() != '0';
}

bool TakePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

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

std::optional<std::string> ChannelForVersion(std::string_view version) {
  std::string_view s = version.substr(0, version.find('+'));
  for (int part = 0; part < 3; ++part) {
    if (part > 0 && !TakePrefix(s, ".")) return std::nullopt;
    if (!TakeDigits(s)) return std::nullopt;
  }
  if (s.empty()) return "stable";
  if (TakePrefix(s, "-beta")) {
    if (s.empty() || (TakePrefix(s, ".") && IsPlainNumber(s))) return "beta";
    return std::nullopt;
  }
  if (TakePrefix(s, "-pre")) {
    TakePrefix(s, ".");
    if (IsPlainNumber(s)) return "pre";
  }
  return std::nullopt;
}

bool ApplyChannelLogDefault(std::string_view version) {
  if (!ascii::TrimSpace(sys::EnvOr("ZOLT_LOG_LEVEL", "")).empty()) return false;
  if (ChannelForVersion(version) != "pre") return false;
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
