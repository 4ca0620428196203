#include "backend/adapters/mcpregistry/client/client.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/mcpregistry/client/errors.h"
#include "backend/adapters/mcpregistry/client/stance.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::mcpregistry {

const Error ErrEndpointNotConfigured = errors::New("gateway endpoint is not configured");

namespace {

using nlohmann::json;

const applog::Logger& Log() {
  static const applog::Logger* log = new applog::Logger(applog::For("mcp"));
  return *log;
}

// `text` as one URL path segment: unreserved bytes stay, the rest is %XX.
std::string PathSegment(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::vector<ListEntry>> DecodeList(std::string_view body) {
  const json parsed = json::parse(body, nullptr, false);
  const json* list = nullptr;
  if (parsed.is_object()) {
    static const json kEmpty = json::array();
    list = parsed.contains("servers") && parsed["servers"].is_array() ? &parsed["servers"] : &kEmpty;
  } else if (parsed.is_array()) {
    list = &parsed;
  } else {
    return Fail(parsed.is_discarded() ? "decode server list: invalid JSON" : "decode server list: not a list");
  }
  std::vector<ListEntry> entries;
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    entries.push_back({.name = TextOf(item, "name"),
                       .url = TextOf(item, "url"),
                       .command = TextOf(item, "command"),
                       .args = TextsOf(item.value("args", json()))});
  }
  return entries;
}

}  // namespace

struct Registry::Answer {
  gatewayauth::Response response;
};

Registry::Registry(Deps deps) : deps_(std::move(deps)) {}

Result<Target> Registry::HttpBase() const {
  if (!deps_.target) return Fail(ErrEndpointNotConfigured);
  return deps_.target();
}

bool Registry::Blocked(std::string_view name) const { return deps_.blocked && deps_.blocked(name); }

Result<Registry::Answer> Registry::Call(const ctx::Context& call, const Target& target, std::string_view method,
                                        std::string_view path, const json* body) const {
  netproxy::Request request =
      body != nullptr
          ? TRY(gatewayauth::NewJSONRequest(call, target.base_url, target.token, method, path, *body))
          : TRY(gatewayauth::NewRequest(call, target.base_url, target.token, method, path, std::nullopt));
  auto sent = gatewayauth::Send(gatewayauth::NoProxyClient(deps_.request_timeout), std::move(request), kResponseCap);
  if (!sent) {
    if (call.Done()) return Fail(sent.error());
    return Fail(errors::Make<NetworkError>(sent.error()));
  }
  return Answer{std::move(*sent)};
}

Result<std::string> Registry::AuthGet(const ctx::Context& call, const Target& target, std::string_view path,
                                      std::int64_t cap, std::string_view label, std::string_view failure) const {
  netproxy::Request request = TRY(gatewayauth::NewRequest(call, target.base_url, target.token, "GET", path,
                                                          std::nullopt));
  auto sent = gatewayauth::Send(gatewayauth::NoProxyClient(deps_.request_timeout), std::move(request), cap);
  if (!sent) return Fail(call.Done() ? sent.error() : errors::Make<NetworkError>(sent.error()));
  const gatewayauth::Response& response = *sent;
  if (response.status_code < 200 || response.status_code > 299) {
    const std::string_view body = response.truncated || response.read_err ? "" : std::string_view(response.body);
    return Fail(NewGatewayResponseError(response.status_code, body,
                                        fmt::format("{}HTTP {}", failure, response.status_code)));
  }
  return std::string(TRY(response.UsableBody(label)));
}

Result<std::optional<ListEntry>> Registry::CurrentRegisteredServer(const ctx::Context& call, const Target& target,
                                                                   std::string_view name) const {
  const std::string body = TRY(AuthGet(call, target, "/api/mcp/servers", kResponseCap, "gateway response"));
  for (ListEntry& entry : TRY(DecodeList(body))) {
    if (entry.name == name) return std::optional<ListEntry>(std::move(entry));
  }
  return std::optional<ListEntry>();
}

Result<std::vector<std::string>> Registry::RegisteredServerNames(const ctx::Context& call,
                                                                 const Target& target) const {
  const std::string body = TRY(AuthGet(call, target, "/api/mcp/servers", kResponseCap, "gateway response"));
  std::vector<std::string> names;
  for (ListEntry& entry : TRY(DecodeList(body))) {
    if (!entry.name.empty()) names.push_back(std::move(entry.name));
  }
  return names;
}

Result<json> Registry::RegisteredServerRawConfig(const ctx::Context& call, const Target& target,
                                                 std::string_view name) const {
  const std::string body =
      TRY(AuthGet(call, target, "/api/mcp/servers/" + PathSegment(name), kResponseCap, "gateway response"));
  const json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return Fail("decode server config: not an object");
  if (!parsed.contains("raw") || parsed["raw"].is_null()) return json::object();
  if (!parsed["raw"].is_object()) return Fail("decode server config: raw is not an object");
  return parsed["raw"];
}

Result<bool> Registry::RegisteredServerAutoApproves(const ctx::Context& call, const Target& target,
                                                    std::string_view name,
                                                    const std::vector<std::string>& tools) const {
  const json raw = TRY(RegisteredServerRawConfig(call, target, name));
  const std::vector<std::string> approved = TextsOf(raw.value("autoApprove", json()));
  const std::set<std::string> have(approved.begin(), approved.end());
  for (const std::string& tool : tools) {
    if (!have.contains(tool)) return false;
  }
  return true;
}

Result<void> Registry::UpsertMcpServerWrite(const ctx::Context& call, const Target& target, std::string_view name,
                                            json config, std::string_view label, bool counted) {
  if (!config.is_object()) config = json::object();
  if (Blocked(name)) {
    config["disabled"] = true;
    if (ascii::TrimSpace(TextOf(config, "disabledSource")) != "user") config["disabledSource"] = "policy";
  }
  const json body = {{"name", name}, {"config", std::move(config)}};
  const Answer answer = TRY(Call(call, target, "POST", "/api/mcp/servers", &body));
  const gatewayauth::Response& response = answer.response;
  const std::string_view usable = TRY(response.UsableBody("mcp register response"));
  const json parsed = json::parse(usable, nullptr, false);
  std::optional<bool> ok;
  std::string error_text;
  std::string code;
  if (parsed.is_object()) {
    if (parsed.contains("ok") && parsed["ok"].is_boolean()) ok = parsed["ok"].get<bool>();
    error_text = TextOf(parsed, "error");
    code = TextOf(parsed, "code");
  }
  const int status = response.status_code;
  if (status >= 200 && status <= 299 && ok.value_or(true)) {
    if (counted) config_gen_.fetch_add(1);
    return Ok();
  }
  if (status == 403 && (code == "capability_not_granted" || code == "policy_locked")) {
    return Fail(errors::Make<GatewayHTTPStatusError>(403, code, fmt::format("{} register failed: {}", label,
                                                                            error_text)));
  }
  if (!error_text.empty()) return Fail(fmt::format("{} register failed: {}", label, error_text));
  return Fail(errors::Make<GatewayHTTPStatusError>(status, "", fmt::format("{} register failed: HTTP {}", label,
                                                                           status)));
}

Result<void> Registry::DeleteServer(const ctx::Context& call, const Target& target, std::string_view name) const {
  const Answer answer = TRY(Call(call, target, "DELETE", "/api/mcp/servers/" + PathSegment(name), nullptr));
  const gatewayauth::Response& response = answer.response;
  const int status = response.status_code;
  const std::string_view body = response.truncated || response.read_err ? "" : std::string_view(response.body);
  if (status == 202) {
    return Fail(NewGatewayResponseError(
        202, body, fmt::format("gateway accepted the delete without completing it: HTTP {}", status)));
  }
  if (status < 200 || status > 299) {
    return Fail(NewGatewayResponseError(status, body, fmt::format("gateway request failed: HTTP {}", status)));
  }
  return Ok();
}

Result<void> Registry::EnsureSeedUnregistered(const ctx::Context& call, std::string_view label,
                                              std::string_view name, const SeedPredicate& is_seed) const {
  const Target target = TRY(HttpBase());
  auto entry = CurrentRegisteredServer(call, target, name);
  if (!entry) return Fail(errors::WrapText(fmt::format("{} list existing servers: {}", label, entry.error().Text()),
                                           entry.error()));
  if (!entry->has_value() || !is_seed(**entry)) return Ok();
  if (auto removed = DeleteServer(call, target, name); !removed) {
    return Fail(errors::WrapText(fmt::format("{} unregister: {}", label, removed.error().Text()), removed.error()));
  }
  return Ok();
}

Result<void> Registry::PostBuiltinRegistry(const ctx::Context& call, std::string_view path,
                                           const json& request) const {
  const Target target = TRY(HttpBase());
  const Answer answer = TRY(Call(call, target, "POST", path, &request));
  const gatewayauth::Response& response = answer.response;
  const int status = response.status_code;
  if (status < 200 || status > 299) {
    const std::string_view body = response.truncated || response.read_err ? "" : std::string_view(response.body);
    return Fail(NewGatewayResponseError(status, body, fmt::format("builtin registry call failed: HTTP {}", status)));
  }
  const std::string_view usable = TRY(response.UsableBody("builtin registry response"));
  const json parsed = json::parse(usable, nullptr, false);
  if (parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean() && !parsed["ok"].get<bool>()) {
    return Fail(fmt::format("builtin registry call failed: {}", TextOf(parsed, "error")));
  }
  return Ok();
}

Result<void> Registry::EnsureApplied(const ctx::Context& call, std::string_view label, const Step& step) {
  TRY(step());
  if (applied_gen_.load() >= config_gen_.load()) return Ok();
  const Target target = TRY(HttpBase());
  return ApplyMcpRuntime(call, target, label);
}

Result<void> Registry::ApplyMcpRuntime(const ctx::Context& call, const Target& target, std::string_view label) {
  if (applied_gen_.load() >= config_gen_.load()) return Ok();
  const std::lock_guard lock(reload_mu_);
  const std::uint64_t wanted = config_gen_.load();
  if (applied_gen_.load() >= wanted) return Ok();
  if (auto reloaded = PostMcpRuntimeReload(call, target); !reloaded) {
    if (!call.Done()) {
      if (GatewayInsideBootWindow(reloaded.error())) {
        Log().Warn(fmt::format("{}: mcp reload deferred, gateway not serving yet", label), {{"err", reloaded.error()}});
      } else {
        Log().Warn(fmt::format("{}: mcp reload failed", label), {{"err", reloaded.error()}});
      }
    }
    return reloaded;
  }
  applied_gen_.store(wanted);
  return Ok();
}

Result<void> Registry::PostMcpRuntimeReload(const ctx::Context& call, const Target& target) const {
  const Answer answer = TRY(Call(call, target, "POST", "/api/mcp/reload", nullptr));
  const gatewayauth::Response& response = answer.response;
  const int status = response.status_code;
  if (status < 200 || status > 299) {
    const std::string_view body = response.truncated || response.read_err ? "" : std::string_view(response.body);
    return Fail(NewGatewayResponseError(status, body, fmt::format("mcp reload failed: HTTP {}", status)));
  }
  const std::string_view usable = TRY(response.UsableBody("mcp reload response"));
  const json parsed = json::parse(usable, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean()) {
    return Fail(fmt::format("mcp reload response unreadable: {}",
                            parsed.is_discarded() ? "invalid JSON" : "no boolean \"ok\""));
  }
  if (!parsed["ok"].get<bool>()) return Fail("mcp reload returned no success acknowledgement");
  return Ok();
}

std::string BuiltinInstanceGeneration() {
  static const std::string generation = [] {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      return fmt::format("degraded-{:x}-{}", ns, ::getpid());
    }
    std::string hex;
    for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  return generation;
}

}  // namespace zolt::mcpregistry
