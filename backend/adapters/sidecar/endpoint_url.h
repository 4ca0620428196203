#pragma once
// Where an engine gateway listens: the default base URL, and the host and
// port read once from a base URL. Any thread.

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

// The default engine endpoint.
inline constexpr std::string_view kDefaultEndpointURL = "http://127.0.0.1:9700";

// The URL adoption probes and spawning target by default:
// kDefaultEndpointURL, or that host with the port of the test-only variable
// ZOLT_TEST_DEFAULT_GATEWAY_PORT when it holds one, so that tests can run
// side by side.
std::string AdoptProbeURL();

struct GatewayEndpoint {
  std::string scheme;       // Lower case.
  std::string host;         // Without the brackets of an IPv6 literal.
  std::string host_header;  // Host and port as written: the HTTP Host header.
  int port = 0;             // As written, else 443 for https and 80 for any other scheme.
};

// Parses an absolute URL such as "http://127.0.0.1:9700/". Errors: the URL
// parser's ("parse \"<url>\": ..."), or "gateway endpoint \"<url>\": <what>"
// (not an absolute URL, no host, port out of range).
[[nodiscard]] Result<GatewayEndpoint> ParseGatewayEndpoint(std::string_view url);

}  // namespace zolt::sidecar
