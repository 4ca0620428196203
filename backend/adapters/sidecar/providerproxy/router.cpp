#include "backend/adapters/sidecar/providerproxy/router.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "backend/adapters/sidecar/providerproxy/follow.h"
#include "backend/adapters/sidecar/providerproxy/proxy_serve.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::providerproxy {
namespace {

struct ProviderHost {
  std::string_view host;
  std::string_view provider;
};

// No host here is a dot-suffix of another, so at most one row matches.
constexpr std::array<ProviderHost, 27> providerProxyHosts = {{
    {"api.anthropic.com", "anthropic"},
    {"api.openai.com", "openai"},
    {"chatgpt.com", "openai-codex"},
    {"generativelanguage.googleapis.com", "google"},
    {"api.tollan.ai", "tollan"},
    {"api.deepseek.com", "deepseek"},
    {"api.moonshot.cn", "moonshot"},
    {"open.bigmodel.cn", "zhipu"},
    {"api.stepfun.com", "stepfun"},
    {"dashscope.aliyuncs.com", "dashscope"},
    {"api.mistral.ai", "mistral"},
    {"api.groq.com", "groq"},
    {"api.cerebras.ai", "cerebras"},
    {"api.x.ai", "xai"},
    {"openrouter.ai", "openrouter"},
    {"api.ppio.com", "ppio"},
    {"api.ppinfra.com", "ppio"},
    {"api.z.ai", "zai"},
    {"api.minimax.io", "minimax"},
    {"api.minimaxi.com", "minimax-cn"},
    {"qianfan.baidubce.com", "baidu-qianfan"},
    {"ark.cn-beijing.volces.com", "volcengine-ark"},
    {"ai-gateway.vercel.sh", "vercel-ai-gateway"},
    {"router.huggingface.co", "huggingface"},
    {"api.github.com", "github-copilot"},
    {"opencode.ai", "opencode"},
    {"api.kimi.com", "kimi-coding"},
}};


}  // namespace

void listenerGeneration::markServeStopped(std::uint64_t g) {
  std::uint64_t seen = stopped_gen_.load();
  while (seen < g && !stopped_gen_.compare_exchange_weak(seen, g)) {
  }
}

bool listenerGeneration::alive() const {
  const std::uint64_t serve = serve_gen_.load();
  return serve != 0 && stopped_gen_.load() < serve;
}

bool listenerGeneration::generationOver(std::uint64_t g) const {
  return stopped_gen_.load() >= g || g < serve_gen_.load();
}

std::optional<std::pair<std::string, std::string>> proxyBasicAuth(std::string_view header) {
  header = ascii::TrimSpace(header);
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (ascii::Lower(header.substr(0, space)) != "basic") return std::nullopt;
  const std::string_view rest = ascii::TrimSpace(header.substr(space + 1));
  if (rest.empty()) return std::nullopt;
  const auto decoded = base64::Decode(rest);
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

Result<std::string> providerProxySecret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(errors::New("crypto/rand: RAND_bytes failed"));
  }
  std::string text = base64::Encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void stripHopByHopHeaders(netproxy::Headers& header) {
  for (const std::string& value : header.Values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view token = ascii::TrimSpace(rest.substr(0, comma));
      if (!token.empty()) header.Del(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailer",
                           "Transfer-Encoding", "Upgrade"}) {
    header.Del(name);
  }
}

std::string providerForProxyHost(std::string_view raw) {
  std::string host = ascii::Lower(ascii::TrimSpace(raw));
  if (host.find("://") != std::string::npos) {
    auto url = netproxy::ParseURL(host);
    host = url ? url->host : "";
  }
  if (auto split = netproxy::SplitHostPort(host)) host = split->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (const ProviderHost& row : providerProxyHosts) {
    if (host == row.host || (host.size() > row.host.size() && host.ends_with(row.host) &&
                             host[host.size() - row.host.size() - 1] == '.')) {
      return std::string(row.provider);
    }
  }
  return "";
}

providerProxyRouter::providerProxyRouter(std::filesystem::path agent_dir, std::string fixed,
                                         std::shared_ptr<systemProxyFollower> follow)
    : agent_dir_(std::move(agent_dir)), fixed_proxy_url_(std::move(fixed)), follow_(std::move(follow)) {}

providerProxyRouter::~providerProxyRouter() = default;

std::shared_ptr<providerProxyRouter> providerProxyRouter::Create(std::filesystem::path agent_dir) {
  return std::shared_ptr<providerProxyRouter>(new providerProxyRouter(std::move(agent_dir), "", nullptr));
}

std::shared_ptr<providerProxyRouter> providerProxyRouter::newFixedProviderProxyRouter(std::string_view upstream) {
  return std::shared_ptr<providerProxyRouter>(
      new providerProxyRouter({}, std::string(utf8::TrimUnicodeSpace(upstream)), nullptr));
}

std::shared_ptr<providerProxyRouter> providerProxyRouter::newFollowShell(std::shared_ptr<systemProxyFollower> follow) {
  return std::shared_ptr<providerProxyRouter>(new providerProxyRouter({}, "", std::move(follow)));
}

std::string providerProxyRouter::handedOutURL() const {
  const std::lock_guard lock(mu_);
  return url_;
}

Result<std::string> providerProxyRouter::ensureStarted() {
  if (!follow_) {
    std::string candidate = fixed_proxy_url_;
    if (candidate.empty()) {
      if (auto [locked_url, locked] = governedLockedProxy(); locked) candidate = locked_url;
    }
    if (candidate.empty() && !hasProviderProxyConfig(agent_dir_)) return std::string();
  }
  std::unique_lock lock(mu_);
  if (!url_.empty() && alive()) return url_;
  if (!url_.empty()) {
    // discardStoppedListenerLocked
    if (srv_) srv_->Abandon();
    srv_.reset();
    url_.clear();
    auth_user_.clear();
    auth_pass_.clear();
  }
  auto secret = providerProxySecret();
  if (!secret) return std::unexpected(errors::Wrap(secret.error(), "provider proxy auth"));

  auto listener = TRY(ProxyListener::Listen("127.0.0.1", "provider-proxy"));
  srv_ = listener;
  auth_user_ = "zolt";
  auth_pass_ = *secret;
  url_ = fmt::format("http://zolt:{}@127.0.0.1:{}", *secret, listener->Port());
  const std::uint64_t generation = generation_.nextServeGeneration();

  std::weak_ptr<providerProxyRouter> weak = weak_from_this();
  listener->Serve(
      [weak](ProxyConnection& connection, ProxyRequest& request) {
        auto router = weak.lock();
        if (!router) return ProxyNext::kClose;
        return router->answer(connection, request);
      },
      [weak, generation](const std::optional<std::string>& failure) {
        if (failure) spawnenv::Log().Warn("provider proxy router failed", {{"err", *failure}});
        if (auto router = weak.lock()) router->generation_.markServeStopped(generation);
      });
  return url_;
}

void providerProxyRouter::close() {
  std::shared_ptr<ProxyListener> listener;
  {
    const std::lock_guard lock(mu_);
    listener = srv_;
  }
  // Waited for without mu_: requests in progress still check credentials.
  if (listener) listener->Close(close_grace_);
  {
    const std::lock_guard lock(mu_);
    // A listener started meanwhile by another caller is not this close's.
    if (srv_ == listener) {
      srv_.reset();
      url_.clear();
      auth_user_.clear();
      auth_pass_.clear();
    }
  }
  const std::lock_guard transport_lock(transport_mu_);
  for (auto& [upstream, transport] : transport_cache_) transport->CloseIdleConnections();
  transport_cache_.clear();
}

bool providerProxyRouter::authorized(std::string_view proxy_authorization) const {
  std::string user;
  std::string pass;
  {
    const std::lock_guard lock(mu_);
    user = auth_user_;
    pass = auth_pass_;
  }
  return ProxyCredentialsMatch(proxy_authorization, user, pass);
}

std::string providerProxyRouter::proxyForHost(std::string_view host) const {
  if (!fixed_proxy_url_.empty()) return fixed_proxy_url_;
  if (auto [locked_url, locked] = governedLockedProxy(); locked) return locked_url;
  const std::string provider = providerForProxyHost(host);
  if (provider.empty()) return "";
  return providerProxyURLForActiveInstance(agent_dir_, provider);
}

Result<std::shared_ptr<netproxy::Transport>> providerProxyRouter::transportForProxyURL(const std::string& upstream) {
  const std::lock_guard lock(transport_mu_);
  if (const auto it = transport_cache_.find(upstream); it != transport_cache_.end()) return it->second;
  auto transport = TRY(buildProviderProxyTransport(upstream));
  if (transport_cache_.size() >= kTransportCacheLimit) {
    for (auto& [text, cached] : transport_cache_) cached->CloseIdleConnections();
    transport_cache_.clear();
  }
  transport_cache_.emplace(upstream, transport);
  return transport;
}

Result<std::shared_ptr<netproxy::Transport>> providerProxyRouter::transportForHost(std::string_view host) {
  return transportForProxyURL(proxyForHost(host));
}

std::size_t providerProxyRouter::transportCacheSizeForTest() const {
  const std::lock_guard lock(transport_mu_);
  return transport_cache_.size();
}

Result<UpstreamConn> providerProxyRouter::dialTarget(const ctx::Context& context, std::string_view target) {
  if (follow_) return followDial(context, target);
  return dialThroughProxy(context, proxyForHost(target), target);
}

Result<netproxy::Response> providerProxyRouter::roundTripProxied(const netproxy::Request& request) {
  if (follow_) return followRoundTrip(request);
  auto transport = TRY(transportForHost(request.url.host));
  return transport->RoundTrip(request);
}

ProxyNext providerProxyRouter::answer(ProxyConnection& connection, ProxyRequest& request) {
  if (!authorized(request.Field("Proxy-Authorization"))) {
    return AnswerProxyRequest(connection, request.keep_alive,
                              PlainReply(407, "proxy authentication required",
                                         "Proxy-Authenticate: Basic realm=\"zolt-provider-proxy\"\r\n"));
  }

  if (request.method == "CONNECT") {
    if (request.target.empty()) return AnswerProxyRequest(connection, request.keep_alive, PlainReply(400, "missing CONNECT target"));
    auto upstream = dialTarget(ctx::Context::Background(), request.target);
    if (!upstream) return AnswerProxyRequest(connection, request.keep_alive, PlainReply(502, "proxy dial failed"));
    // The connection leaves the server here: the tunnel owns it.
    auto [client, early] = connection.Take();
    StartTunnel(std::move(client), std::move(*upstream), early, "provider-proxy-tunnel");
    return ProxyNext::kTaken;
  }

  // handleHTTP
  auto url = netproxy::ParseURL(request.target);
  if (!url || url->scheme.empty()) {
    return AnswerProxyRequest(connection, request.keep_alive, PlainReply(400, "absolute proxy URL required"));
  }
  const bool keep_alive = request.keep_alive;
  netproxy::Request out = std::move(request).Forward(std::move(*url));
  const bool head = out.method == "HEAD";
  auto response = roundTripProxied(out);
  if (!response) return AnswerProxyRequest(connection, keep_alive, PlainReply(502, "proxy request failed"));
  const bool ok = WriteForwardedResponse(connection.Fd(), *response, head, keep_alive);
  return ok && keep_alive ? ProxyNext::kNext : ProxyNext::kClose;
}

}  // namespace zolt::sidecar::providerproxy
