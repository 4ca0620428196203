#pragma once
// The limits of a gateway HTTP relay as its owner gives them, and their
// normalized form: a value that is not positive takes the default, one above
// the cap takes the cap.

#include <chrono>
#include <cstdint>

#include "backend/contract/clock/clock.h"

namespace zolt::sidecar::relay {

struct GatewayHTTPRelayConfig {
  std::int64_t max_request_bytes = 0;   // Default 4 MiB, cap 16 MiB.
  std::int64_t max_response_bytes = 0;  // Default 16 MiB, cap 64 MiB.
  int max_header_count = 0;             // Default 64, cap 128.
  int max_header_bytes = 0;             // Default 32 KiB, cap 64 KiB.
  std::chrono::nanoseconds request_timeout{};  // Default 120 s, cap 300 s.
  std::chrono::nanoseconds endpoint_ttl{};     // Default 250 ms, cap 5 s.
  // How long the supervisor's relay waits for a running engine: kept when
  // above zero and at most 8 s, else 8 s.
  std::chrono::nanoseconds ready_timeout{};
  // The time source of the endpoint cache; null: the system clock. Must
  // outlive the relay.
  const clock::Clock* clock = nullptr;
};

GatewayHTTPRelayConfig NormalizeGatewayHTTPRelayConfig(GatewayHTTPRelayConfig config);

}  // namespace zolt::sidecar::relay
