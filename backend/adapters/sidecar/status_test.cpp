// The status labels and the failure texts shown to the user.

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/spawn_errors.h"
#include "backend/adapters/sidecar/status.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(SidecarStatusLabel, NamesEachVariantWithTheFirstLineOfItsReason) {
  const struct {
    const char* name;
    SidecarStatus status;
    std::string label;
  } cases[] = {
      {"idle", StatusIdle{}, "idle"},
      {"starting", StatusStarting{.pid = 7}, "starting (pid 7)"},
      {"running", StatusRunning{.pid = 7}, "running (pid 7)"},
      {"adopted", StatusRunningAdopted{}, "running_adopted"},
      {"backoff", StatusBackoff{.attempts = 2, .reason = "port busy\nmore detail"}, "backoff #2: port busy"},
      {"gave up", StatusGaveUp{.code = "spawn_failed", .reason = "first\nsecond"}, "gave_up: first"},
      {"gave up without line feed", StatusGaveUp{.reason = "whole"}, "gave_up: whole"},
      {"incompatible", StatusIncompatible{.reason = "no signature\nx"}, "incompatible: no signature"},
      {"binary missing", StatusBinaryMissing{}, "binary_missing"},
      {"boot shell", StatusBootShell{.pid = 3}, "sidecar.StatusBootShell"},
      {"unresponsive", StatusUnresponsive{.pid = 3}, "sidecar.StatusUnresponsive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusEventLabel(c.status), c.label);
  }
}

TEST(SidecarFailureTexts, ComposeReasonsWithOptionalParts) {
  EXPECT_EQ(ComposeFailureReason("boom", ""), "启动后台服务失败: boom");
  EXPECT_EQ(ComposeFailureReason("boom", "l1\nl2"), "启动后台服务失败: boom\n--- 最近日志 ---\nl1\nl2");

  const std::string first_sentence =
      "后台服务进程已启动，但在 30s 内未开始监听 http://127.0.0.1:9700（健康检查 /api/health "
      "无响应）。已自动重启重试；若反复失败，常见原因为端口被占用、二进制架构不匹配，或 macOS "
      "签名/权限拦截了后台进程。";
  EXPECT_EQ(ComposeReadinessFailureReason("http://127.0.0.1:9700", 30s, "", "", ""), first_sentence);
  EXPECT_EQ(ComposeReadinessFailureReason("http://127.0.0.1:9700", 30s, "diag", "", "tail"),
            first_sentence + "\n诊断：diag\n--- 最近日志 ---\ntail");
  EXPECT_EQ(ComposeReadinessFailureReason("http://x", 1500ms, "", "busy", ""),
            "后台服务进程已启动，但在 1.5s 内未开始监听 http://x（健康检查 /api/health "
            "无响应）。已自动重启重试；若反复失败，常见原因为端口被占用、二进制架构不匹配，或 macOS "
            "签名/权限拦截了后台进程。\n端口状态：busy");
}

TEST(SidecarFailureTexts, KernelBootFailureCodeTakesOnlyTheLastKnownMarker) {
  const struct {
    const char* name;
    std::string log;
    std::optional<std::string> code;
  } cases[] = {
      {"known code", "x\nzolt gateway: boot failure code=gateway_token_unreadable extra\n", "gateway_token_unreadable"},
      {"code at the very end", "zolt gateway: boot failure code=gateway_config_unreadable",
       "gateway_config_unreadable"},
      {"later unknown code wins and is ignored",
       "zolt gateway: boot failure code=gateway_token_unreadable\nzolt gateway: boot failure code=other_thing\n",
       std::nullopt},
      {"later known code wins",
       "zolt gateway: boot failure code=gateway_token_unreadable\nzolt gateway: boot failure "
       "code=gateway_settings_unreadable\tx",
       "gateway_settings_unreadable"},
      {"no marker", "all fine", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KernelBootFailureCode(c.log), c.code);
  }
}

TEST(SidecarFailureTexts, ClassifySpawnFailure) {
  const Error exec_denied = errors::Make<SpawnPreExecError>(
      errors::Wrap(errors::PathErrno("fork/exec", "/slot/zolt-cli", EACCES), "spawn zolt-cli"));
  const Error plain = errors::New("exit status 1");
  const struct {
    const char* name;
    Error err;
    std::string log;
    bool no_contact;
    std::string code;
  } cases[] = {
      {"boot failure code first", exec_denied, "zolt gateway: boot failure code=gateway_token_permissions", true,
       "gateway_token_permissions"},
      {"exec refused", exec_denied, "", true, "kernel_exec_denied"},
      {"permission outside a pre-exec error is no exec refusal", errors::Errno(EACCES), "", false, "spawn_failed"},
      {"no contact", plain, "", true, "kernel_no_contact"},
      {"anything else", plain, "", false, "spawn_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifySpawnFailure(c.err, c.log, c.no_contact), c.code);
  }
}

TEST(SidecarFailureTexts, DataNewerThanKernelFindsTheRefusalLineOnlyBeforeTheFirstReady) {
  const Error exited = errors::Make<ProcessExitError>(3, "exit status 3");
  const std::string log = "starting\n  Refusing: SCHEMA Version 3 is newer than supported 2 (upgrade)  \nbye\n";
  EXPECT_EQ(DataNewerThanKernelFailure(exited, log, false),
            std::optional<std::string>("Refusing: SCHEMA Version 3 is newer than supported 2 (upgrade)"));
  EXPECT_EQ(DataNewerThanKernelFailure(exited, log, true), std::nullopt);
  EXPECT_EQ(DataNewerThanKernelFailure(std::nullopt, log, false), std::nullopt);
  EXPECT_EQ(DataNewerThanKernelFailure(exited, "schema version x is newer than supported 2", false), std::nullopt);
  EXPECT_EQ(DataNewerThanKernelFailure(exited, "schema version 3 is newer than supported", false), std::nullopt);

  const std::string base =
      "本地数据是更新版本的 Zolt 写入的，当前后台服务版本读不了，因此一启动就退出。重试无法解决——请更新 "
      "Zolt，或换回之前用过的较新版本。";
  EXPECT_EQ(ComposeDataNewerThanKernelReason("line", exited), base + "（内核退出码 3）\nline");
  EXPECT_EQ(ComposeDataNewerThanKernelReason("", errors::New("no status")), base);
}

TEST(SidecarFailureTexts, BackoffCauseFor) {
  const Error exited = errors::Make<ProcessExitError>(2, "exit status 2");
  const Error wrapped_exit = errors::Wrap(exited, "gateway exited");
  const struct {
    const char* name;
    bool readiness_killed;
    std::string verdict;
    bool pre_exec;
    std::optional<Error> err;
    std::string cause;
    std::optional<int> exit_code;
  } cases[] = {
      {"never listened", true, "never_listened", false, std::nullopt, "readiness_never_listened", std::nullopt},
      {"empty verdict", true, "", false, exited, "readiness_listened_but_unhealthy", std::nullopt},
      {"pre-exec", false, "", true, exited, "pre_exec", std::nullopt},
      {"exited with code", false, "", false, wrapped_exit, "exited", 2},
      {"exited without status", false, "", false, errors::New("wait failed"), "exited", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BackoffCauseResult got = BackoffCauseFor(c.readiness_killed, c.verdict, c.pre_exec, c.err);
    EXPECT_EQ(got.cause, c.cause);
    EXPECT_EQ(got.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace zolt::sidecar
