#include "backend/adapters/sidecar/privatecontrol/client.h"

#include <array>
#include <functional>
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
// What was read lands in `out` even when the read fails.
Result<void> ReadBounded(netproxy::Body& body, std::size_t limit, std::string& out) {
  std::array<char, 16 * 1024> buffer{};
  while (out.size() <= limit) {
    const std::size_t want = std::min(buffer.size(), limit + 1 - out.size());
    auto n = body.Read(std::span<char>(buffer.data(), want));
    if (!n) return Fail(errors::WrapText(n.error().Text(), ErrReplyUnread));
    if (*n == 0) return Ok();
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
  // Ended early only by the refusal read's timer.
  const ctx::Cancelable reading = ctx::WithCancel(bounded.context);
  auto exchange = [&]() -> Result<PrivateReply> {
    netproxy::Request out = TRY(netproxy::NewRequest(reading.context, request.method, request.url, request.body));
    out.header.Set("Content-Type", "application/json");
    for (const auto& [name, value] : request.headers) out.header.Set(name, value);
    netproxy::Response response = TRY(client.Do(std::move(out)));
    PrivateReply reply{.status = response.status};
    std::function<void()> stop_timer;
    if (request.refusal_read.count() > 0 && response.status != 200 && response.status < 500) {
      stop_timer = ctx::AfterDelay(request.refusal_read, [cancel = reading.cancel] { cancel(); });
    }
    auto read = ReadBounded(*response.body, request.reply_limit, reply.body);
    if (stop_timer) stop_timer();
    if (!read) {
      if (!request.keep_unread) return Fail(read.error());
      reply.unread = read.error();
    }
    return reply;
  };
  auto reply = exchange();
  reading.cancel();
  bounded.cancel();
  return reply;
}

}  // namespace zolt::sidecar::privatecontrol
