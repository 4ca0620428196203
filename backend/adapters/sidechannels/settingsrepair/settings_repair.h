#pragma once
// Repairs of the engine's `settings.json` that the desktop applies before it
// starts the engine: the default of the codebase index switch, built-in MCP
// entries pointed at the session MCP server that runs now, and built-in
// entries of profiles that no longer exist dropped. Each repair holds the
// settings mutex around one settings transaction, writes only what changed,
// and saves the previous content to "settings.json.bak" before a change.
//
// A built-in ("desktop-minted") MCP entry is one the desktop wrote itself: a
// "streamable-http" entry whose URL is a loopback URL with the path
// "/mcp/[<profile>/]<32 lower-case hex digits>". Every other entry belongs to
// the user and is never changed or removed here.
//
// The repair functions block on disk I/O and the settings lock; the tests of
// entries and URLs are pure. Any thread.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "backend/contract/sessionmcp/sessionmcp.h"

namespace zolt::sidechannels::settingsrepair {

// The built-in profiles of the session MCP server.
inline constexpr std::array<std::string_view, 8> kBuiltinMcpProfileNames = {
    "zolt-sessions",   "computer-use", "image-generation", "chart-generation", "speech-generation",
    "zolt-account-connectors", "zolt-browser", "agent-context"};

// Answers whether managed policy leaves the named module enabled. An empty
// gate leaves every module enabled.
using ModuleGate = std::function<bool(std::string_view module)>;

// Writes `evolution.codebaseIndex.enabled` true when it has no value at all
// (false and null count as values), replacing an `evolution` or
// `codebaseIndex` that is not an object. Creates a missing settings.json.
// Does nothing while `gate` disables the module "evolution". Errors: the
// settings transaction's (the file is left as it was).
[[nodiscard]] Result<void> EnsureCodebaseIndexDefault(const std::filesystem::path& agent_home,
                                                     const ModuleGate& gate = {});

// Points every "streamable-http" entry of `mcpServers` named in `current_urls`
// whose URL is a loopback URL at that name's URL, and returns how many entries
// it rewrote. Pairs with a blank name, a blank URL or a URL that is not
// loopback are ignored; with none left, or without settings.json, nothing is
// touched. Only `url` changes. Errors: the settings transaction's (count 0).
[[nodiscard]] Result<int> RepairBuiltinMcpUrls(const std::filesystem::path& agent_home,
                                               const sessionmcp::BuiltinURLs& current_urls);

// Removes the desktop-minted entries of `mcpServers` whose name (compared
// exactly) is not among `registered` (each trimmed; blank ones dropped), and
// re-enables the registered ones that a repair step disabled (removing
// `disabled`, `disabledSource` "repair" and `repairRetiredUrl`). Returns the
// removed names in ascending byte order. An empty list, or a missing
// settings.json, touches nothing. Errors: the settings transaction's (no
// names).
[[nodiscard]] Result<std::vector<std::string>> DropOrphanedBuiltinMcpServers(
    const std::filesystem::path& agent_home, const std::vector<std::string>& registered);

// Whether `entry` (one value of `mcpServers`) is desktop-minted.
bool IsDesktopMintedMcpEntry(const nlohmann::ordered_json& entry);

// After trimming white space: an http or https URL whose host is a loopback
// host.
bool IsLoopbackURL(std::string_view url);
// "localhost" in any case, or a literal loopback address (127.0.0.0/8, ::1,
// and 127.0.0.0/8 in IPv4-mapped form). Names that merely resolve to
// loopback, "localhost." and the empty host are not.
bool IsLoopbackHost(std::string_view host);

// The repairs in the order the desktop runs them before it starts the engine:
// the codebase default; the built-in URLs of `started_server` when the session
// MCP server started (null otherwise); the orphans of the built-in profiles.
// A failing repair is logged and the next one still runs.
void RepairBeforeEngineStart(const std::filesystem::path& agent_home,
                             const sessionmcp::SessionMcpServer* started_server, const ModuleGate& gate = {});

}  // namespace zolt::sidechannels::settingsrepair
