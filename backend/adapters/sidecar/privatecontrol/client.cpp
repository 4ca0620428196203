#include "backend/adapters/sidecar/privatecontrol/client.h"

#include <array>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/netproxy/transport.h"

namespace zolt::sidecar::privatecontrol {

const Error ErrReplyUnread("private control reply unread");

namespace {

Result<void> NeverFollow(netproxy::Request& /*next*/, std::span<const netproxy::Request> /*via*/) {
  return Fail(netproxy::ErrUseLastResponse);
}

// The limit plus one byte at most, so an oversized reply is told apart from
// one of exactly the limit without reading it to its end.
Result<std::string> ReadBounded(netproxy::Body& body, std::size_t limit) {
  std::string out;
  std::array<char, 16 * 1024> buffer{};
  while (out.size() <= limit) {
    const std::size_t want = std::min(buffer.size(), limit + 1 - out.size());
    auto n = body.Read(std::span<char>(buffer.data(), want));
    if (!n) return Fail(errors::WrapText(n.error().Text(), ErrReplyUnread));
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
  return Fail(errors::WrapText(fmt::format("reply exceeds {} bytes", limit), ErrReplyUnread));
}

}  // namespace

Result<PrivateReply> SendPrivate(const ctx::Context& context, const PrivateRequest& request) {
  netproxy::TransportOptions options = netproxy::DefaultTransportOptions();
  options.proxy = {};
  options.max_idle_conns = 0;  // No connection outlives this exchange.
  const netproxy::Client client(std::make_shared<netproxy::Transport>(std::move(options)), {}, NeverFollow);

  const ctx::Cancelable bounded = ctx::WithTimeout(context, request.budget);
  auto exchange = [&]() -> Result<PrivateReply> {
    netproxy::Request out = TRY(netproxy::NewRequest(bounded.context, request.method, request.url, request.body));
    out.header.Set("Content-Type", "application/json");
    for (const auto& [name, value] : request.headers) out.header.Set(name, value);
    netproxy::Response response = TRY(client.Do(std::move(out)));
    PrivateReply reply{.status = response.status};
    reply.body = TRY(ReadBounded(*response.body, request.reply_limit));
    return reply;
  };
  auto reply = exchange();
  bounded.cancel();
  return reply;
}

}  // namespace zolt::sidecar::privatecontrol
