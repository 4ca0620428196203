#include "backend/adapters/sidechannels/imbridges/bridgecore/node_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/noderuntime/runtime.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::sidechannels::bridgecore {

const Error ErrBridgeClosed = errors::New("the IM bridge is closed: the app is shutting down");

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kProbeDeadline = 5s;

const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("weixin_bridge");
  return logger;
}

std::vector<std::string> PathDirs() {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return dirs;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    dirs.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ", ";
    out += path;
  }
  return out;
}

}  // namespace

Result<void> BridgeNodeProbes::Probe(const std::string& node) {
  if (owner_.OwnerError()) return Fail(ErrBridgeClosed);
  auto [context, release] = owner_.WithContext(ctx::Context::Background());
  const ctx::Cancelable deadline = ctx::WithTimeout(context, kProbeDeadline);
  sysproc::Cmd cmd = sysproc::CommandContext(deadline.context, node, {"--experimental-strip-types", "--version"});
  std::optional<Error> failure;
  if (auto started = owner_.Start(cmd, ErrBridgeClosed); !started) {
    failure = started.error();
  } else if (auto status = cmd.Wait(); !status) {
    failure = status.error();
  } else if (!status->Success()) {
    failure = Error(status->Text());
  }
  deadline.cancel();
  release();
  if (!failure) return Ok();
  if (owner_.OwnerError() || errors::Is(*failure, ErrBridgeClosed)) return Fail(ErrBridgeClosed);
  const std::string name = fs::path(node).filename().string();
  return Fail(errors::WrapText(fmt::format("{} --version: {}", name, failure->Text()), *failure));
}

void BridgeNodeProbes::Close() { owner_.Close(); }

Result<std::string> ResolveWorkingNode(const fs::path& bridge_dir, const NodeProbe& probe) {
  std::vector<std::string> candidates;
  if (auto node = noderuntime::NodeInDir(bridge_dir / "runtime")) candidates.push_back(*node);
  if (auto node = noderuntime::NodeInDir(bridge_dir.parent_path() / "weixin-bridge" / "runtime")) {
    candidates.push_back(*node);
  }
  if (std::string node = sysproc::FindExecutable("node", PathDirs()); !node.empty()) candidates.push_back(node);

  std::vector<std::string> rejected;
  std::vector<std::string> probed;
  for (const std::string& node : candidates) {
    if (std::find(probed.begin(), probed.end(), node) != probed.end()) continue;
    probed.push_back(node);
    auto accepted = probe(node);
    if (accepted) return node;
    if (errors::Is(accepted.error(), ErrBridgeClosed)) return Fail(ErrBridgeClosed);
    Log().Warn("node candidate cannot start; trying next", {{"node", node}, {"err", accepted.error()}});
    rejected.push_back(node);
  }
  if (!rejected.empty()) {
    return Fail(fmt::format("no working Node runtime for the bridge (tried and rejected: {})", JoinPaths(rejected)));
  }
  return Fail("no Node runtime found for the bridge (no bundled runtime and none on PATH)");
}

}  // namespace zolt::sidechannels::bridgecore
