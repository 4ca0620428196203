#pragma once
// Writes and removes the engine's registry entries of the desktop's own
// loopback MCP profiles ("zolt-sessions", "computer-use", "zolt-browser",
// "image-generation", "chart-generation", "speech-generation"), after proving
// to itself that the profile answers on its URL; and, in an enterprise scope,
// registers them in the engine's built-in registry instead.
//
//   mcpregistry::ProfileRegistrar profiles(registry, {.url = ..., .self_check = ...});
//   TRY(registry.EnsureApplied(ctx, "session-mcp", [&] { return profiles.EnsureRegistered(ctx); }));
//
// Each call reads the engine's entry and decides afresh: calling again when
// nothing changed costs one list read and writes nothing.
//
// Thread-safety: any thread; only the image generation entry is written under
// a lock of its own, so two writers never interleave its read and write.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/mcpregistry/client/client.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::mcpregistry {

// What the session MCP server gives this registration.
struct LocalProfiles {
  // Whether the server's HTTP listener object exists.
  std::function<bool()> has_server{};
  // Starts the listener when needed and self-checks the sessions profile.
  std::function<Result<void>(const ctx::Context&)> ensure_local_serving{};
  // The live loopback URL of the profile registered under `name`; "" when none.
  std::function<std::string(std::string_view name)> url{};
  // JSON-RPC "initialize" against the profile's URL.
  std::function<Result<void>(const ctx::Context&, std::string_view name)> self_check{};
  // The tool names written to "autoApprove" of "zolt-sessions" / "zolt-browser".
  std::function<std::vector<std::string>()> sessions_auto_approve{};
  std::function<std::vector<std::string>()> browser_auto_approve{};
  // Built-in name -> live URL (blank URLs left out).
  std::function<std::map<std::string, std::string>()> builtin_urls{};
  // Governance: whether computer use may be activated; absent allows it.
  std::function<bool()> computer_use_allowed{};
  // Called after "agent-context" was registered in the built-in registry.
  std::function<void()> agent_context_registered{};
};

// The eight built-in names, in order; the shutdown adds "zolt-officecli".
const std::vector<std::string>& BuiltinProfileNames();

// A tool of the sessions catalogue, as the auto-approve list reads it.
struct ToolFacts {
  std::string name{};
  bool annotated = false;  // Annotations present.
  bool read_only = false;  // Their read-only hint.
};
// Read-only tools (not "lark_workflow_*") and "zolt_control",
// "upsert_session_manifest", "send_finding" when listed, in catalogue order.
std::vector<std::string> SessionMcpAutoApproveTools(const std::vector<ToolFacts>& catalogue);

class ProfileRegistrar {
 public:
  ProfileRegistrar(Registry& registry, LocalProfiles local);

  Result<void> EnsureRegistered(const ctx::Context& call);  // "zolt-sessions"
  Result<void> EnsureComputerUseRegistered(const ctx::Context& call);
  Result<void> EnsureBrowserPaneRegistered(const ctx::Context& call);
  Result<void> EnsureImageGenerationRegistered(const ctx::Context& call);
  Result<void> EnsureChartGenerationRegistered(const ctx::Context& call);
  Result<void> EnsureSpeechGenerationRegistered(const ctx::Context& call);

  Result<void> EnsureComputerUseUnregistered(const ctx::Context& call);
  Result<void> EnsureBrowserPaneUnregistered(const ctx::Context& call);
  Result<void> EnsureImageGenerationUnregistered(const ctx::Context& call);
  Result<void> EnsureSpeechGenerationUnregistered(const ctx::Context& call);

  // One built-in profile in the engine's built-in registry.
  Result<void> EnsureBuiltinRegistered(const ctx::Context& call, std::string_view name);
  // Takes all nine built-in names back; a refusal is logged and skipped.
  Result<void> UnregisterBuiltinsBestEffort(const ctx::Context& call);

  // Whether `config` under `name` points at the live profile URL.
  bool IsDesktopMinted(std::string_view name, const nlohmann::json& config) const;

 private:
  struct Row;
  Result<void> Register(const ctx::Context& call, const Row& row);
  Result<void> WriteEntry(const ctx::Context& call, const Row& row, const Target& target, const std::string& url,
                          bool exists);

  Registry& registry_;
  const LocalProfiles local_;
  std::mutex image_entry_mu_;
};

}  // namespace zolt::mcpregistry
