#include "backend/adapters/sidecar/endpoint_url.h"

#include <charconv>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/sys/env.h"

namespace zolt::sidecar {

std::string AdoptProbeURL() {
  const std::string value = sys::EnvOr("ZOLT_TEST_DEFAULT_GATEWAY_PORT", "");
  const std::string_view port_text = ascii::TrimSpace(value);
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!port_text.empty() && ec == std::errc() && end == port_text.data() + port_text.size() && port > 0 &&
      port <= 65535) {
    return fmt::format("http://127.0.0.1:{}", port);
  }
  return std::string(kDefaultEndpointURL);
}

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
