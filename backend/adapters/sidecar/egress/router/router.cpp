#include "backend/adapters/sidecar/egress/router/router.h"

#include <fmt/format.h>

#include "backend/adapters/sidecar/egress/diag/diag.h"
#include "backend/adapters/sidecar/providerproxy/proxy_serve.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::egress {
namespace {

using providerproxy::PlainReply;

// The refusal of a host: 403 with the reason ("policy_denied" when empty).
std::string DenyEgress(std::string_view reason) {
  if (reason.empty()) reason = "policy_denied";
  return PlainReply(403, "egress denied by policy", fmt::format("X-Zolt-Egress-Deny: {}\r\n", reason));
}

}  // namespace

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
    if (srv_) srv_->Abandon();
    srv_.reset();
    url_.clear();
    auth_user_.clear();
    auth_pass_.clear();
  }
  auto secret = providerproxy::providerProxySecret();
  if (!secret) return std::unexpected(errors::Wrap(secret.error(), "provider proxy auth"));

  auto listener = TRY(providerproxy::ProxyListener::Listen(listen_address_, "egress-policy"));
  const std::uint16_t port = listener->Port();
  const std::uint64_t generation = generation_.nextServeGeneration();
  srv_ = listener;
  auth_user_ = "zolt";
  auth_pass_ = *secret;
  url_ = fmt::format("http://zolt:{}@127.0.0.1:{}", *secret, port);

  std::weak_ptr<egressPolicyRouter> weak = weak_from_this();
  listener->Serve(
      [weak, port, generation](providerproxy::ProxyConnection& connection, providerproxy::ProxyRequest& request) {
        auto router = weak.lock();
        if (!router) return providerproxy::ProxyNext::kClose;
        return router->answer(connection, request, port, generation);
      },
      [weak, generation, ended_hook = generation_ended_](const std::optional<std::string>& failure) {
        if (failure) {
          spawnenv::Log().Warn("egress policy router failed", {{"err", *failure}});
          recordEgressListenerDied(generation);
        }
        if (auto router = weak.lock()) router->generation_.markServeStopped(generation);
        if (ended_hook) ended_hook(generation);
      });
  return url_;
}

void egressPolicyRouter::close() {
  std::shared_ptr<providerproxy::ProxyListener> listener;
  {
    const std::lock_guard lock(mu_);
    listener = srv_;
    srv_.reset();
    url_.clear();
    auth_user_.clear();
    auth_pass_.clear();
  }
  if (listener) listener->Close(close_grace_);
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
  return providerproxy::ProxyCredentialsMatch(proxy_authorization, user, pass);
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

providerproxy::ProxyNext egressPolicyRouter::answer(providerproxy::ProxyConnection& connection,
                                                    providerproxy::ProxyRequest& request, std::uint16_t port,
                                                    std::uint64_t generation) {
  using providerproxy::ProxyNext;
  const bool keep_alive = request.keep_alive;
  const auto reply = [&](const std::string& text) {
    return providerproxy::AnswerProxyRequest(connection, keep_alive, text);
  };

  if (!authorized(request.Field("Proxy-Authorization"))) {
    return reply(PlainReply(407, "proxy authentication required",
                            "Proxy-Authenticate: Basic realm=\"zolt-egress-policy\"\r\n"));
  }
  egressRequesterLookup lookup(lane_, requester_of_, connection.ClientPort(), port, generation);

  if (request.method == "CONNECT") {
    if (request.target.empty()) return reply(PlainReply(400, "missing CONNECT target"));
    const egressVerdict verdict = decide(egressHostOnly(request.target), lookup);
    if (!verdict.allow) return reply(DenyEgress(verdict.reason));
    auto upstream = dialTarget(ctx::Context::Background(), request.target);
    if (!upstream) return reply(PlainReply(502, "proxy dial failed"));
    // The connection leaves the server here: the tunnel owns it.
    auto [client, early] = connection.Take();
    providerproxy::StartTunnel(std::move(client), std::move(*upstream), early, "egress-policy-tunnel");
    return ProxyNext::kTaken;
  }

  auto url = netproxy::ParseURL(request.target);
  if (!url || url->scheme.empty()) return reply(PlainReply(400, "absolute proxy URL required"));
  const std::string host = egressHostOnly(url->host);
  if (host.empty()) return reply(PlainReply(400, "missing host"));
  const egressVerdict verdict = decide(host, lookup);
  if (!verdict.allow) return reply(DenyEgress(verdict.reason));
  netproxy::Request out = std::move(request).Forward(std::move(*url));
  const bool head = out.method == "HEAD";
  auto transport = upstreamTransport();
  if (!transport) return reply(PlainReply(502, "proxy transport failed"));
  auto response = (*transport)->RoundTrip(out);
  if (!response) return reply(PlainReply(502, "proxy request failed"));
  const bool ok = providerproxy::WriteForwardedResponse(connection.Fd(), *response, head, keep_alive);
  return ok && keep_alive ? ProxyNext::kNext : ProxyNext::kClose;
}

}  // namespace zolt::sidecar::egress
