#include "backend/adapters/mcpregistry/seeds/seeds.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "backend/adapters/mcpregistry/client/stance.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::mcpregistry {
namespace {

using nlohmann::json;

constexpr std::int64_t kConfigCap = 4 << 20;
constexpr int kPlaywrightTimeoutMs = 180000;
constexpr int kPdfTimeoutMs = 120000;

const applog::Logger& Log() {
  static const applog::Logger* log = new applog::Logger(applog::For("mcp"));
  return *log;
}

Error Wrapped(std::string_view context, const Error& cause) {
  return errors::WrapText(fmt::format("{}: {}", context, cause.Text()), cause);
}

void NotSeeded(std::string_view label, std::string_view capability) {
  Log().Info(fmt::format("{}: not seeded: no verified payload", label), {{"capability", capability}});
}

bool HasArg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// `path` with back slashes made forward and "//" folded once.
std::string NormalizeLaunchPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') {
      out += '/';
      ++i;
      continue;
    }
    out += path[i];
  }
  return out;
}

bool NodeCommand(const std::string& command) {
  const std::string normalized = NormalizeLaunchPath(command);
  return normalized == "node" || normalized.ends_with("/node");
}

const std::vector<std::vector<std::string>>& PdfNpxForms() {
  static const std::vector<std::vector<std::string>> forms = {
      {"-y", "--package=@modelcontextprotocol/sdk@1.31.0", "--package=mcp-pdf@1.1.0", "pdf-mcp"},
      {"-y", "--package=@modelcontextprotocol/sdk@1.23.0", "--package=mcp-pdf@1.1.0", "pdf-mcp"},
      {"-y", "--package=@modelcontextprotocol/sdk@1.26.0", "--package=mcp-pdf@1.1.0", "pdf-mcp"},
      {"-y", "mcp-pdf@1.1.0"},
  };
  return forms;
}

// A fresh stdio entry, counted.
Result<void> UpsertManagedStdioServer(Registry& registry, const ctx::Context& call, const Target& target,
                                      std::string_view name, int timeout_ms, const Launch& launch,
                                      const std::vector<std::string>& approve, std::string_view label,
                                      const std::string& token = "") {
  json config = {{"command", launch.command}, {"args", launch.args}};
  if (timeout_ms > 0) config["connectionTimeoutMs"] = timeout_ms;
  if (!approve.empty()) config["autoApprove"] = approve;
  if (!token.empty()) config["env"] = {{kTokenVariable, token}};
  return registry.UpsertMcpServerWrite(call, target, name, std::move(config), label, true);
}

}  // namespace

const std::vector<std::string>& PdfAutoApproveTools() {
  static const std::vector<std::string> tools = {
      "add_annotation",   "add_image",        "add_text",          "add_visual_signature",   "add_watermark",
      "close_pdf",        "compress_pdf",     "create_pdf",        "create_signature_field", "create_text_field",
      "decrypt_pdf",      "delete_pages",     "encrypt_pdf",       "export_form_data",       "extract_images",
      "extract_pages",    "extract_text",     "fill_form_field",   "fill_form_fields",       "flatten_form",
      "get_form_values",  "get_pages",        "get_pdf_info",      "get_security_info",      "list_form_fields",
      "merge_pdfs",       "modify_metadata",  "open_pdf",          "rotate_page",            "save_pdf",
      "set_permissions",  "sign_pdf_digital", "split_pdf",         "verify_signature"};
  return tools;
}

Result<std::string> BrowserIdentityModeFromConfigBody(std::string_view body) {
  const json parsed = json::parse(body, nullptr, false);
  const json* list = nullptr;
  if (parsed.is_array()) {
    list = &parsed;
  } else if (parsed.is_object() && parsed.contains("entries") && parsed["entries"].is_array()) {
    list = &parsed["entries"];
  } else {
    return Fail("parse config response: not a list of entries");
  }
  for (const json& entry : *list) {
    if (!entry.is_object() || entry.value("key", json()) != "browserIdentity.mode") continue;
    return entry.contains("value") && entry["value"].is_string() ? entry["value"].get<std::string>() : "";
  }
  return std::string();
}

std::vector<std::string> ChromeDevtoolsArgs(const SystemBrowserSettings& settings) {
  std::vector<std::string> args = {"-y", std::string(kChromeDevtoolsPackage), "--no-usage-statistics"};
  if (settings.attach) {
    const std::string lower = ascii::Lower(settings.endpoint);
    const bool ws = lower.starts_with("ws://") || lower.starts_with("wss://");
    args.push_back(ws ? "--ws-endpoint" : "--browser-url");
    args.push_back(settings.endpoint);
  } else {
    args.push_back("--isolated");
    args.push_back(fmt::format("--headless={}", settings.headless));
  }
  return args;
}

std::vector<std::string> StagehandArgs(const std::string& entry, const SystemBrowserSettings& settings) {
  std::vector<std::string> args = {entry};
  if (settings.attach) {
    args.push_back("--attach");
    args.push_back(settings.endpoint);
  } else if (settings.headless) {
    args.push_back("--headless");
  }
  return args;
}

bool Seeds::IsDesktopManagedStagehand(const ListEntry& entry) {
  if (entry.args.empty()) return false;
  std::string first = entry.args.front();
  std::replace(first.begin(), first.end(), '\\', '/');
  return first.find("/mcp-servers/stagehand/") != std::string::npos && first.ends_with("/index.mjs");
}

Seeds::Seeds(Registry& registry, SeedDeps deps) : registry_(registry), deps_(std::move(deps)) {}

bool Seeds::IsDesktopManagedDirectPayload(const ListEntry& entry) const {
  if (!entry.url.empty() || entry.args.empty() || !deps_.is_payload_path) return false;
  // A node launch of a payload script, or a payload program run directly.
  if (NodeCommand(entry.command)) return deps_.is_payload_path(NormalizeLaunchPath(entry.args.front()));
  return deps_.is_payload_path(NormalizeLaunchPath(entry.command));
}

bool Seeds::IsDesktopSeededPlaywright(const ListEntry& entry) const {
  if (entry.url.empty() && entry.command == "npx" && entry.args.size() >= 2 && entry.args[0] == "-y" &&
      entry.args[1] == kPlaywrightPackage) {
    return true;
  }
  return IsDesktopManagedDirectPayload(entry);
}

bool Seeds::IsDesktopSeededPDF(const ListEntry& entry) const {
  if (entry.url.empty() && entry.command == "npx") {
    for (const auto& form : PdfNpxForms()) {
      if (entry.args == form) return true;
    }
  }
  return IsDesktopManagedDirectPayload(entry);
}

bool Seeds::IsDesktopManagedChromeDevtools(const ListEntry& entry) const {
  if (entry.command == "npx" && entry.args.size() >= 2 && entry.args[0] == "-y" &&
      entry.args[1] == kChromeDevtoolsPackage) {
    return true;
  }
  return IsDesktopManagedDirectPayload(entry);
}

Result<std::string> Seeds::BrowserIdentityMode(const ctx::Context& call, const Target& target) const {
  const std::string body = TRY(registry_.AuthGet(call, target, "/api/config", kConfigCap, "config response",
                                                 "GET /api/config: "));
  return BrowserIdentityModeFromConfigBody(body);
}

std::optional<SystemBrowserSettings> Seeds::ReadSettings(const ctx::Context& call, const Target& target) const {
  if (!deps_.system_browser_settings) return std::nullopt;
  auto settings = deps_.system_browser_settings(call, target);
  if (!settings) {
    Log().Warn("system browser settings unreadable; Playwright keeps its identity args", {{"err", settings.error()}});
    return std::nullopt;
  }
  return *settings;
}

std::vector<std::string> Seeds::WithSystemBrowserArgs(const ctx::Context& call, const Target& target,
                                                      std::vector<std::string> args) const {
  if (!SystemBrowserOn()) return args;
  const std::optional<SystemBrowserSettings> settings = ReadSettings(call, target);
  if (!settings || HasArg(args, "--extension")) return args;
  if (settings->attach) {
    args.push_back("--cdp-endpoint");
    args.push_back(settings->endpoint);
  } else if (settings->headless) {
    args.push_back("--headless");
  }
  return args;
}

Result<void> Seeds::RemovePlaywrightSeed(const ctx::Context& call) {
  return registry_.EnsureSeedUnregistered(call, "playwright-mcp", "playwright",
                                          [this](const ListEntry& entry) { return IsDesktopSeededPlaywright(entry); });
}

Result<void> Seeds::EnsurePlaywrightRegistered(const ctx::Context& call) {
  if (deps_.enterprise_active && deps_.enterprise_active()) {
    if (deps_.from_user_connection && deps_.from_user_connection()) return Ok();
    return RemovePlaywrightSeed(call);
  }
  auto done = Playwright(call);
  EnsureChromeDevtoolsSeed(call);
  return done;
}

Result<void> Seeds::Playwright(const ctx::Context& call) {
  if (deps_.system_browser_allowed && !deps_.system_browser_allowed()) return RemovePlaywrightSeed(call);
  const Target target = TRY(registry_.HttpBase());
  if (SystemBrowserOn()) {
    if (auto settings = deps_.system_browser_settings ? deps_.system_browser_settings(call, target)
                                                      : Result<SystemBrowserSettings>(Fail("unread"));
        settings && !settings->playwright) {
      return RemovePlaywrightSeed(call);
    }
  }
  auto found = registry_.CurrentRegisteredServer(call, target, "playwright");
  if (!found) return Fail(Wrapped("playwright-mcp list existing servers", found.error()));
  const std::optional<ListEntry> entry = *found;
  std::string mode;
  if (auto read = BrowserIdentityMode(call, target); read) {
    mode = *read;
  } else {
    Log().Warn("browser identity unreadable; leaving Playwright args as-is", {{"err", read.error()}});
    if (entry) return Ok();
  }
  const std::string token = deps_.extension_token ? deps_.extension_token(mode) : "";
  if (entry && !IsDesktopSeededPlaywright(*entry)) return StripTokenFromForeign(call, target, token);

  std::optional<Launch> launch = deps_.payload ? deps_.payload("playwright-mcp") : std::nullopt;
  if (!launch) {
    // An npx seed an earlier version wrote stays as it is; none is written.
    if (!entry) NotSeeded("playwright-mcp", "playwright-mcp");
    return Ok();
  }
  launch->args.emplace_back("--sandbox");
  if (mode == "system-chrome") launch->args.emplace_back("--extension");
  launch->args = WithSystemBrowserArgs(call, target, std::move(launch->args));

  if (!entry) {
    return UpsertManagedStdioServer(registry_, call, target, "playwright", kPlaywrightTimeoutMs, *launch, {},
                                    "playwright-mcp", token);
  }
  auto raw = registry_.RegisteredServerRawConfig(call, target, "playwright");
  if (!raw) return Fail(Wrapped("playwright-mcp read config", raw.error()));
  json config = std::move(*raw);
  const json env = config.is_object() && config.contains("env") ? config["env"] : json();
  const bool token_current =
      token.empty() ? !(env.is_object() && env.contains(kTokenVariable))
                    : (env.is_object() && env.contains(kTokenVariable) && env[kTokenVariable] == token);
  const bool current = entry->command == launch->command && entry->args == launch->args &&
                       config.contains("connectionTimeoutMs") && token_current;
  if (current) return Ok();
  config["command"] = launch->command;
  config["args"] = launch->args;
  if (!config.contains("connectionTimeoutMs")) config["connectionTimeoutMs"] = kPlaywrightTimeoutMs;
  json next_env = env.is_object() ? env : json::object();
  if (token.empty()) {
    next_env.erase(std::string(kTokenVariable));
  } else {
    next_env[std::string(kTokenVariable)] = token;
  }
  config["env"] = std::move(next_env);
  return registry_.UpsertMcpServerWrite(call, target, "playwright", std::move(config), "playwright-mcp", true);
}

Result<void> Seeds::StripTokenFromForeign(const ctx::Context& call, const Target& target, const std::string& token) {
  if (!token.empty()) return Ok();
  auto raw = registry_.RegisteredServerRawConfig(call, target, "playwright");
  if (!raw) return Ok();
  json config = std::move(*raw);
  if (!config.contains("env") || !config["env"].is_object() || !config["env"].contains(kTokenVariable)) return Ok();
  config["env"].erase(std::string(kTokenVariable));
  return registry_.UpsertMcpServerWrite(call, target, "playwright", std::move(config), "playwright-mcp", true);
}

Result<void> Seeds::EnsurePDFRegistered(const ctx::Context& call) {
  const auto is_seed = [this](const ListEntry& entry) { return IsDesktopSeededPDF(entry); };
  if (deps_.enterprise_active && deps_.enterprise_active()) {
    if (deps_.from_user_connection && deps_.from_user_connection()) return Ok();
    return registry_.EnsureSeedUnregistered(call, "pdf-mcp", "pdf", is_seed);
  }
  const Target target = TRY(registry_.HttpBase());
  auto found = registry_.CurrentRegisteredServer(call, target, "pdf");
  if (!found) return Fail(Wrapped("pdf-mcp list existing servers", found.error()));
  const std::optional<ListEntry> entry = *found;
  const std::optional<Launch> launch = deps_.payload ? deps_.payload("pdf-mcp") : std::nullopt;
  if (!launch) {
    if (!entry) NotSeeded("pdf-mcp", "pdf-mcp");
    return Ok();
  }
  if (!entry) {
    return UpsertManagedStdioServer(registry_, call, target, "pdf", kPdfTimeoutMs, *launch, PdfAutoApproveTools(),
                                    "pdf-mcp");
  }
  if (!is_seed(*entry)) return Ok();
  auto raw = registry_.RegisteredServerRawConfig(call, target, "pdf");
  if (!raw) return Fail(Wrapped("pdf-mcp read config", raw.error()));
  json config = std::move(*raw);
  const std::string transport = TextOf(config, "transport");
  if (!TextOf(config, "url").empty() || (!transport.empty() && transport != "stdio") ||
      !config.contains("command") || !config["command"].is_string()) {
    return Ok();
  }
  const ListEntry rebuilt{.name = "pdf",
                          .url = TextOf(config, "url"),
                          .command = TextOf(config, "command"),
                          .args = TextsOf(config.value("args", json()))};
  if (!is_seed(rebuilt)) return Ok();
  if (rebuilt.command == launch->command && rebuilt.args == launch->args && config.contains("autoApprove")) {
    return Ok();
  }
  config["command"] = launch->command;
  config["args"] = launch->args;
  if (!config.contains("connectionTimeoutMs")) config["connectionTimeoutMs"] = kPdfTimeoutMs;
  if (!config.contains("autoApprove")) config["autoApprove"] = PdfAutoApproveTools();
  return registry_.UpsertMcpServerWrite(call, target, "pdf", std::move(config), "pdf-mcp", true);
}

void Seeds::EnsureChromeDevtoolsSeed(const ctx::Context& call) {
  if (!deps_.system_browser_allowed) return;
  if (auto done = ReconcileChromeDevtools(call); !done) {
    Log().Warn("chrome-devtools seed failed; the next registration round retries", {{"err", done.error()}});
  }
  if (auto done = ReconcileStagehand(call); !done) {
    Log().Warn("stagehand seed failed; the next registration round retries", {{"err", done.error()}});
  }
}

Result<void> Seeds::ReconcileStagehand(const ctx::Context& call) {
  const Target target = TRY(registry_.HttpBase());
  SystemBrowserSettings settings;
  if (SystemBrowserOn()) {
    if (!deps_.system_browser_settings) return Fail("system browser settings unavailable");
    settings = TRY(deps_.system_browser_settings(call, target));
  }
  const std::optional<ListEntry> entry = TRY(registry_.CurrentRegisteredServer(call, target, "stagehand"));
  if (!settings.stagehand || deps_.agent_dir.empty()) {
    if (entry && IsDesktopManagedStagehand(*entry)) {
      return registry_.EnsureSeedUnregistered(call, "stagehand-mcp", "stagehand", IsDesktopManagedStagehand);
    }
    return Ok();
  }
  const std::optional<std::string> installed =
      deps_.stagehand_entry ? deps_.stagehand_entry(deps_.agent_dir) : std::nullopt;
  if (!installed) {
    // The installation's completion reconciles again; an entry stays meanwhile.
    if (deps_.start_stagehand_install) deps_.start_stagehand_install();
    return Ok();
  }
  if (entry && !IsDesktopManagedStagehand(*entry)) return Ok();
  const std::string command = deps_.node ? deps_.node().value_or("node") : "node";
  const std::vector<std::string> args = StagehandArgs(*installed, settings);
  const json env = {{"ZOLT_GATEWAY_URL", target.base_url},
                    {"ZOLT_GATEWAY_TOKEN_FILE", (std::filesystem::path(deps_.agent_dir) / "gateway.token").string()}};
  if (entry && entry->command == command && entry->args == args) {
    const json raw = TRY(registry_.RegisteredServerRawConfig(call, target, "stagehand"));
    const json stored = raw.contains("env") && raw["env"].is_object() ? raw["env"] : json::object();
    if (TextOf(stored, "ZOLT_GATEWAY_URL") == target.base_url &&
        TextOf(stored, "ZOLT_GATEWAY_TOKEN_FILE") == env["ZOLT_GATEWAY_TOKEN_FILE"]) {
      return Ok();
    }
  }
  return registry_.UpsertMcpServerWrite(
      call, target, "stagehand",
      {{"command", command}, {"args", args}, {"env", env}, {"connectionTimeoutMs", kPlaywrightTimeoutMs}},
      "stagehand-mcp", true);
}

Result<void> Seeds::ReconcileChromeDevtools(const ctx::Context& call) {
  const Target target = TRY(registry_.HttpBase());
  SystemBrowserSettings settings;
  if (SystemBrowserOn()) {
    if (!deps_.system_browser_settings) return Fail("system browser settings unavailable");
    settings = TRY(deps_.system_browser_settings(call, target));
  }
  const std::optional<ListEntry> entry = TRY(registry_.CurrentRegisteredServer(call, target, "chrome-devtools"));
  const auto managed = [this](const ListEntry& e) { return IsDesktopManagedChromeDevtools(e); };
  if (!settings.chrome_devtools) {
    if (entry && managed(*entry)) {
      return registry_.EnsureSeedUnregistered(call, "chrome-devtools-mcp", "chrome-devtools", managed);
    }
    return Ok();
  }
  if (entry && !managed(*entry)) return Ok();
  std::optional<Launch> launch = deps_.payload ? deps_.payload("chrome-devtools-mcp") : std::nullopt;
  if (!launch) {
    if (!entry) NotSeeded("chrome-devtools-mcp", "chrome-devtools-mcp");
    return Ok();
  }
  // The payload takes the arguments after the package the npx form names.
  std::vector<std::string> args = ChromeDevtoolsArgs(settings);
  launch->args.insert(launch->args.end(), args.begin() + 2, args.end());
  if (entry && entry->command == launch->command && entry->args == launch->args) return Ok();
  return registry_.UpsertMcpServerWrite(
      call, target, "chrome-devtools",
      {{"command", launch->command}, {"args", launch->args}, {"connectionTimeoutMs", kPlaywrightTimeoutMs}},
      "chrome-devtools-mcp", true);
}

}  // namespace zolt::mcpregistry
