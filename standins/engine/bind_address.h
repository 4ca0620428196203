#pragma once
// Where the gateway listens. The engine serves loopback only: an unspecified
// host narrows to loopback and any other host is refused, so an operator's
// bind address can never expose the token-guarded API to the network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::standin::engine {

inline constexpr std::uint16_t kDefaultGatewayPort = 9700;

struct BindPlan {
  // IP literals to listen on, first one first ("127.0.0.1", "::1"); all share
  // the port, which the first listener picks when it is 0.
  std::vector<std::string> hosts{};
  std::uint16_t port = 0;
};

// Parses a bind address ("host:port", "[v6]:port"); blank text gives
// 127.0.0.1 on `default_port`. Fails for text that does not split into a host
// and a decimal port, and for hosts that are not loopback or unspecified.
Result<BindPlan> ResolveBind(std::string_view text, std::uint16_t default_port);

// A decimal port number, 0 to 65535, and nothing else.
Result<std::uint16_t> ParsePort(std::string_view text);

// The base URL of a listener: "http://127.0.0.1:9700", "http://[::1]:9700".
std::string HttpBase(std::string_view host, std::uint16_t port);

}  // namespace zolt::standin::engine
