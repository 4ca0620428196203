#include "backend/adapters/sidecar/status.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/spawn_errors.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/timetext/timetext.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar {
namespace {

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

constexpr std::array<std::string_view, 4> kBootFailureCodes = {
    "gateway_config_unreadable",
    "gateway_token_unreadable",
    "gateway_token_permissions",
    "gateway_settings_unreadable",
};

// Reads a run of at least one ASCII digit at `pos`; returns the position after
// it, or npos when there is none.
std::size_t SkipDigits(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return end == pos ? std::string_view::npos : end;
}

// Whether the line says "schema version <n> is newer than supported <m>" in
// any letter case.
bool MentionsNewerSchema(std::string_view line) {
  const std::string lower = ascii::Lower(line);
  const std::string_view text = lower;
  constexpr std::string_view kHead = "schema version ";
  constexpr std::string_view kMiddle = " is newer than supported ";
  for (std::size_t at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at + 1)) {
    std::size_t pos = SkipDigits(text, at + kHead.size());
    if (pos == std::string_view::npos || text.substr(pos, kMiddle.size()) != kMiddle) continue;
    if (SkipDigits(text, pos + kMiddle.size()) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string StatusEventLabel(const SidecarStatus& status) {
  return std::visit(
      Overloaded{
          [](const StatusIdle&) -> std::string { return "idle"; },
          [](const StatusStarting& s) -> std::string { return fmt::format("starting (pid {})", s.pid); },
          [](const StatusRunning& s) -> std::string { return fmt::format("running (pid {})", s.pid); },
          [](const StatusRunningAdopted&) -> std::string { return "running_adopted"; },
          [](const StatusBackoff& s) -> std::string {
            return fmt::format("backoff #{}: {}", s.attempts, FirstLine(s.reason));
          },
          [](const StatusGaveUp& s) -> std::string { return fmt::format("gave_up: {}", FirstLine(s.reason)); },
          [](const StatusIncompatible& s) -> std::string {
            return fmt::format("incompatible: {}", FirstLine(s.reason));
          },
          [](const StatusBinaryMissing&) -> std::string { return "binary_missing"; },
          [](const StatusBootShell&) -> std::string { return "sidecar.StatusBootShell"; },
          [](const StatusUnresponsive&) -> std::string { return "sidecar.StatusUnresponsive"; },
      },
      status);
}

std::string ComposeFailureReason(std::string_view cause, std::string_view log_tail) {
  if (!log_tail.empty()) return fmt::format("启动后台服务失败: {}\n--- 最近日志 ---\n{}", cause, log_tail);
  return fmt::format("启动后台服务失败: {}", cause);
}

std::string ComposeReadinessFailureReason(std::string_view endpoint, std::chrono::nanoseconds timeout,
                                          std::string_view diagnostic, std::string_view listen_note,
                                          std::string_view log_tail) {
  std::string out = fmt::format(
      "后台服务进程已启动，但在 {} 内未开始监听 {}（健康检查 /api/health 无响应）。已自动重启重试；若反复失败，"
      "常见原因为端口被占用、二进制架构不匹配，或 macOS 签名/权限拦截了后台进程。",
      timetext::FormatDuration(timeout), endpoint);
  if (!diagnostic.empty()) out += fmt::format("\n诊断：{}", diagnostic);
  if (!listen_note.empty()) out += fmt::format("\n端口状态：{}", listen_note);
  if (!log_tail.empty()) out += fmt::format("\n--- 最近日志 ---\n{}", log_tail);
  return out;
}

std::optional<std::string> KernelBootFailureCode(std::string_view log_text) {
  const std::size_t at = log_text.rfind(engine::kBootFailureMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = log_text.substr(at + engine::kBootFailureMarker.size());
  rest = rest.substr(0, rest.find_first_of(" \t\r\n"));
  for (std::string_view code : kBootFailureCodes) {
    if (rest == code) return std::string(code);
  }
  return std::nullopt;
}

bool IsExecRefusal(const Error& spawn_err) {
  const auto* pre_exec = errors::As<SpawnPreExecError>(spawn_err);
  return pre_exec != nullptr && errors::Is(pre_exec->err, errors::ErrPermission);
}

SidecarFailureCode ClassifySpawnFailure(const Error& spawn_err, std::string_view log_since_spawn, bool no_contact) {
  if (auto code = KernelBootFailureCode(log_since_spawn)) return *code;
  if (IsExecRefusal(spawn_err)) return std::string(kFailureKernelExecDenied);
  if (no_contact) return std::string(kFailureKernelNoContact);
  return std::string(kFailureSpawnFailed);
}

std::optional<std::string> DataNewerThanKernelFailure(const std::optional<Error>& spawn_err,
                                                      std::string_view log_since_spawn, bool ever_ready) {
  if (!spawn_err || ever_ready || log_since_spawn.empty()) return std::nullopt;
  std::string_view rest = log_since_spawn;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (MentionsNewerSchema(line)) return std::string(utf8::TrimUnicodeSpace(line));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::string ComposeDataNewerThanKernelReason(std::string_view refusal_line, const std::optional<Error>& spawn_err) {
  std::string out =
      "本地数据是更新版本的 Zolt 写入的，当前后台服务版本读不了，因此一启动就退出。重试无法解决——请更新 "
      "Zolt，或换回之前用过的较新版本。";
  if (spawn_err) {
    if (const int code = ExitCodeOf(*spawn_err); code >= 0) out += fmt::format("（内核退出码 {}）", code);
  }
  if (!refusal_line.empty()) {
    out += '\n';
    out += refusal_line;
  }
  return out;
}

BackoffCauseResult BackoffCauseFor(bool readiness_killed, std::string_view listen_verdict, bool pre_exec,
                                   const std::optional<Error>& spawn_err) {
  if (readiness_killed) {
    return {.cause = std::string(listen_verdict == "never_listened" ? kCauseReadinessNeverListened
                                                                   : kCauseReadinessListenedButUnhealthy)};
  }
  if (pre_exec) return {.cause = std::string(kCausePreExec)};
  BackoffCauseResult out{.cause = std::string(kCauseExited)};
  if (spawn_err && errors::As<ProcessExitError>(*spawn_err) != nullptr) out.exit_code = ExitCodeOf(*spawn_err);
  return out;
}

int ExitCodeOf(const Error& err) {
  const auto* exit = errors::As<ProcessExitError>(err);
  return exit != nullptr ? exit->exit_code : -1;
}

}  // namespace zolt::sidecar
