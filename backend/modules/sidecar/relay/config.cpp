#include "backend/modules/sidecar/relay/config.h"

namespace zolt::sidecar::relay {
namespace {

using namespace std::chrono_literals;

template <typename T>
T Bound(T value, T fallback, T cap) {
  if (value <= T{}) return fallback;
  return value > cap ? cap : value;
}

}  // namespace

GatewayHTTPRelayConfig NormalizeGatewayHTTPRelayConfig(GatewayHTTPRelayConfig config) {
  config.max_request_bytes = Bound<std::int64_t>(config.max_request_bytes, 4 << 20, 16 << 20);
  config.max_response_bytes = Bound<std::int64_t>(config.max_response_bytes, 16 << 20, 64 << 20);
  config.max_header_count = Bound(config.max_header_count, 64, 128);
  config.max_header_bytes = Bound(config.max_header_bytes, 32 << 10, 64 << 10);
  config.request_timeout = Bound<std::chrono::nanoseconds>(config.request_timeout, 120s, 300s);
  config.endpoint_ttl = Bound<std::chrono::nanoseconds>(config.endpoint_ttl, 250ms, 5s);
  if (config.ready_timeout <= 0s || config.ready_timeout > 8s) config.ready_timeout = 8s;
  if (config.clock == nullptr) config.clock = &clock::System();
  return config;
}

}  // namespace zolt::sidecar::relay
