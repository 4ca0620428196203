#include "backend/adapters/loopbackhttp/loopbackhttp.h"

#include "backend/primitives/ascii/ascii.h"

namespace zolt::loopbackhttp {
namespace {

using ascii::TrimSpace;

Refusal Refuse(int status, std::string_view message) { return Refusal{status, std::string(message) + "\n"}; }

bool IsJSONContentType(std::string_view value) {
  return ascii::Lower(TrimSpace(value.substr(0, value.find(';')))) == "application/json";
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool IsLoopbackURL(std::string_view url) {
  url = TrimSpace(url);
  if (url == "null") return false;
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (url.starts_with("https://")) url.remove_prefix(8);
  return IsLoopbackHost(url.substr(0, url.find('/')));
}

std::optional<Refusal> JSONRPCBoundaryRefusal(const BoundaryRequest& request, bool require_json) {
  if (!IsLoopbackHost(request.host)) return Refuse(403, "loopback only");
  if (request.origin && !IsLoopbackURL(*request.origin)) return Refuse(403, "cross-origin blocked");
  if (ascii::Lower(TrimSpace(request.sec_fetch_site)) == "cross-site") return Refuse(403, "cross-site fetch blocked");
  if (request.method == "OPTIONS") {
    if (ascii::Lower(TrimSpace(request.access_control_request_private_network)) == "true") {
      return Refuse(403, "private-network preflight blocked");
    }
    return Refuse(403, "cors preflight not supported");
  }
  if (require_json && request.method == "POST" && !IsJSONContentType(request.content_type)) {
    return Refuse(415, "content-type must be application/json");
  }
  return std::nullopt;
}

}  // namespace zolt::loopbackhttp
