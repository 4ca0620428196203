#include "backend/adapters/sidecar/egress/router/router.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/adapters/sidecar/egress/diag/diag.h"
#include "backend/adapters/sidecar/providerproxy/proxy_serve.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::egress {
namespace {

using providerproxy::PlainReply;
using providerproxy::StartTunnel;
using providerproxy::WriteAllFd;
using providerproxy::WriteForwardedResponse;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kHeaderReadLimit = std::chrono::seconds(10);

void SetReadTimeout(int fd, std::chrono::seconds limit) {
  const timeval tv{.tv_sec = limit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The refusal of a host: 403 with the reason ("policy_denied" when empty).
std::string DenyEgress(std::string_view reason) {
  if (reason.empty()) reason = "policy_denied";
  return PlainReply(403, "egress denied by policy", fmt::format("X-Zolt-Egress-Deny: {}\r\n", reason));
}

}  // namespace

struct egressPolicyRouter::Serving {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  std::function<void(std::uint64_t)> ended_hook;  // Captured at start.

  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;  // Guarded by mu.
  bool ended = false;    // Guarded by mu: the acceptor's loop has returned.
  int busy = 0;          // Guarded by mu: requests being answered.
  std::set<int> idle{};  // Guarded by mu: connections waiting for a request.
};

EgressRequester egressRequesterLookup::Get() {
  std::call_once(once_, [&] {
    value_ = EgressRequester{lane_, 0, ""};
    if (resolve_) value_ = resolve_(lane_, client_port_, server_port_);
  });
  return value_;
}

std::string egressHostOnly(std::string_view authority) {
  if (auto split = netproxy::SplitHostPort(authority)) return split->first;
  std::size_t start = 0;
  std::size_t end = authority.size();
  while (start < end && (authority[start] == '[' || authority[start] == ']')) ++start;
  while (end > start && (authority[end - 1] == '[' || authority[end - 1] == ']')) --end;
  return std::string(authority.substr(start, end - start));
}

egressPolicyRouter::egressPolicyRouter(std::shared_ptr<egressPolicy> policy, std::string lane,
                                       RequesterFunc requester_of, std::string upstream)
    : lane_(std::move(lane)),
      requester_of_(std::move(requester_of)),
      policy_(std::move(policy)),
      upstream_(std::move(upstream)),
      upstream_lease_(upstream_.empty() ? providerproxy::ProxyHopLease() : providerproxy::ProxyHopLease(upstream_)) {}

egressPolicyRouter::~egressPolicyRouter() = default;

std::shared_ptr<egressPolicyRouter> egressPolicyRouter::Create(std::shared_ptr<egressPolicy> policy,
                                                               std::string lane, RequesterFunc requester_of,
                                                               std::string_view upstream) {
  return std::shared_ptr<egressPolicyRouter>(new egressPolicyRouter(
      std::move(policy), std::move(lane), std::move(requester_of), std::string(utf8::TrimUnicodeSpace(upstream))));
}

void egressPolicyRouter::onGenerationEnded(std::function<void(std::uint64_t)> ended) {
  const std::lock_guard lock(mu_);
  generation_ended_ = std::move(ended);
}

void egressPolicyRouter::setPolicy(std::shared_ptr<egressPolicy> policy) {
  const std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

Result<std::string> egressPolicyRouter::ensureStarted() {
  const std::lock_guard lock(mu_);
  if (!url_.empty() && alive()) return url_;
  if (!url_.empty()) {
    // The previous serving ended on its own: drop what is left of it.
    if (srv_) {
      auto stale = srv_;
      asio::post(stale->io, [stale] {
        boost::system::error_code ignored;
        stale->acceptor.close(ignored);
      });
    }
    srv_.reset();
    url_.clear();
    auth_user_.clear();
    auth_pass_.clear();
  }
  auto secret = providerproxy::providerProxySecret();
  if (!secret) return std::unexpected(errors::Wrap(secret.error(), "provider proxy auth"));

  auto serving = std::make_shared<Serving>();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(listen_address_, ec);
  if (!ec) serving->acceptor.open(tcp::v4(), ec);
  if (!ec) serving->acceptor.bind(tcp::endpoint(address, 0), ec);
  if (!ec) serving->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(errors::New(fmt::format("listen tcp {}:0: {}", listen_address_, ec.message())));
  serving->port = serving->acceptor.local_endpoint().port();
  serving->generation = generation_.nextServeGeneration();
  serving->ended_hook = generation_ended_;

  srv_ = serving;
  auth_user_ = "zolt";
  auth_pass_ = *secret;
  url_ = fmt::format("http://zolt:{}@127.0.0.1:{}", *secret, serving->port);

  std::weak_ptr<egressPolicyRouter> weak = weak_from_this();
  auto failure = std::make_shared<std::optional<std::string>>();
  auto accept = std::make_shared<std::function<void()>>();
  *accept = [weak, serving, accept, failure]() {
    serving->acceptor.async_accept([weak, serving, accept, failure](boost::system::error_code error,
                                                                    tcp::socket socket) {
      if (error) {
        if (error != asio::error::operation_aborted) *failure = error.message();
        boost::system::error_code ignored;
        serving->acceptor.close(ignored);
        return;
      }
      auto router = weak.lock();
      if (!router) return;
      const int fd = socket.release();
      safego::Go("egress-policy-conn", [router, serving, fd] { router->serveConnection(serving, fd); });
      (*accept)();
    });
  };
  (*accept)();
  safego::Go("egress-policy-serve", [weak, serving, accept, failure] {
    serving->io.run();
    *accept = nullptr;  // Breaks the cycle through the handler.
    {
      const std::lock_guard serve_lock(serving->mu);
      serving->ended = true;
    }
    serving->changed.notify_all();
    if (*failure) {
      spawnenv::Log().Warn("egress policy router failed", {{"err", **failure}});
      recordEgressListenerDied(serving->generation);
    }
    if (auto router = weak.lock()) router->generation_.markServeStopped(serving->generation);
    if (serving->ended_hook) serving->ended_hook(serving->generation);
  });
  return url_;
}

void egressPolicyRouter::close() {
  std::shared_ptr<Serving> serving;
  {
    const std::lock_guard lock(mu_);
    serving = srv_;
    srv_.reset();
    url_.clear();
    auth_user_.clear();
    auth_pass_.clear();
  }
  if (serving) {
    asio::post(serving->io, [serving] {
      boost::system::error_code ignored;
      serving->acceptor.close(ignored);
    });
    std::unique_lock serve_lock(serving->mu);
    serving->changed.wait(serve_lock, [&] { return serving->ended; });
    serving->closing = true;
    for (const int fd : serving->idle) ::shutdown(fd, SHUT_RDWR);
    serving->changed.wait_for(serve_lock, close_grace_, [&] { return serving->busy == 0; });
  }
  const std::lock_guard transport_lock(transport_mu_);
  if (transport_) transport_->CloseIdleConnections();
  transport_.reset();
}

void egressPolicyRouter::setUpstream(std::string_view upstream) {
  const std::string trimmed(utf8::TrimUnicodeSpace(upstream));
  const std::lock_guard lock(transport_mu_);
  if (trimmed == upstream_) return;
  upstream_ = trimmed;
  upstream_lease_ = trimmed.empty() ? providerproxy::ProxyHopLease() : providerproxy::ProxyHopLease(trimmed);
  if (transport_) transport_->CloseIdleConnections();
  transport_.reset();
}

std::string egressPolicyRouter::currentUpstream() const {
  const std::lock_guard lock(transport_mu_);
  return upstream_;
}

Result<std::shared_ptr<netproxy::Transport>> egressPolicyRouter::upstreamTransport() {
  const std::lock_guard lock(transport_mu_);
  if (!transport_) transport_ = TRY(providerproxy::buildProviderProxyTransport(upstream_));
  return transport_;
}

Result<providerproxy::UpstreamConn> egressPolicyRouter::dialTarget(const ctx::Context& context,
                                                                   std::string_view address) {
  return providerproxy::dialThroughProxy(context, currentUpstream(), address);
}

bool egressPolicyRouter::authorized(std::string_view proxy_authorization) const {
  std::string user;
  std::string pass;
  {
    const std::lock_guard lock(mu_);
    user = auth_user_;
    pass = auth_pass_;
  }
  if (user.empty() || pass.empty()) return false;
  const auto given = providerproxy::proxyBasicAuth(proxy_authorization);
  if (!given) return false;
  const bool user_ok = providerproxy::constantTimeEqual(given->first, user);
  const bool pass_ok = providerproxy::constantTimeEqual(given->second, pass);
  return user_ok && pass_ok;
}

egressVerdict egressPolicyRouter::decide(std::string_view host, egressRequesterLookup& lookup) const {
  std::shared_ptr<egressPolicy> policy;
  {
    const std::lock_guard lock(mu_);
    policy = policy_;
  }
  if (!policy) return {true, ""};
  return policy->decideHost(host, lookup);
}

void egressPolicyRouter::serveConnection(std::shared_ptr<Serving> serving, int raw_fd) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), raw_fd);
  const int fd = raw_fd;
  boost::system::error_code endpoint_error;
  socket.set_option(tcp::no_delay(true), endpoint_error);
  const auto remote = socket.remote_endpoint(endpoint_error);
  const std::uint16_t client_port = endpoint_error ? 0 : remote.port();
  beast::flat_buffer buffer;
  const auto set_idle = [&](bool idle) {
    const std::lock_guard lock(serving->mu);
    if (idle) {
      serving->idle.insert(fd);
    } else {
      serving->idle.erase(fd);
      ++serving->busy;
    }
    return !serving->closing;
  };
  const auto done_request = [&] {
    const std::lock_guard lock(serving->mu);
    --serving->busy;
    serving->changed.notify_all();
  };

  for (;;) {
    if (!set_idle(true)) break;
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    if (buffer.size() == 0) {
      int n = 0;
      do n = ::poll(&wait, 1, -1);
      while (n < 0 && errno == EINTR);
    }
    if (!set_idle(false)) {
      done_request();
      break;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    SetReadTimeout(fd, kHeaderReadLimit);
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    SetReadTimeout(fd, std::chrono::seconds(0));
    if (!ec && !parser.is_done()) http::read(socket, buffer, parser, ec);
    if (ec) {
      done_request();
      break;
    }
    http::request<http::string_body> req = parser.release();
    const bool keep_alive = req.keep_alive();
    const auto answer = [&](const std::string& reply) {
      WriteAllFd(fd, reply);
      done_request();
      return keep_alive;
    };

    if (!authorized(std::string(req[http::field::proxy_authorization]))) {
      if (!answer(PlainReply(407, "proxy authentication required",
                             "Proxy-Authenticate: Basic realm=\"zolt-egress-policy\"\r\n"))) {
        break;
      }
      continue;
    }
    egressRequesterLookup lookup(lane_, requester_of_, client_port, serving->port, serving->generation);

    if (req.method_string() == "CONNECT") {
      const std::string target(req.target());
      if (target.empty()) {
        if (!answer(PlainReply(400, "missing CONNECT target"))) break;
        continue;
      }
      const egressVerdict verdict = decide(egressHostOnly(target), lookup);
      if (!verdict.allow) {
        if (!answer(DenyEgress(verdict.reason))) break;
        continue;
      }
      auto upstream = dialTarget(ctx::Context::Background(), target);
      if (!upstream) {
        if (!answer(PlainReply(502, "proxy dial failed"))) break;
        continue;
      }
      // The connection leaves the server here: the tunnel owns it.
      boost::system::error_code ignored;
      const std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
      StartTunnel(sys::UniqueFd(socket.release(ignored)), std::move(*upstream), early, "egress-policy-tunnel");
      done_request();
      const std::lock_guard lock(serving->mu);
      serving->idle.erase(fd);
      return;
    }

    auto url = netproxy::ParseURL(std::string(req.target()));
    if (!url || url->scheme.empty()) {
      if (!answer(PlainReply(400, "absolute proxy URL required"))) break;
      continue;
    }
    const std::string host = egressHostOnly(url->host);
    if (host.empty()) {
      if (!answer(PlainReply(400, "missing host"))) break;
      continue;
    }
    const egressVerdict verdict = decide(host, lookup);
    if (!verdict.allow) {
      if (!answer(DenyEgress(verdict.reason))) break;
      continue;
    }
    netproxy::Request out;
    out.method = std::string(req.method_string());
    out.url = *url;
    for (const auto& field : req) out.header.Add(std::string(field.name_string()), std::string(field.value()));
    out.header.Del("Proxy-Connection");
    providerproxy::stripHopByHopHeaders(out.header);
    out.header.Del("Content-Length");
    out.body = std::move(req.body());
    const bool head = out.method == "HEAD";
    auto transport = upstreamTransport();
    if (!transport) {
      if (!answer(PlainReply(502, "proxy transport failed"))) break;
      continue;
    }
    auto response = (*transport)->RoundTrip(out);
    if (!response) {
      if (!answer(PlainReply(502, "proxy request failed"))) break;
      continue;
    }
    const bool ok = WriteForwardedResponse(fd, *response, head, keep_alive);
    done_request();
    if (!ok || !keep_alive) break;
  }
  {
    const std::lock_guard lock(serving->mu);
    serving->idle.erase(fd);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace zolt::sidecar::egress
