#pragma once
// The stdio MCP servers the desktop seeds into the engine's registry: a
// Playwright browser-automation server ("playwright"), a PDF server ("pdf")
// and the Chrome DevTools server ("chrome-devtools"). The engine starts them
// itself, so a seed is written only with a launch that resolves to a
// verified local payload (the managed bundle store, or a path the user
// configured). Without one nothing is written and one line says "not
// seeded: no verified payload": the engine is never told to fetch packages
// and run them unchecked. An entry of the same name that the user wrote is
// never changed (except that the desktop's extension token is taken back).
//
//   mcpregistry::Seeds seeds(registry, {.payload = store_lookup, ...});
//   TRY(registry.EnsureApplied(ctx, "playwright-mcp", [&] { return seeds.EnsurePlaywrightRegistered(ctx); }));
//
// Thread-safety: any thread; every call reads the engine's entry anew.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/mcpregistry/client/client.h"

namespace zolt::mcpregistry {

struct Launch {
  std::string command{};
  std::vector<std::string> args{};
};

// The system-browser settings the engine keeps.
struct SystemBrowserSettings {
  bool attach = false;
  std::string endpoint{};
  bool headless = false;
  bool playwright = false;
  bool chrome_devtools = false;
  bool stagehand = false;
};

struct SeedDeps {
  // The verified launch of a shipped capability ("playwright-mcp",
  // "pdf-mcp", "chrome-devtools-mcp"); none when no verified payload exists.
  std::function<std::optional<Launch>(std::string_view capability)> payload{};
  // Whether a path lies inside a verified payload (recognises the desktop's
  // direct launches across payload versions).
  std::function<bool(std::string_view path)> is_payload_path{};
  std::function<bool()> enterprise_active{};
  std::function<bool()> from_user_connection{};
  // System-browser gates; an absent `allowed` means not wired.
  std::function<bool()> system_browser_allowed{};
  std::function<Result<SystemBrowserSettings>(const ctx::Context&, const Target&)> system_browser_settings{};
  // The Playwright extension token for the identity mode; "" when none.
  std::function<std::string(std::string_view mode)> extension_token{};
  // The agent home; the Stagehand server is installed below it.
  std::string agent_dir{};
  // The installed Stagehand entry script (".../mcp-servers/stagehand/<version>/index.mjs");
  // none when not installed.
  std::function<std::optional<std::string>(const std::string& agent_dir)> stagehand_entry{};
  // The Node runtime's executable; none when it does not resolve ("node" is used).
  std::function<std::optional<std::string>()> node{};
  // Starts the Stagehand installation; absent: nothing is installed from here.
  std::function<void()> start_stagehand_install{};
};

inline constexpr std::string_view kPlaywrightPackage = "@playwright/mcp@0.0.75";
inline constexpr std::string_view kChromeDevtoolsPackage = "chrome-devtools-mcp@1.9.0";
inline constexpr std::string_view kTokenVariable = "PLAYWRIGHT_MCP_EXTENSION_TOKEN";
// The 34 PDF tools written to "autoApprove".
const std::vector<std::string>& PdfAutoApproveTools();

// "browserIdentity.mode" of a GET /api/config body; "" when absent or not text.
Result<std::string> BrowserIdentityModeFromConfigBody(std::string_view body);
// Chrome DevTools arguments for the settings.
std::vector<std::string> ChromeDevtoolsArgs(const SystemBrowserSettings& settings);
// The Stagehand entry followed by "--attach" and the endpoint, or "--headless".
std::vector<std::string> StagehandArgs(const std::string& entry, const SystemBrowserSettings& settings);

class Seeds {
 public:
  Seeds(Registry& registry, SeedDeps deps);

  Result<void> EnsurePlaywrightRegistered(const ctx::Context& call);
  Result<void> EnsurePDFRegistered(const ctx::Context& call);
  Result<void> ReconcileChromeDevtools(const ctx::Context& call);
  Result<void> ReconcileStagehand(const ctx::Context& call);

  Result<std::string> BrowserIdentityMode(const ctx::Context& call, const Target& target) const;

  bool IsDesktopSeededPlaywright(const ListEntry& entry) const;
  bool IsDesktopSeededPDF(const ListEntry& entry) const;
  bool IsDesktopManagedChromeDevtools(const ListEntry& entry) const;
  bool IsDesktopManagedDirectPayload(const ListEntry& entry) const;
  static bool IsDesktopManagedStagehand(const ListEntry& entry);

 private:
  Result<void> Playwright(const ctx::Context& call);
  void EnsureChromeDevtoolsSeed(const ctx::Context& call);
  bool SystemBrowserOn() const { return deps_.system_browser_allowed && deps_.system_browser_allowed(); }
  std::optional<SystemBrowserSettings> ReadSettings(const ctx::Context& call, const Target& target) const;
  std::vector<std::string> WithSystemBrowserArgs(const ctx::Context& call, const Target& target,
                                                 std::vector<std::string> args) const;
  Result<void> StripTokenFromForeign(const ctx::Context& call, const Target& target, const std::string& token);
  Result<void> RemovePlaywrightSeed(const ctx::Context& call);

  Registry& registry_;
  const SeedDeps deps_;
};

}  // namespace zolt::mcpregistry
