#include "backend/modules/sessionmcp/engineapi/engineapi.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::sessionmcp::engineapi {
namespace {

// Loopback calls answer quickly; a stalled engine must not hold a tool call forever.
constexpr std::chrono::seconds kRequestTimeout{30};

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view text, bool space_as_plus) {
  std::string out;
  for (const char c : text) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::string PathSegment(std::string_view text) { return Escape(text, false); }
std::string QueryComponent(std::string_view text) { return Escape(text, true); }

Result<Target> Engine::Base() const {
  std::optional<Target> target = source_ ? source_() : std::nullopt;
  if (!target || ascii::TrimSpace(target->base_url).empty()) return Fail("gateway endpoint is not configured");
  while (!target->base_url.empty() && target->base_url.back() == '/') target->base_url.pop_back();
  target->token = std::string(ascii::TrimSpace(target->token));
  return *target;
}

Result<gatewayauth::Response> Engine::Send(const ctx::Context& call, std::string_view method, std::string_view path,
                                           const nlohmann::json* body, std::int64_t limit) const {
  const Target target = TRY(Base());
  netproxy::Request request =
      body != nullptr ? TRY(gatewayauth::NewJSONRequest(call, target.base_url, target.token, method, path, *body))
                      : TRY(gatewayauth::NewRequest(call, target.base_url, target.token, method, path, std::nullopt));
  return gatewayauth::Send(gatewayauth::NoProxyClient(kRequestTimeout), std::move(request), limit);
}

Result<std::string> Engine::AuthGet(const ctx::Context& call, std::string_view path, std::int64_t limit) const {
  const gatewayauth::Response response = TRY(Send(call, "GET", path, nullptr, limit));
  if (response.status_code < 200 || response.status_code > 299) {
    return std::unexpected(response.Fail("gateway request failed: HTTP {}", response.status_code));
  }
  return std::string(TRY(response.UsableBody("gateway response")));
}

}  // namespace zolt::sessionmcp::engineapi
