// Starting the OfficeCLI child of the MCP bridge, and its environment.

#include <algorithm>
#include <array>
#include <set>

#include "backend/adapters/officecli/bridge.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::officecli {
namespace {

// Names that change what a runtime loads or runs before the tool's own code.
constexpr std::array<std::string_view, 38> kDangerousNames = {
    "NODE_OPTIONS",     "NODE_PATH",         "PYTHONPATH",          "PYTHONHOME",       "PYTHONSTARTUP",
    "PYTHONBREAKPOINT", "PERL5LIB",          "PERL5OPT",            "RUBYLIB",          "RUBYOPT",
    "RUBYSHELL",        "BASH_ENV",          "ENV",                 "SHELLOPTS",        "PS4",
    "IFS",              "GIT_SSH_COMMAND",   "GIT_SSH",             "GIT_EXTERNAL_DIFF", "GIT_EDITOR",
    "GIT_SEQUENCE_EDITOR", "GIT_PAGER",      "GIT_HOOK_PATH",       "GCONV_PATH",       "GLIBC_TUNABLES",
    "HOSTALIASES",      "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",       "JDK_JAVA_OPTIONS", "DOTNET_STARTUP_HOOKS",
    "CORECLR_PROFILER", "EDITOR",            "VISUAL",              "VIMINIT",          "EXINIT",
    "EMACSLOADPATH",    "SUDO_ASKPASS",      "SSH_ASKPASS"};
constexpr std::array<std::string_view, 7> kDangerousPrefixes = {
    "LD_", "DYLD_", "BASH_FUNC_", "ZOLT_HOSTED_", "ZOLT_CU_GOVERNANCE_", "ZOLT_NATIVE_HOST_", "ZOLT_DESKTOP_MCP_CALLER_"};

std::string Upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool bridgeDangerousEnvKey(std::string_view name) {
  const std::string upper = Upper(name);
  return std::ranges::find(kDangerousNames, upper) != kDangerousNames.end() ||
         std::ranges::any_of(kDangerousPrefixes, [&](std::string_view prefix) { return upper.starts_with(prefix); });
}

std::vector<std::string> bridgeChildEnv(const std::vector<std::string>& parent,
                                        const std::map<std::string, std::string>& candidate) {
  std::vector<std::string> all;
  for (std::string& entry : envcontract::Build("managed_cli", parent)) {
    if (!bridgeDangerousEnvKey(NameOf(entry))) all.push_back(std::move(entry));
  }
  for (const auto& [name, value] : candidate) {
    if (!bridgeDangerousEnvKey(name)) all.push_back(name + "=" + value);
  }
  all.emplace_back("OFFICECLI_SKIP_UPDATE=1");
  // The last occurrence of a name (any letter case) is the one meant; the C
  // library would read the first, so the earlier ones go.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(Upper(NameOf(*it))).second) out.push_back(std::move(*it));
  }
  std::ranges::reverse(out);
  return out;
}

Result<BridgeProcess> spawnManagedOffice(const BridgeCandidate& candidate) {
  auto cmd = std::make_shared<sysproc::Cmd>(sysproc::Command(candidate.Command, {"mcp"}));
  cmd->dir = candidate.Dir.empty() ? agenthome::HomeDir() : candidate.Dir;
  cmd->env = bridgeChildEnv(sysproc::Environ(), candidate.Env);
  sys::UniqueFd in = TRY(cmd->StdinPipe());
  sys::UniqueFd out = TRY(cmd->StdoutPipe());
  std::shared_ptr<sysproc::ProcessTree> tree = TRY(sysproc::NewProcessTree(cmd.get(), sysproc::EnergyTier{}));
  if (Result<void> started = cmd->Start(); !started) {
    tree->Release();
    return Fail(started.error());
  }
  if (Result<void> attached = tree->Attach(); !attached) {
    (void)tree->Kill();
    (void)cmd->Wait();
    tree->Release();
    return Fail(attached.error());
  }
  const ctx::Cancelable done = ctx::WithCancel(ctx::Context::Background());
  safego::Go("officecli-bridge-wait", [cmd, tree, exited = done.cancel] {
    (void)cmd->Wait();
    tree->Release();
    exited();
  });
  return BridgeProcess{std::move(in), std::move(out), [tree] { (void)tree->Kill(); }, done.context};
}

}  // namespace zolt::officecli
