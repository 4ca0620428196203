// The OfficeCLI route and the bridge behind it: the token and URL, the relay
// with its error answers, arming the bridge with a generation, and the
// route's built-in registration with its live check.

#include <fmt/format.h>

#include "backend/adapters/mcpregistry/client/stance.h"
#include "backend/adapters/officecli/probe.h"
#include "backend/modules/sessionmcp/officebridge/officebridge.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/random.h"

namespace zolt::sessionmcp::officebridge {
namespace {

using nlohmann::json;

constexpr std::string_view kReservedContract = "ZOLT_MANAGED_CONTRACT";
constexpr std::string_view kReservedGeneration = "ZOLT_MANAGED_GENERATION_ID";
constexpr std::string_view kLiveRequest = R"({"jsonrpc":"2.0","id":"zolt-live","method":"tools/list"})";

// What the engine's model reads when the bridge has no answer.
std::string RelayFailureMessage(const Error& err) {
  if (errors::Is(err, officecli::ErrBridgeNoCandidate)) return "OfficeCLI is not installed yet";
  if (errors::Is(err, officecli::ErrBridgeQuiesced)) return "OfficeCLI is being updated; try again shortly";
  if (errors::Is(err, ctx::ErrCanceled) || errors::Is(err, ctx::ErrDeadlineExceeded)) {
    return "OfficeCLI did not answer in time";
  }
  return "OfficeCLI is unavailable";
}

}  // namespace

OfficeBridge::OfficeBridge(server::SessionMcpServer& server, Deps deps) : server_(server), deps_(std::move(deps)) {
  server_.AddRelayRoute({.mount = [this](std::string_view base) { return Mount(base); },
                         .relay = [this](std::string_view message) {
                           return HandleOfficeBridgeRPC(ctx::Context::Background(), message);
                         }});
}

OfficeBridge::~OfficeBridge() = default;

officecli::MCPBridge& OfficeBridge::Bridge() {
  std::call_once(once_, [this] {
    bridge_ = std::make_unique<officecli::MCPBridge>(deps_.spawn ? deps_.spawn : officecli::spawnManagedOffice,
                                                     deps_.call_timeout);
  });
  return *bridge_;
}

std::string OfficeBridge::Mount(std::string_view base) {
  const std::lock_guard lock(mu_);
  if (token_.empty()) {
    auto drawn = sys::RandomHex(16);
    if (!drawn) {
      applog::For("mcp").Warn("officecli bridge route not mounted", {{"err", drawn.error()}});
      return "";
    }
    token_ = std::move(*drawn);
  }
  base_ = std::string(base);
  return std::string(kRoutePrefix) + token_;
}

std::string OfficeBridge::OfficeBridgeURL() const {
  if (!server_.HasServer()) return "";
  const std::lock_guard lock(mu_);
  if (base_.empty() || token_.empty()) return "";
  return base_ + std::string(kRoutePrefix) + token_;
}

server::RelayAnswer OfficeBridge::HandleOfficeBridgeRPC(const ctx::Context& call, std::string_view message) {
  Result<std::optional<std::string>> relayed = Bridge().Relay(call, message);
  if (!relayed) return {.rpc_code = -32603, .rpc_message = RelayFailureMessage(relayed.error())};
  if (!*relayed) return {};
  return {.raw = std::move(**relayed)};
}

Result<std::map<std::string, std::string>> OfficeBridge::ManagedOfficeChildEnv(
    const officecli::ManagedCandidate& candidate) {
  std::map<std::string, std::string> env = candidate.Env;
  for (const std::string_view key : {kReservedContract, kReservedGeneration}) {
    if (env.contains(std::string(key))) {
      return Fail(fmt::format("managed Office candidate env collides with reserved key \"{}\"", key));
    }
  }
  env[std::string(kReservedContract)] = "office-cli/v2";
  env[std::string(kReservedGeneration)] = candidate.GenerationID;
  return env;
}

void OfficeBridge::ArmOfficeBridge(std::map<std::string, std::string> env,
                                   const officecli::ManagedCandidate& candidate) {
  Bridge().SetCandidate(candidate.GenerationID, candidate.Command, std::move(env), "");
  Bridge().Resume();
}

bool OfficeBridge::OfficeBridgeHasCandidate() { return Bridge().Candidate().has_value(); }

Result<void> OfficeBridge::EnsureOfficeBridgeRegistered(const ctx::Context& call) {
  const std::string url = OfficeBridgeURL();
  if (url.empty()) return Fail(fmt::format("{} builtin register: no live loopback URL this run", kName));
  TRY(deps_.registry->PostBuiltinRegistry(call, "/api/mcp/builtin/register",
                                          json{{"builtin_type_id", kName},
                                               {"url", url},
                                               {"instance_generation", mcpregistry::BuiltinInstanceGeneration()}}));
  regs_.fetch_add(1);
  return Ok();
}

Result<std::chrono::system_clock::time_point> OfficeBridge::VerifyOfficeBridgeLive(const ctx::Context& call) {
  const ctx::Cancelable bounded = ctx::WithTimeout(call, deps_.live_timeout);
  Result<std::optional<std::string>> relayed = Bridge().Relay(bounded.context, kLiveRequest);
  bounded.cancel();
  if (!relayed) return Fail(relayed.error());
  const json answer = json::parse(relayed->value_or(""), nullptr, false);
  if (!answer.is_object()) return Fail("managed Office live check: invalid JSON answer");
  if (answer.contains("error") && !answer["error"].is_null()) {
    return Fail("managed Office live check: tools/list failed");
  }
  const json* tools = nullptr;
  if (answer.contains("result") && answer["result"].is_object() && answer["result"].contains("tools")) {
    tools = &answer["result"]["tools"];
  }
  if (tools != nullptr && !tools->is_array() && !tools->is_null()) {
    return Fail("managed Office live check: tools is not a list");
  }
  if (tools != nullptr && tools->is_array()) {
    for (const json& tool : *tools) {
      if (tool.is_object() && mcpregistry::TextOf(tool, "name") == "officecli") {
        return std::chrono::system_clock::now();
      }
    }
  }
  return Fail("managed Office live check: officecli tool missing");
}

Result<officecli::ManagedRegistration> OfficeBridge::RegisterManagedOfficeBuiltin(
    const ctx::Context& call, const officecli::ManagedCandidate& candidate) {
  if (ascii::TrimSpace(candidate.GenerationID).empty() || ascii::TrimSpace(candidate.Command).empty() ||
      candidate.SmokeCheckedAt == std::chrono::system_clock::time_point{}) {
    return Fail("managed Office candidate is incomplete");
  }
  std::map<std::string, std::string> env = TRY(ManagedOfficeChildEnv(candidate));
  ArmOfficeBridge(std::move(env), candidate);
  auto live = VerifyOfficeBridgeLive(call);
  if (!live) return Fail(errors::Make<officecli::ManagedRegistrationError>("live", true, false, live.error()));
  TRY(EnsureOfficeBridgeRegistered(call));
  const std::uint64_t regs = regs_.load();
  return officecli::ManagedRegistration{.Generation = candidate.GenerationID,
                                        .ConfigGeneration = regs,
                                        .AppliedGeneration = regs,
                                        .LiveCheckedAt = *live};
}

}  // namespace zolt::sessionmcp::officebridge
