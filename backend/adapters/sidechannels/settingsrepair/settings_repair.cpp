#include "backend/adapters/sidechannels/settingsrepair/settings_repair.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "backend/adapters/sidechannels/settingstx/settings_tx.h"
#include "backend/primitives/utf8/utf8.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::sidechannels::settingsrepair {
namespace {

using settingstx::Document;

// Made once; a logger is only read.
const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("settings_repair");
  return logger;
}

std::filesystem::path SettingsPath(const std::filesystem::path& agent_home) {
  return agent_home / "settings.json";
}

// "/mcp/", an optional profile segment, then the 32-digit token.
const re2::RE2& MintedPath() {
  static const re2::RE2 pattern(R"(^/mcp/(?:[a-z0-9-]+/)?[0-9a-f]{32}$)");
  return pattern;
}

bool IsText(const Document& object, std::string_view key, std::string_view value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// `object[key]`, made an empty object first when it is absent or not one.
Document& ObjectMember(Document& object, const std::string& key) {
  Document& member = object[key];
  if (!member.is_object()) member = Document::object();
  return member;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (ascii::EqualFold(host, "localhost")) return true;
  const std::optional<netproxy::IP> ip = netproxy::ParseIP(host);
  return ip && ip->IsLoopback();
}

bool IsLoopbackURL(std::string_view url) {
  const std::string_view trimmed = utf8::TrimUnicodeSpace(url);
  if (trimmed.empty()) return false;
  auto parsed = netproxy::ParseURL(trimmed);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  return IsLoopbackHost(parsed->Hostname());
}

bool IsDesktopMintedMcpEntry(const Document& entry) {
  if (!entry.is_object() || !IsText(entry, "transport", "streamable-http")) return false;
  const auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return false;
  const std::string& text = url->get_ref<const std::string&>();
  if (!IsLoopbackURL(text)) return false;
  auto parsed = netproxy::ParseURL(utf8::TrimUnicodeSpace(text));
  // The path as written: an escaped form of the token never matches.
  return parsed && re2::RE2::FullMatch(parsed->path, MintedPath());
}

Result<void> EnsureCodebaseIndexDefault(const std::filesystem::path& agent_home, const ModuleGate& gate) {
  if (gate && !gate("evolution")) return Ok();
  const std::lock_guard held(settingstx::SettingsMutex());
  const auto path = SettingsPath(agent_home);
  return settingstx::MutateSidecarSettings(
      path, {}, [&](Document& settings, const std::optional<std::string>& previous) -> Result<void> {
        Document& index = ObjectMember(ObjectMember(settings, "evolution"), "codebaseIndex");
        if (index.contains("enabled")) return Ok();
        index["enabled"] = true;
        return settingstx::BackupSettingsSnapshot(path, previous);
      });
}

Result<int> RepairBuiltinMcpUrls(const std::filesystem::path& agent_home, const sessionmcp::BuiltinURLs& current_urls) {
  std::map<std::string, std::string> wanted;
  for (const auto& [name, url] : current_urls) {
    const std::string_view trimmed_name = utf8::TrimUnicodeSpace(name);
    const std::string_view trimmed_url = utf8::TrimUnicodeSpace(url);
    if (trimmed_name.empty() || trimmed_url.empty() || !IsLoopbackURL(trimmed_url)) continue;
    wanted[std::string(trimmed_name)] = std::string(trimmed_url);
  }
  if (wanted.empty()) return 0;

  const std::lock_guard held(settingstx::SettingsMutex());
  const auto path = SettingsPath(agent_home);
  int rewritten = 0;
  auto result = settingstx::MutateSidecarSettings(
      path, {.only_if_present = true},
      [&](Document& settings, const std::optional<std::string>& previous) -> Result<void> {
        const auto servers = settings.find("mcpServers");
        if (servers == settings.end() || !servers->is_object()) return Ok();
        for (const auto& [name, url] : wanted) {
          const auto entry = servers->find(name);
          if (entry == servers->end() || !entry->is_object() || !IsText(*entry, "transport", "streamable-http")) {
            continue;
          }
          const auto current = entry->find("url");
          const std::string now = current != entry->end() && current->is_string() ? current->get<std::string>() : "";
          if (IsLoopbackURL(now) && now != url) {
            (*entry)["url"] = url;
            ++rewritten;
          }
        }
        if (rewritten > 0) return settingstx::BackupSettingsSnapshot(path, previous);
        return Ok();
      });
  if (!result) return Fail(result.error());
  return rewritten;
}

Result<std::vector<std::string>> DropOrphanedBuiltinMcpServers(const std::filesystem::path& agent_home,
                                                               const std::vector<std::string>& registered) {
  std::set<std::string, std::less<>> names;
  for (const std::string& name : registered) {
    const std::string_view trimmed = utf8::TrimUnicodeSpace(name);
    if (!trimmed.empty()) names.emplace(trimmed);
  }
  // An empty list would call every built-in entry an orphan.
  if (names.empty()) return std::vector<std::string>{};

  const std::lock_guard held(settingstx::SettingsMutex());
  const auto path = SettingsPath(agent_home);
  std::vector<std::string> orphans;
  auto result = settingstx::MutateSidecarSettings(
      path, {.only_if_present = true},
      [&](Document& settings, const std::optional<std::string>& previous) -> Result<void> {
        orphans.clear();
        const auto servers = settings.find("mcpServers");
        if (servers == settings.end() || !servers->is_object()) return Ok();
        int reenabled = 0;
        for (auto& [name, entry] : servers->items()) {
          if (!entry.is_object() || !IsDesktopMintedMcpEntry(entry)) continue;
          if (!names.contains(name)) {
            orphans.push_back(name);
          } else if (IsText(entry, "disabledSource", "repair")) {
            entry.erase("disabled");
            entry.erase("disabledSource");
            entry.erase("repairRetiredUrl");
            ++reenabled;
          }
        }
        if (orphans.empty() && reenabled == 0) return Ok();
        std::sort(orphans.begin(), orphans.end());
        for (const std::string& name : orphans) servers->erase(name);
        return settingstx::BackupSettingsSnapshot(path, previous);
      });
  if (!result) return Fail(result.error());
  return orphans;
}

void RepairBeforeEngineStart(const std::filesystem::path& agent_home,
                             const sessionmcp::SessionMcpServer* started_server, const ModuleGate& gate) {
  if (auto ensured = EnsureCodebaseIndexDefault(agent_home, gate); !ensured) {
    Log().Warn("codebase index default not written", {{"err", ensured.error()}});
  }
  if (started_server != nullptr) {
    if (auto repaired = RepairBuiltinMcpUrls(agent_home, started_server->BuiltinLoopbackURLs()); !repaired) {
      Log().Warn("built-in MCP URLs not repaired", {{"err", repaired.error()}});
    } else if (*repaired > 0) {
      Log().Info("built-in MCP URLs repaired", {{"count", *repaired}});
    }
  }
  const std::vector<std::string> builtin(kBuiltinMcpProfileNames.begin(), kBuiltinMcpProfileNames.end());
  if (auto dropped = DropOrphanedBuiltinMcpServers(agent_home, builtin); !dropped) {
    Log().Warn("orphaned built-in MCP servers not dropped", {{"err", dropped.error()}});
  } else if (!dropped->empty()) {
    std::string list;
    for (const std::string& name : *dropped) list += (list.empty() ? "" : ",") + name;
    Log().Info("orphaned built-in MCP servers dropped", {{"names", list}});
  }
}

}  // namespace zolt::sidechannels::settingsrepair
