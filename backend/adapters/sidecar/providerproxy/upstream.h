#pragma once
// Reaching a target through an upstream proxy given as URL text ("" = direct):
// a TCP connection, a CONNECT tunnel through an HTTP proxy, or a SOCKS5
// connection (our own client: host names go to the proxy unresolved, user
// name and password per RFC 1929). Plain HTTP requests use transports built
// per upstream.
//
// Thread-safety: any thread; nothing here keeps shared state except the
// handshake limit seam.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/dial.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar::providerproxy {

// A connection to a target. `pending` holds bytes the upstream sent right after
// its handshake answer; they belong to the target's stream and come first.
struct UpstreamConn {
  sys::UniqueFd fd{};
  std::string pending{};
};

// The failure to open a TCP connection (to the upstream, or to the target when
// going direct). Its text is the cause's; it marks a dead upstream as opposed
// to one that refused or broke off after connecting.
struct DialOpError final : ErrorNode {
  explicit DialOpError(Error cause) : cause(std::move(cause)) {}
  Error cause;
  std::string Text() const override { return cause.Text(); }
  std::span<const Error> Unwrap() const override { return {&cause, 1}; }
};

// A connection to `target` ("host:port") through `upstream`. Errors: the parse
// error of the upstream URL, the connection error (a DialOpError inside),
// "upstream proxy CONNECT failed", a SOCKS failure, "i/o timeout" when the
// handshake outlives its limit, or the context's error. Blocks.
[[nodiscard]] Result<UpstreamConn> dialThroughProxy(const ctx::Context& context, std::string_view upstream,
                                                    std::string_view target);
// A CONNECT tunnel to `target` through an http proxy.
[[nodiscard]] Result<UpstreamConn> dialHTTPProxyConnect(const ctx::Context& context, const netproxy::URL& proxy,
                                                        std::string_view target);

// "host:port" of a proxy; without a port 80 for http, 443 for https, 1080 for
// socks5 and socks5h.
std::string canonicalProxyAddress(const netproxy::URL& proxy);
// Padded standard base64 of "user:password" (empty password when none).
std::string basicProxyAuth(const netproxy::URL& proxy);
// The earlier of now plus the handshake limit and the context's deadline.
std::chrono::steady_clock::time_point connectHandshakeDeadline(const ctx::Context& context);

// How long an upstream may take over its CONNECT handshake: 30 s.
inline constexpr std::chrono::seconds kConnectHandshakeLimit{30};
// Replaces the limit; zero restores it.
void SetConnectHandshakeLimitForTest(std::chrono::nanoseconds limit);

// A transport whose requests all go through `upstream` ("" = direct).
[[nodiscard]] Result<std::shared_ptr<netproxy::Transport>> buildProviderProxyTransport(std::string_view upstream);

}  // namespace zolt::sidecar::providerproxy
