#include "app/entry/modes.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/entry/entry.h"
#include "backend/adapters/sidecar/spawnenv/gateway_env.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/cli-install/impl/interrupt.h"
#include "backend/modules/cli-install/impl/registry.h"
#include "backend/modules/cli-install/impl/runtime.h"
#include "backend/modules/cli-install/service/command.h"
#include "backend/modules/cli-install/service/ports.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/level.h"
#include "backend/primitives/applog/sink.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::entry {
namespace {

constexpr std::string_view kLarkCliNoticeRest =
    "Use the governed Feishu/Lark tools instead of the command line:\n"
    "1. With FEISHU_APP_ID configured, the bot-credential tools feishu_doc, feishu_wiki, feishu_spreadsheet,\n"
    "   feishu_bitable, feishu_drive, feishu_task and feishu_calendar; activate them by calling tool_search\n"
    "   with \"feishu\" once.\n"
    "2. The IM target picker: read_im_target_history, search_group_chat_history and prepare_im_message.\n"
    "   Sending goes through the user's review, and a lark-cli authorization never grants outbound chat\n"
    "   sending.\n"
    "3. The personal user-OAuth workflow reads of the \"zolt-sessions\" MCP server (activate it through\n"
    "   plugin_search): lark_workflow_doc_fetch, lark_workflow_base_read, lark_workflow_drive_file_download,\n"
    "   lark_workflow_vc_meeting_read, and, approved per call, lark_workflow_im_chat_messages_list and\n"
    "   lark_workflow_im_message_resource_download.\n"
    "Do not read more lark skill files for shell command syntax.\n";

int NotAvailable(std::string_view mode, std::FILE* err) {
  fmt::print(err, "zolt: {}: not available in this build\n", mode);
  return 1;
}

std::optional<int> FirstArgMode(std::span<const std::string> args, std::span<const std::string_view> modes,
                                std::FILE* err) {
  if (args.empty()) return std::nullopt;
  for (std::string_view mode : modes) {
    if (args.front() == mode) return NotAvailable(mode, err);
  }
  return std::nullopt;
}

// `--managed-package ...`: the package manager for the built-in skills.
std::optional<int> RunManagedPackageMode(std::span<const std::string> args, std::FILE* err) {
  if (args.empty() || args.front() != "--managed-package") return std::nullopt;
  // Before any thread starts: the mode takes Ctrl-C through a signalfd, which
  // sees SIGINT only while every thread blocks it.
  cliinstall::impl::BlockInterrupt();
  // Standard error carries the mode's own lines only (progress and errors),
  // which the calling skills parse; the mode keeps no log.
  applog::SetSink(nullptr);
  // A test build of the program installs its own registry before the entry.
  if (!cliinstall::service::InstalledRegistry()) cliinstall::service::InstallRegistry(cliinstall::impl::NewEmbeddedRegistry());
  cliinstall::service::InstallRuntime(cliinstall::impl::NewPipelineRuntime());
  const auto [handled, code] =
      cliinstall::service::RunManagedPackageCommand(args, agenthome::Dir(), stdin, stdout, err);
  if (!handled) return std::nullopt;
  return code;
}

}  // namespace

std::optional<int> RunExecutableNameMode(std::string_view program, std::FILE* err) {
  if (program.empty()) return std::nullopt;
  const std::string name = std::filesystem::path(program).filename().string();
  if (ascii::EqualFold(name, "lark-cli")) {
    if (err != nullptr) fmt::print(err, "{}\n{}", kLarkCliNoticeFirstLine, kLarkCliNoticeRest);
    return 126;
  }
  if (ascii::EqualFold(name, "zolt-chrome-handoff")) return NotAvailable("zolt-chrome-handoff", err);
  return std::nullopt;
}

std::optional<int> RunEarlyMode(std::span<const std::string> args, std::FILE* err) {
  if (!args.empty() && args.front().starts_with("chrome-extension://")) {
    return NotAvailable("chrome native messaging host", err);
  }
  if (const std::optional<int> code = RunManagedPackageMode(args, err)) return code;
  constexpr std::string_view kModes[] = {"--zolt-internal-workspace-file-list-v1"};
  return FirstArgMode(args, kModes, err);
}

std::optional<int> RunLateMode(std::span<const std::string> args, std::FILE* err) {
  constexpr std::string_view kModes[] = {"--update-relay-peruser", "--zolt-autostart-guard"};
  return FirstArgMode(args, kModes, err);
}

int RunCommandLineProxy(std::span<const std::string> args, std::FILE* err) {
  if (args.size() < 2) {
    fmt::print(err, "usage: zolt [zolt-cli args...]\n");
    return 64;
  }
  ::setenv("ZOLT_DESKTOP_CLI_PROXY", "1", 1);
  applog::SetBackendThreshold(applog::Level::kWarn);

  std::string engine;
  {
    const std::unique_ptr<sidecar::Supervisor> supervisor = sidecar::Supervisor::New(agenthome::Dir());
    auto resolved = supervisor->ResolveBinaryForCommand();
    supervisor->Close();
    if (!resolved) {
      fmt::print(err, "zolt: locate bundled zolt-cli: {}\n", resolved.error().Text());
      return 127;
    }
    engine = std::move(*resolved);
  }

  std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool tui = rest.front() == "tui";
  sysproc::Cmd command = tui ? sysproc::InteractiveCommand(engine, std::move(rest))
                             : sysproc::Command(engine, std::move(rest));
  command.env = sidecar::spawnenv::CommandLineProxyEnv(sysproc::Environ());
  command.stdin_stream = sysproc::Stdio::Inherit();
  command.stdout_stream = sysproc::Stdio::Inherit();
  command.stderr_stream = sysproc::Stdio::Inherit();
  auto status = command.Run();
  if (!status) {
    fmt::print(err, "zolt: run zolt-cli: {}\n", status.error().Text());
    return 127;
  }
  if (status->Success()) return 0;
  return status->code ? *status->code : -1;
}

}  // namespace zolt::entry
