// The heal of an older engine entry "officecli" (a stdio entry running
// "<path>/officecli mcp"): when its executable went away it is re-pointed at
// the current home install, or retired while neither exists, and the
// retirement is lifted once the recorded executable is back.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "backend/adapters/mcpregistry/client/stance.h"
#include "backend/adapters/officecli/install_path.h"
#include "backend/modules/sessionmcp/officebridge/officebridge.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sessionmcp::officebridge {
namespace {

using nlohmann::json;

constexpr std::string_view kLegacyName = "officecli";
constexpr std::string_view kLabel = "officecli-legacy-heal";
constexpr std::string_view kHomeInstall = ".officecli/bin/officecli";

const applog::Logger& Log() {
  static const applog::Logger* log = new applog::Logger(applog::For("mcp"));
  return *log;
}

bool LegacyShape(const mcpregistry::ListEntry& entry) {
  if (!entry.url.empty() || entry.args != std::vector<std::string>{"mcp"}) return false;
  const std::filesystem::path command(entry.command);
  return command.is_absolute() && ascii::EqualFold(command.filename().string(), kLegacyName);
}

enum class FileState { kSpawnable, kMissing, kOther, kUnreadable };

// A regular file with something in it; links, directories and special files are not.
FileState Examine(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? FileState::kMissing : FileState::kUnreadable;
  return S_ISREG(info.st_mode) && info.st_size > 0 ? FileState::kSpawnable : FileState::kOther;
}

Error ReadFailure(const Error& err) {
  return errors::WrapText(fmt::format("{} read config: {}", kLabel, err.Text()), err);
}

// Removes what an earlier heal left in `config`; answers whether anything was
// the heal's. A mark the administrator's block stands behind stays.
bool ClearHealTraces(json& config, bool blocked) {
  const mcpregistry::DisabledStance stance = mcpregistry::DisabledStanceOf(config);
  const bool retired = config.contains("repairRetiredCommand");
  if (!retired && stance.source != "repair") return false;
  const bool policy = stance.disabled && stance.source == "policy";
  if (policy && blocked) return false;
  if (stance.source == "repair" || (policy && retired)) mcpregistry::ClearDisabled(config);
  config.erase("repairRetiredCommand");
  return true;
}

}  // namespace

Result<void> OfficeBridge::LiftLegacyRetirement(const ctx::Context& call, const mcpregistry::Target& target,
                                                const std::string& command) {
  mcpregistry::Registry& registry = *deps_.registry;
  auto raw = registry.RegisteredServerRawConfig(call, target, kLegacyName);
  if (!raw) return Fail(ReadFailure(raw.error()));
  json config = std::move(*raw);
  if (!ClearHealTraces(config, registry.Blocked(kLegacyName))) return Ok();
  config["command"] = command;
  config["args"] = json::array({"mcp"});
  Log().Info("officecli-legacy-heal: legacy command is back; lifting the repair retire", {{"command", command}});
  return registry.UpsertMcpServerWrite(call, target, kLegacyName, std::move(config), kLabel, true);
}

Result<void> OfficeBridge::EnsureLegacyOfficecliCommandHealed(const ctx::Context& call) {
  mcpregistry::Registry& registry = *deps_.registry;
  const mcpregistry::Target target = TRY(registry.HttpBase());
  auto entry = registry.CurrentRegisteredServer(call, target, kLegacyName);
  if (!entry) {
    return Fail(errors::WrapText(fmt::format("{} list existing servers: {}", kLabel, entry.error().Text()),
                                 entry.error()));
  }
  if (!entry->has_value() || !LegacyShape(**entry)) return Ok();
  const std::string recorded = (*entry)->command;
  switch (Examine(recorded)) {
    case FileState::kUnreadable:
      return Ok();
    case FileState::kSpawnable:
      return LiftLegacyRetirement(call, target, recorded);
    case FileState::kMissing:
    case FileState::kOther:
      break;
  }

  auto home = officecli::ResolveInstallPath(kHomeInstall);
  if (!home) {
    Log().Warn("officecli-legacy-heal: current home unresolvable; leaving legacy entry as-is", {{"err", home.error()}});
    return Ok();
  }
  auto raw = registry.RegisteredServerRawConfig(call, target, kLegacyName);
  if (!raw) return Fail(ReadFailure(raw.error()));
  if (raw->empty()) {
    Log().Warn("officecli-legacy-heal: raw config read degraded to empty; skipping this round");
    return Ok();
  }
  json config = std::move(*raw);
  config["command"] = recorded;
  config["args"] = json::array({"mcp"});
  if (Examine(*home) == FileState::kSpawnable) {
    config["command"] = *home;
    (void)ClearHealTraces(config, registry.Blocked(kLegacyName));
    Log().Info("officecli-legacy-heal: re-pointing stale legacy command at the current home install",
               {{"from", recorded}, {"to", *home}});
    return registry.UpsertMcpServerWrite(call, target, kLegacyName, std::move(config), kLabel, true);
  }
  // Paths compare exactly here: letter case tells files apart.
  if (mcpregistry::DisabledStanceOf(config).disabled || mcpregistry::TextOf(config, "repairRetiredCommand") == recorded) {
    return Ok();
  }
  config["disabled"] = true;
  config["disabledSource"] = "repair";
  config["repairRetiredCommand"] = recorded;
  Log().Info("officecli-legacy-heal: retiring legacy entry, binary missing from both recorded and current home",
             {{"command", recorded}, {"resolved", *home}});
  return registry.UpsertMcpServerWrite(call, target, kLegacyName, std::move(config), kLabel, true);
}

}  // namespace zolt::sessionmcp::officebridge
