#include "backend/adapters/mcpregistry/profiles/profiles.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "backend/adapters/mcpregistry/client/stance.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::mcpregistry {

namespace {

using nlohmann::json;

const applog::Logger& Log() {
  static const applog::Logger* log = new applog::Logger(applog::For("mcp"));
  return *log;
}

Error Wrapped(std::string_view label, std::string_view what, const Error& cause) {
  return errors::WrapText(fmt::format("{}{}{}", label, what, cause.Text()), cause);
}

bool AcceptAll(const ListEntry&) { return true; }

}  // namespace

enum class AutoApprove { kNone, kSessions, kBrowser };

struct ProfileRegistrar::Row {
  std::string_view name;
  std::string_view label;
  AutoApprove approve = AutoApprove::kNone;
  bool lift_unstated = false;  // Media entries lift a mark without a standing reason.
};

namespace {

constexpr std::string_view kSessions = "zolt-sessions";

}  // namespace

const std::vector<std::string>& BuiltinProfileNames() {
  static const std::vector<std::string> names = {"zolt-sessions",     "computer-use",           "image-generation",
                                                 "chart-generation",  "speech-generation",      "zolt-account-connectors",
                                                 "zolt-browser",      "agent-context"};
  return names;
}

std::vector<std::string> SessionMcpAutoApproveTools(const std::vector<ToolFacts>& catalogue) {
  std::vector<std::string> out;
  for (const ToolFacts& tool : catalogue) {
    const bool read_only = tool.annotated && tool.read_only && !tool.name.starts_with("lark_workflow_");
    const bool fixed = tool.name == "zolt_control" || tool.name == "upsert_session_manifest" ||
                       tool.name == "send_finding";
    if (read_only || fixed) out.push_back(tool.name);
  }
  return out;
}

ProfileRegistrar::ProfileRegistrar(Registry& registry, LocalProfiles local)
    : registry_(registry), local_(std::move(local)) {}

bool ProfileRegistrar::IsDesktopMinted(std::string_view name, const json& config) const {
  if (!config.is_object() || config.value("transport", json()) != "streamable-http") return false;
  const std::string url = local_.url ? local_.url(name) : "";
  return !url.empty() && config.value("url", json()) == url;
}

Result<void> ProfileRegistrar::Register(const ctx::Context& call, const Row& row) {
  const bool sessions = row.name == kSessions;
  const auto url_of = [&] { return local_.url ? std::string(ascii::TrimSpace(local_.url(row.name))) : std::string(); };
  if ((local_.has_server && local_.has_server()) || url_of().empty()) {
    if (local_.ensure_local_serving) TRY(local_.ensure_local_serving(call));
  }
  const std::string url = url_of();
  if (url.empty()) return Fail(fmt::format("{}: server not started", row.label));
  if (!sessions && local_.self_check) {
    if (auto checked = local_.self_check(call, row.name); !checked) {
      return Fail(Wrapped(row.label, " local self-check failed: ", checked.error()));
    }
  }
  const Target target = TRY(registry_.HttpBase());
  std::optional<std::unique_lock<std::mutex>> image_lock;
  if (row.name == "image-generation") image_lock.emplace(image_entry_mu_);
  auto found = registry_.CurrentRegisteredServer(call, target, row.name);
  if (!found && !sessions) return Fail(Wrapped(row.label, " list existing servers: ", found.error()));
  const std::optional<ListEntry> entry = found ? *found : std::nullopt;
  if (entry && entry->url == url) {
    if (row.approve == AutoApprove::kNone) return Ok();
    const bool browser = row.approve == AutoApprove::kBrowser;
    const std::vector<std::string> tools = browser ? (local_.browser_auto_approve ? local_.browser_auto_approve()
                                                                                  : std::vector<std::string>{})
                                                   : (local_.sessions_auto_approve ? local_.sessions_auto_approve()
                                                                                   : std::vector<std::string>{});
    auto covered = registry_.RegisteredServerAutoApproves(call, target, row.name, tools);
    if (!covered && browser) return Fail(Wrapped("zolt-browser-mcp", " read autoApprove: ", covered.error()));
    if (covered && *covered) return Ok();
  }
  return WriteEntry(call, row, target, url, entry.has_value());
}

Result<void> ProfileRegistrar::WriteEntry(const ctx::Context& call, const Row& row, const Target& target,
                                          const std::string& url, bool exists) {
  json config = json::object();
  if (exists) {
    auto raw = registry_.RegisteredServerRawConfig(call, target, row.name);
    if (!raw) return Fail(Wrapped(row.label, " read config: ", raw.error()));
    config = std::move(*raw);
  }
  if (row.lift_unstated && DisabledIsUnstated(config, registry_.Blocked(row.name))) ClearDisabled(config);
  config["transport"] = "streamable-http";
  config["url"] = url;
  if (row.approve == AutoApprove::kSessions) {
    config["autoApprove"] = local_.sessions_auto_approve ? local_.sessions_auto_approve() : std::vector<std::string>{};
  } else if (row.approve == AutoApprove::kBrowser) {
    config["autoApprove"] = local_.browser_auto_approve ? local_.browser_auto_approve() : std::vector<std::string>{};
  }
  return registry_.UpsertMcpServerWrite(call, target, row.name, std::move(config), row.label, true);
}

Result<void> ProfileRegistrar::EnsureRegistered(const ctx::Context& call) {
  return Register(call, {kSessions, "session-mcp", AutoApprove::kSessions});
}
Result<void> ProfileRegistrar::EnsureComputerUseRegistered(const ctx::Context& call) {
  if (local_.computer_use_allowed && !local_.computer_use_allowed()) return EnsureComputerUseUnregistered(call);
  return Register(call, {"computer-use", "computer-use-mcp"});
}
Result<void> ProfileRegistrar::EnsureBrowserPaneRegistered(const ctx::Context& call) {
  return Register(call, {"zolt-browser", "zolt-browser-mcp", AutoApprove::kBrowser});
}
Result<void> ProfileRegistrar::EnsureImageGenerationRegistered(const ctx::Context& call) {
  return Register(call, {"image-generation", "image-generation-mcp", AutoApprove::kNone, true});
}
Result<void> ProfileRegistrar::EnsureChartGenerationRegistered(const ctx::Context& call) {
  return Register(call, {"chart-generation", "chart-generation-mcp"});
}
Result<void> ProfileRegistrar::EnsureSpeechGenerationRegistered(const ctx::Context& call) {
  return Register(call, {"speech-generation", "speech-generation-mcp", AutoApprove::kNone, true});
}

Result<void> ProfileRegistrar::EnsureComputerUseUnregistered(const ctx::Context& call) {
  return registry_.EnsureSeedUnregistered(call, "computer-use-mcp", "computer-use", AcceptAll);
}
Result<void> ProfileRegistrar::EnsureBrowserPaneUnregistered(const ctx::Context& call) {
  return registry_.EnsureSeedUnregistered(call, "zolt-browser-mcp", "zolt-browser", AcceptAll);
}
Result<void> ProfileRegistrar::EnsureImageGenerationUnregistered(const ctx::Context& call) {
  return registry_.EnsureSeedUnregistered(call, "image-generation-mcp", "image-generation", AcceptAll);
}
Result<void> ProfileRegistrar::EnsureSpeechGenerationUnregistered(const ctx::Context& call) {
  return registry_.EnsureSeedUnregistered(call, "speech-generation-mcp", "speech-generation", AcceptAll);
}

Result<void> ProfileRegistrar::EnsureBuiltinRegistered(const ctx::Context& call, std::string_view name) {
  const std::map<std::string, std::string> urls = local_.builtin_urls ? local_.builtin_urls()
                                                                      : std::map<std::string, std::string>{};
  const auto url = urls.find(std::string(name));
  if (url == urls.end() || ascii::TrimSpace(url->second).empty()) {
    return Fail(fmt::format("{} builtin register: no live loopback URL this run", name));
  }
  TRY(registry_.PostBuiltinRegistry(
      call, "/api/mcp/builtin/register",
      {{"builtin_type_id", name}, {"url", url->second}, {"instance_generation", BuiltinInstanceGeneration()}}));
  if (name == "agent-context" && local_.agent_context_registered) local_.agent_context_registered();
  return Ok();
}

Result<void> ProfileRegistrar::UnregisterBuiltinsBestEffort(const ctx::Context& call) {
  std::vector<std::string> names = BuiltinProfileNames();
  names.emplace_back("zolt-officecli");
  for (const std::string& name : names) {
    const ctx::Cancelable bounded = ctx::WithTimeout(call, std::chrono::seconds(2));
    auto done = registry_.PostBuiltinRegistry(
        bounded.context, "/api/mcp/builtin/unregister",
        {{"builtin_type_id", name}, {"instance_generation", BuiltinInstanceGeneration()}});
    bounded.cancel();
    if (!done) {
      Log().Warn("builtin unregister failed; daemon will drop a dead address on its next reconcile",
                 {{"builtin_type_id", name}, {"err", done.error()}});
    }
    if (auto err = call.Err()) return Fail(*err);
  }
  return Ok();
}

}  // namespace zolt::mcpregistry
