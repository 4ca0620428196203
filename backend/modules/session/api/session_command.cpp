#include "backend/modules/session/api/session_command.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/contract/integration/bound_json.h"
#include "backend/contract/integration/integration_error.h"
#include "backend/modules/sidecar/sessionrelay/route.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/bindingsafe/boundary.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"
#include "shell/bindings/describe.h"

namespace zolt::session {

// The page's records are read and written by the record codec, found by
// argument-dependent lookup from this namespace.
using integration::from_json;
using integration::to_json;

namespace {

using integration::Json;

constexpr std::string_view kGatewayNotLive = "session command gateway is not one of this desktop's live endpoints";

std::string_view Trim(std::string_view text) { return ascii::TrimSpace(text); }

Error Refusal(std::string_view code, std::string message, std::string_view request_id, Json details = Json()) {
  integration::IntegrationError out;
  out.code = std::string(code);
  out.message = std::move(message);
  out.request_id = std::string(Trim(request_id));
  if (details.is_object()) out.details = integration::JsonObject(std::move(details));
  return integration::MakeIntegrationError(std::move(out));
}

Error Invalid(std::string message, std::string_view request_id) {
  return Refusal(integration::kInvalidArgument, std::move(message), request_id);
}

bool HoldsAny(std::string_view text, std::string_view bytes) {
  return std::any_of(text.begin(), text.end(), [&](char c) { return bytes.find(c) != std::string_view::npos; });
}

constexpr std::string_view kNulCrLf{"\0\r\n", 3};
constexpr std::string_view kPathBytes{"/\\?#\0\r\n", 7};

// Not empty, at most `limit` bytes, valid UTF-8, no NUL, CR or LF.
bool IdentityValid(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && utf8::ValidUTF8(text) && !HoldsAny(text, kNulCrLf);
}

// Only a loopback host may receive the remote gateway's token.
bool LoopbackBase(std::string_view base_url) {
  auto url = netproxy::ParseURL(base_url);
  if (!url) return false;
  const std::string host = url->Hostname();
  if (ascii::EqualFold(host, "localhost")) return true;
  auto ip = netproxy::ParseIP(host);
  return ip && ip->IsLoopback();
}

std::string CommandsPath(std::string_view session_id) {
  return "/api/agent/sessions/" + sidecar::sessionrelay::PathSegment(session_id) + "/commands";
}

std::string RouteKey(std::string_view session_id, std::string_view command_id) {
  std::string key(session_id);
  key.push_back('\0');
  key.append(command_id);
  return key;
}

using bindingsafe::Guarded;

Result<SessionCommandReceiptDto> FromAnswer(ReceiptAnswer answer) {
  if (answer.error) return Fail(std::move(*answer.error));
  return std::move(answer.receipt);
}

}  // namespace

SessionCommandAPI::SessionCommandAPI(Options options)
    : options_(std::move(options)),
      remote_client_(gatewayauth::LoopbackOnlyClient(kCommandExchangeLimit)) {}

RemoteGateway SessionCommandAPI::Remote() const {
  if (!options_.ports.remote) return {};
  return options_.ports.remote();
}

Result<void> SessionCommandAPI::Admit(std::string_view session_id, std::string_view request_id) const {
  if (!options_.enabled || !options_.enabled()) {
    return Fail(Refusal("feature_disabled", "session command plane is disabled", request_id));
  }
  const auto id = Trim(session_id);
  if (id.empty() || id.size() > 128 || HoldsAny(id, kPathBytes)) {
    return Fail(Invalid("invalid session id for the command plane", request_id));
  }
  return Ok();
}

Result<SessionCommandAPI::Target> SessionCommandAPI::ResolveGateway(std::string_view gateway_id,
                                                                   std::string_view request_id) const {
  const std::string id(Trim(gateway_id));
  if (id.empty()) return Target{};
  if (options_.ports.local_id) {
    const std::string local = options_.ports.local_id();
    if (!Trim(local).empty() && local == id) return Target{.gateway_id = id, .remote = false};
  }
  const RemoteGateway remote = Remote();
  if (remote.live && gatewayauth::EndpointID(remote.base_url) == id) return Target{.gateway_id = id, .remote = true};
  return Fail(Refusal("gateway_unavailable", std::string(kGatewayNotLive), request_id, Json{{"gateway_id", id}}));
}

Result<SessionCommandAPI::Target> SessionCommandAPI::ResolveCommandRoute(std::string_view session_id,
                                                                        std::string_view command_id) const {
  std::optional<std::string> gateway;
  {
    const std::lock_guard lock(mu_);
    const auto now = options_.clock->Now();
    if (auto it = routes_.find(RouteKey(session_id, command_id));
        it != routes_.end() && now - it->second.at <= kRouteMemoryAge) {
      gateway = it->second.gateway_id;
    } else if (auto origin = origins_.find(session_id); origin != origins_.end()) {
      gateway = origin->second.gateway_id;
    }
  }
  if (gateway) return ResolveGateway(*gateway, "");
  if (!Remote().live) return Target{};
  return Fail(Refusal("gateway_unavailable", "session command route is no longer known; refusing the legacy local gateway",
                      "", Json{{"session_id", session_id}, {"command_id", command_id}}));
}

void SessionCommandAPI::RememberRoute(std::string_view session_id, std::string_view command_id,
                                      const std::string& gateway_id) {
  const std::lock_guard lock(mu_);
  const auto now = options_.clock->Now();
  const auto evict_oldest = [](auto& map) {
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    if (oldest != map.end()) map.erase(oldest);
  };
  if (routes_.size() >= kRouteMemoryEntries) {
    std::erase_if(routes_, [&](const auto& entry) { return now - entry.second.at > kRouteMemoryAge; });
    if (routes_.size() >= kRouteMemoryEntries) evict_oldest(routes_);
  }
  routes_[RouteKey(session_id, command_id)] = {gateway_id, now};
  if (origins_.size() >= kRouteMemoryEntries) evict_oldest(origins_);
  origins_[std::string(session_id)] = {gateway_id, now};
}

std::size_t SessionCommandAPI::RememberedRoutes() const {
  const std::lock_guard lock(mu_);
  return routes_.size();
}

SessionCommandAPI::Exchange SessionCommandAPI::Call(std::string_view request_id, const Target& target,
                                                    std::string_view method, const std::string& path,
                                                    std::optional<std::string> body) {
  sidecar::kit::PendingRequest pending = requests_.Begin(request_id, kCommandExchangeLimit);
  if (!target.remote) {
    auto answer = sidecar::kit::RelayRequest(pending.context(), options_.relay, method, path, {}, std::move(body));
    if (!answer) return {.transport = answer.error()};
    return {.status = answer->status, .body = std::move(answer->body)};
  }
  // The tunnel may have gone since the gateway was chosen.
  const RemoteGateway remote = Remote();
  if (!remote.live || gatewayauth::EndpointID(remote.base_url) != target.gateway_id) {
    return {.refused = Refusal("gateway_unavailable", std::string(kGatewayNotLive), "",
                                 Json{{"gateway_id", target.gateway_id}})};
  }
  // The token never leaves the machine: only a loopback forward may get it.
  if (!LoopbackBase(remote.base_url)) {
    return {.refused = Refusal("gateway_unavailable", std::string(kGatewayNotLive), "",
                                 Json{{"gateway_id", target.gateway_id}})};
  }
  auto request = gatewayauth::NewRequest(pending.context(), remote.base_url, remote.token, method, path,
                                         std::move(body));
  if (!request) return {.transport = request.error()};
  auto response = gatewayauth::Send(remote_client_, std::move(*request), kCommandFrameLimit);
  if (!response) return {.transport = response.error()};
  return {.status = response->status_code, .body = std::move(response->body)};
}

Result<SessionCommandReceiptDto> SessionCommandAPI::Submit(const SessionCommandRequestDto& request) {
  return Guarded<SessionCommandReceiptDto>("SessionCommandAPI.Submit", [&]() -> Result<SessionCommandReceiptDto> {
    const auto request_id = Trim(request.request_id);
    TRY(Admit(request.session_id, request_id));
    if (request.schema_version != 0 && request.schema_version != 1) {
      return Fail(Invalid("unsupported session command schema_version", request_id));
    }
    const auto command_id = Trim(request.command_id);
    if (!IdentityValid(command_id, 128)) return Fail(Invalid("invalid session command_id", request_id));
    const auto frame = Trim(request.frame_json);
    if (frame.empty()) return Fail(Invalid("session command frame is empty", request_id));
    if (frame.size() > kCommandFrameLimit) {
      return Fail(Invalid("session command frame exceeds the 4 MiB bound", request_id));
    }
    auto parsed = integration::ParseJson(frame);
    const bool typed = parsed && parsed->is_object() && parsed->contains("type") &&
                       (*parsed)["type"].is_string() &&
                       !Trim((*parsed)["type"].get_ref<const std::string&>()).empty();
    if (!typed) return Fail(Invalid("session command frame is not a JSON object with a type", request_id));
    const Target target = TRY(ResolveGateway(request.gateway_id.value_or(""), request_id));
    const auto session_id = Trim(request.session_id);
    RememberRoute(session_id, command_id, target.gateway_id);
    Exchange answer = Call(request_id, target, "POST", CommandsPath(session_id), CommandBody(request));
    if (answer.refused) return Fail(std::move(*answer.refused));
    return FromAnswer(ReceiptFrom(answer.status, answer.body, answer.transport, command_id, request_id));
  });
}

Result<SessionCommandReceiptDto> SessionCommandAPI::Follow(std::string_view session_id, std::string_view command_id,
                                                           bool cancel) {
  TRY(Admit(session_id, ""));
  const auto command = Trim(command_id);
  if (!IdentityValid(command, 128)) return Fail(Invalid("invalid session command_id", ""));
  const auto session = Trim(session_id);
  const Target target = TRY(ResolveCommandRoute(session, command));
  std::string path = CommandsPath(session) + "/" + sidecar::sessionrelay::PathSegment(command);
  Exchange answer = cancel ? Call("", target, "POST", path + "/cancel", std::string("{}"))
                           : Call("", target, "GET", path, std::nullopt);
  if (answer.refused) return Fail(std::move(*answer.refused));
  return FromAnswer(ReceiptFrom(answer.status, answer.body, answer.transport, command, ""));
}

Result<SessionCommandReceiptDto> SessionCommandAPI::Status(const std::string& session_id,
                                                           const std::string& command_id) {
  return Guarded<SessionCommandReceiptDto>("SessionCommandAPI.Status",
                                           [&] { return Follow(session_id, command_id, false); });
}

Result<SessionCommandReceiptDto> SessionCommandAPI::Cancel(const std::string& session_id,
                                                           const std::string& command_id) {
  return Guarded<SessionCommandReceiptDto>("SessionCommandAPI.Cancel",
                                           [&] { return Follow(session_id, command_id, true); });
}

Result<SessionCreateResultDto> SessionCommandAPI::CreateSession(const SessionCreateRequestDto& request) {
  return Guarded<SessionCreateResultDto>("SessionCommandAPI.CreateSession", [&]() -> Result<SessionCreateResultDto> {
    const auto request_id = Trim(request.request_id);
    if (!options_.enabled || !options_.enabled()) {
      return Fail(Refusal("feature_disabled", "session command plane is disabled", request_id));
    }
    const auto creation_id = Trim(request.creation_request_id);
    if (!IdentityValid(creation_id, 128) || HoldsAny(creation_id, "/\\?#")) {
      return Fail(Invalid("invalid session creation_request_id", request_id));
    }
    if (request.schema_version != 0 && request.schema_version != 1) {
      return Fail(Invalid("unsupported session create schema_version", request_id));
    }
    if (!IdentityValid(request_id, 256)) return Fail(Invalid("invalid session create request_id", request_id));
    const auto surface = Trim(request.surface);
    if (surface.empty() || surface.size() > 64) return Fail(Invalid("session create needs a surface", request_id));
    const Target target = TRY(ResolveGateway(request.gateway_id.value_or(""), request_id));
    Exchange answer = Call(request_id, target, "POST", "/api/agent/sessions", CreateBody(request));
    if (answer.refused) return Fail(std::move(*answer.refused));
    return CreateResultFrom(answer.status, answer.body, answer.transport, request_id, creation_id);
  });
}

shell::bindings::TypeDescription<SessionCommandAPI> SessionCommandAPI::Describe() {
  using shell::bindings::Method;
  return {"SessionCommandAPI",
          {Method<&SessionCommandAPI::Submit>("Submit"), Method<&SessionCommandAPI::Status>("Status"),
           Method<&SessionCommandAPI::Cancel>("Cancel"),
           Method<&SessionCommandAPI::CreateSession>("CreateSession")}};
}

}  // namespace zolt::session
