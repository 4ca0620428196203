#include "backend/adapters/sidecar/endpoint_url.h"

#include <charconv>

#include <fmt/format.h>

#include "backend/primitives/netproxy/url.h"

namespace zolt::sidecar {

Result<GatewayEndpoint> ParseGatewayEndpoint(std::string_view url) {
  const netproxy::URL parsed = TRY(netproxy::ParseURL(url));
  const auto fail = [&](std::string_view what) { return Fail(fmt::format("gateway endpoint {:?}: {}", url, what)); };
  if (parsed.scheme.empty() || !parsed.opaque.empty()) return fail("not an absolute URL");
  GatewayEndpoint out{.scheme = parsed.scheme, .host = parsed.Hostname(), .host_header = parsed.host, .port = 0};
  if (out.host.empty()) return fail("no host");
  const std::string port_text = parsed.Port();
  if (port_text.empty()) {
    out.port = parsed.scheme == "https" ? 443 : 80;
    return out;
  }
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || out.port <= 0 || out.port > 65535) {
    return fail(fmt::format("port {} out of range", port_text));
  }
  return out;
}

}  // namespace zolt::sidecar
