// The engine's "zolt-officecli" entry: registering a generation (write, read
// back, apply, live test), quiescing it while a generation is placed, and
// resuming it.

#include <fmt/format.h>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/mcpregistry/client/errors.h"
#include "backend/adapters/mcpregistry/client/registrar.h"
#include "backend/adapters/mcpregistry/client/stance.h"
#include "backend/adapters/mcpregistry/sweep/sweep.h"
#include "backend/adapters/officecli/probe.h"
#include "backend/modules/sessionmcp/officebridge/officebridge.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sessionmcp::officebridge {
namespace {

using nlohmann::json;
using officecli::ManagedRegistrationError;
using Clock = std::chrono::system_clock;

Error Staged(std::string_view stage, const Error& cause) {
  return errors::Make<ManagedRegistrationError>(std::string(stage), true, false, cause);
}

bool Incomplete(const officecli::ManagedCandidate& candidate) {
  return ascii::TrimSpace(candidate.GenerationID).empty() || ascii::TrimSpace(candidate.Command).empty() ||
         candidate.SmokeCheckedAt == Clock::time_point{};
}

// A context bounded by `timeout` whose timer goes with it.
struct Bounded {
  Bounded(const ctx::Context& parent, std::chrono::nanoseconds timeout) : c(ctx::WithTimeout(parent, timeout)) {}
  ~Bounded() { c.cancel(); }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  ctx::Cancelable c;
};

// A running step that writes nothing: the registrar then only retries the reload.
Result<void> Nothing() { return Ok(); }

}  // namespace

Result<void> OfficeBridge::ApplyWithinBudget(const ctx::Context& call, std::string_view label) {
  const server::OfficeApplyPolicy policy = server_.OfficeApply();
  const mcpregistry::GatewayBootRegistrar registrar{.deadline = Clock::now() + policy.budget,
                                                    .interval = policy.interval,
                                                    .hard_fail_attempts = policy.hard_fail_attempts};
  return registrar.Run(call, [&] { return deps_.registry->EnsureApplied(call, label, Nothing); });
}

Result<officecli::ManagedRegistration> OfficeBridge::RegisterManagedOffice(
    const ctx::Context& context, const officecli::ManagedCandidate& candidate) {
  mcpregistry::Registry& registry = *deps_.registry;
  if (deps_.enterprise_scope_active && deps_.enterprise_scope_active()) {
    const bool from_user = deps_.enterprise_scope_from_user_connection && deps_.enterprise_scope_from_user_connection();
    Result<void> held = Ok();
    if (from_user) {
      if (deps_.sweep != nullptr) held = deps_.sweep->HoldUserConnectionStdioEntry(context, kName);
    } else {
      held = registry.EnsureSeedUnregistered(context, kName, kName, [](const mcpregistry::ListEntry&) { return true; });
    }
    TRY(held);
    return RegisterManagedOfficeBuiltin(context, candidate);
  }

  if (Incomplete(candidate)) return Fail("managed Office candidate is incomplete");
  const mcpregistry::Target target = TRY(registry.HttpBase());
  // The engine entry and the bridge's child get the same environment.
  std::map<std::string, std::string> env = TRY(ManagedOfficeChildEnv(candidate));
  const json entry = {{"command", candidate.Command},
                      {"args", json::array({"mcp"})},
                      {"env", env},
                      {"connectionTimeoutMs", 120000},
                      {"autoApprove", json::array({"officecli"})}};
  TRY(registry.UpsertMcpServerWrite(context, target, kName, entry, kName, false));
  const std::string generation = TRY(ReadManagedOfficeGeneration(context, target, candidate));
  ArmOfficeBridge(std::move(env), candidate);

  // The values a failure below would report travel only with success: the
  // port's result carries either the registration or the error.
  const std::uint64_t config_generation = registry.BumpConfigGeneration();
  TRY(ApplyWithinBudget(context, kName));
  const std::uint64_t applied_generation = registry.AppliedGeneration();
  if (applied_generation < config_generation) return Fail("managed Office config not applied");
  const Clock::time_point live = TRY(VerifyManagedOfficeLive(context, target));
  return officecli::ManagedRegistration{.Generation = generation,
                                        .ConfigGeneration = config_generation,
                                        .AppliedGeneration = applied_generation,
                                        .LiveCheckedAt = live};
}

Result<std::string> OfficeBridge::ReadManagedOfficeGeneration(const ctx::Context& call,
                                                              const mcpregistry::Target& target,
                                                              const officecli::ManagedCandidate& candidate) {
  auto raw = deps_.registry->RegisteredServerRawConfig(call, target, kName);
  if (!raw) {
    return Fail(errors::WrapText("managed Office config readback: " + raw.error().Text(), raw.error()));
  }
  const json& config = *raw;
  if (!config.contains("command") || !config["command"].is_string() ||
      config["command"].get<std::string>() != candidate.Command) {
    return Fail("managed Office config command mismatch");
  }
  if (!config.contains("env") || !config["env"].is_object()) return Fail("managed Office config metadata missing");
  const json& env = config["env"];
  const std::string generation = mcpregistry::TextOf(env, "ZOLT_MANAGED_GENERATION_ID");
  const bool contract = env.contains("ZOLT_MANAGED_CONTRACT") && env["ZOLT_MANAGED_CONTRACT"] == "office-cli/v2";
  const bool generation_text = env.contains("ZOLT_MANAGED_GENERATION_ID") && env["ZOLT_MANAGED_GENERATION_ID"].is_string();
  if (!contract || !generation_text || generation.empty() || generation != candidate.GenerationID) {
    return Fail("managed Office config generation mismatch");
  }
  return generation;
}

Result<Clock::time_point> OfficeBridge::VerifyManagedOfficeLive(const ctx::Context& call,
                                                                const mcpregistry::Target& target) {
  const std::lock_guard serial(live_mu_);
  const Bounded bounded(call, deps_.live_timeout);
  const ctx::Context& live = bounded.c.context;
  const auto attempt = [&]() -> Result<Clock::time_point> {
    netproxy::Request request = TRY(gatewayauth::NewRequest(live, target.base_url, target.token, "POST",
                                                            "/api/mcp/servers/zolt-officecli/test", std::nullopt));
    auto sent = gatewayauth::Send(gatewayauth::NoProxyClient(deps_.gateway_timeout), std::move(request),
                                  mcpregistry::kResponseCap);
    if (!sent) return Fail(live.Done() ? sent.error() : errors::Make<mcpregistry::NetworkError>(sent.error()));
    const gatewayauth::Response& response = *sent;
    const std::string_view body = TRY(response.UsableBody("managed Office live response"));
    const json parsed = json::parse(body, nullptr, false);
    const bool shaped = parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean() &&
                        parsed.contains("tools_count") && parsed["tools_count"].is_number_integer() &&
                        (!parsed.contains("error") || parsed["error"].is_string() || parsed["error"].is_null());
    if (!shaped) return Fail("managed Office live response: unexpected answer");
    const bool ok = parsed["ok"].get<bool>();
    const std::int64_t tools = parsed["tools_count"].get<std::int64_t>();
    const int status = response.status_code;
    const bool success_status = status >= 200 && status <= 299;
    if (success_status && ok && tools > 0) return Clock::now();
    return Fail(errors::Make<ManagedRegistrationError>(
        "live", false, success_status && !ok,
        response.Fail("managed Office live test failed: HTTP {} ok={} tools={}", status, ok, tools)));
  };
  Result<Clock::time_point> outcome = attempt();
  if (!outcome) {
    if (live.WaitFor(deps_.live_retry_pause)) return Fail(*live.Err());
    outcome = attempt();
  }
  if (outcome) return outcome;
  if (errors::As<ManagedRegistrationError>(outcome.error()) != nullptr) return outcome;
  return Fail(errors::Make<ManagedRegistrationError>("live", true, false, outcome.error()));
}

Result<std::string> OfficeBridge::ManagedOfficeConnectionState(const ctx::Context& call,
                                                               const mcpregistry::Target& target) {
  const std::string body =
      TRY(deps_.registry->AuthGet(call, target, "/api/mcp/servers", mcpregistry::kResponseCap, "gateway response"));
  const json parsed = json::parse(body, nullptr, false);
  const json* list = nullptr;
  if (parsed.is_object() && parsed.contains("servers") && parsed["servers"].is_array()) {
    list = &parsed["servers"];
  } else if (parsed.is_array()) {
    list = &parsed;
  } else {
    return Fail("decode server list: not a list");
  }
  for (const json& entry : *list) {
    if (!entry.is_object() || mcpregistry::TextOf(entry, "name") != kName) continue;
    std::string state = ascii::Lower(mcpregistry::TextOf(entry, "status"));
    std::erase_if(state, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    return state;
  }
  return std::string();
}

Result<void> OfficeBridge::AwaitManagedOfficeDisconnected(const ctx::Context& call,
                                                          const mcpregistry::Target& target) {
  std::optional<Error> last;
  for (;;) {
    Result<std::string> state = ManagedOfficeConnectionState(call, target);
    if (!state) {
      last = state.error();
    } else if (*state != "connected") {
      return Ok();
    } else {
      last = Error("managed Office still connected after disable");
    }
    if (call.WaitFor(deps_.disconnect_poll)) {
      std::vector<Error> joined{*call.Err()};
      if (last) joined.push_back(*last);
      return Fail(Staged("quiesce", errors::Join(std::move(joined))));
    }
  }
}

Result<void> OfficeBridge::QuiesceManagedOffice(const ctx::Context& context) {
  const Bounded bounded(context, deps_.quiesce_timeout);
  const ctx::Context& call = bounded.c.context;
  // The child lets go of the generation whatever the engine answers below.
  Bridge().Quiesce();
  mcpregistry::Registry& registry = *deps_.registry;
  const mcpregistry::Target target = TRY(registry.HttpBase());
  auto raw = registry.RegisteredServerRawConfig(call, target, kName);
  if (!raw) return Fail(Staged("quiesce", raw.error()));
  if (raw->empty()) return Ok();
  json config = std::move(*raw);
  config["disabled"] = true;
  config["disabledSource"] = "repair";
  constexpr std::string_view kLabel = "zolt-officecli quiesce";
  if (auto written = registry.UpsertMcpServerWrite(call, target, kName, std::move(config), kLabel, true); !written) {
    return Fail(Staged("quiesce", written.error()));
  }
  if (auto applied = ApplyWithinBudget(call, kLabel); !applied) return Fail(Staged("quiesce", applied.error()));
  return AwaitManagedOfficeDisconnected(call, target);
}

Result<void> OfficeBridge::ResumeManagedOffice(const ctx::Context& context) {
  const Bounded bounded(context, deps_.quiesce_timeout);
  const ctx::Context& call = bounded.c.context;
  Bridge().Resume();
  mcpregistry::Registry& registry = *deps_.registry;
  const mcpregistry::Target target = TRY(registry.HttpBase());
  auto raw = registry.RegisteredServerRawConfig(call, target, kName);
  if (!raw) return Fail(Staged("resume", raw.error()));
  const mcpregistry::DisabledStance stance = mcpregistry::DisabledStanceOf(*raw);
  if (raw->empty() || !stance.disabled || stance.source != "repair") return Ok();
  json config = std::move(*raw);
  mcpregistry::ClearDisabled(config);
  constexpr std::string_view kLabel = "zolt-officecli resume";
  if (auto written = registry.UpsertMcpServerWrite(call, target, kName, std::move(config), kLabel, true); !written) {
    return Fail(Staged("resume", written.error()));
  }
  if (auto applied = registry.EnsureApplied(call, kLabel, Nothing); !applied) {
    return Fail(Staged("resume", applied.error()));
  }
  return Ok();
}

}  // namespace zolt::sessionmcp::officebridge
