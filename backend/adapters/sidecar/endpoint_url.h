#pragma once
// Where an engine gateway listens, read once from its base URL. A plain
// value; any thread.

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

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
