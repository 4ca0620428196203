#include "backend/adapters/sidecar/providerproxy/router.h"

#include <openssl/rand.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <condition_variable>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "backend/adapters/sidecar/providerproxy/follow.h"
#include "backend/adapters/sidecar/providerproxy/proxy_serve.h"
#include "backend/adapters/sidecar/providerproxy/selection.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::providerproxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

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

constexpr auto kHeaderReadLimit = std::chrono::seconds(10);

void WriteRaw(int fd, std::string_view data) { (void)WriteAllFd(fd, data); }

void SetReadTimeout(int fd, std::chrono::seconds limit) {
  const timeval tv{.tv_sec = limit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// The listener of one generation: its acceptor runs on an io_context of its
// own; every accepted connection is served on a task of its own.
struct providerProxyRouter::Serving {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint64_t generation = 0;

  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;         // Guarded by mu.
  bool ended = false;           // Guarded by mu: the acceptor's loop has returned.
  int busy = 0;                 // Guarded by mu: requests being answered.
  std::set<int> idle{};         // Guarded by mu: connections waiting for a request.
};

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
    if (srv_) {
      boost::system::error_code ignored;
      srv_->acceptor.close(ignored);
    }
    srv_.reset();
    url_.clear();
    auth_user_.clear();
    auth_pass_.clear();
  }
  auto secret = providerProxySecret();
  if (!secret) return std::unexpected(errors::Wrap(secret.error(), "provider proxy auth"));

  auto serving = std::make_shared<Serving>();
  boost::system::error_code ec;
  serving->acceptor.open(tcp::v4(), ec);
  if (!ec) serving->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) serving->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(errors::New(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message())));
  const auto port = serving->acceptor.local_endpoint().port();

  srv_ = serving;
  auth_user_ = "zolt";
  auth_pass_ = *secret;
  url_ = fmt::format("http://zolt:{}@127.0.0.1:{}", *secret, port);
  serving->generation = generation_.nextServeGeneration();

  std::weak_ptr<providerProxyRouter> weak = weak_from_this();
  // Accepts until the acceptor is closed; each connection gets its own task.
  auto accept = std::make_shared<std::function<void()>>();
  *accept = [weak, serving, accept]() {
    serving->acceptor.async_accept([weak, serving, accept](boost::system::error_code error, tcp::socket socket) {
      if (error) {
        if (error != asio::error::operation_aborted) {
          spawnenv::Log().Warn("provider proxy router failed", {{"err", error.message()}});
        }
        boost::system::error_code ignored;
        serving->acceptor.close(ignored);
        return;
      }
      auto router = weak.lock();
      if (!router) return;
      const int fd = socket.release();
      safego::Go("provider-proxy-conn", [router, serving, fd] { router->serveConnection(serving, fd); });
      (*accept)();
    });
  };
  (*accept)();
  const std::uint64_t generation = serving->generation;
  safego::Go("provider-proxy-serve", [weak, serving, accept, generation] {
    serving->io.run();
    *accept = nullptr;  // Breaks the cycle through the handler.
    {
      const std::lock_guard serve_lock(serving->mu);
      serving->ended = true;
    }
    serving->changed.notify_all();
    if (auto router = weak.lock()) router->generation_.markServeStopped(generation);
  });
  return url_;
}

void providerProxyRouter::close() {
  std::shared_ptr<Serving> serving;
  {
    const std::lock_guard lock(mu_);
    serving = srv_;
  }
  if (serving) {
    asio::post(serving->io, [serving] {
      boost::system::error_code ignored;
      serving->acceptor.close(ignored);
    });
    // Waited for without mu_: requests in progress still check credentials.
    std::unique_lock serve_lock(serving->mu);
    // The port is released once the acceptor's loop has closed it.
    serving->changed.wait(serve_lock, [&] { return serving->ended; });
    serving->closing = true;
    for (const int fd : serving->idle) ::shutdown(fd, SHUT_RDWR);
    serving->changed.wait_for(serve_lock, close_grace_, [&] { return serving->busy == 0; });
  }
  {
    const std::lock_guard lock(mu_);
    // A listener started meanwhile by another caller is not this close's.
    if (srv_ == serving) {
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
  if (user.empty() || pass.empty()) return false;
  const auto given = proxyBasicAuth(proxy_authorization);
  if (!given) return false;
  const bool user_ok = constantTimeEqual(given->first, user);
  const bool pass_ok = constantTimeEqual(given->second, pass);
  return user_ok && pass_ok;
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

void providerProxyRouter::serveConnection(std::shared_ptr<Serving> serving, int raw_fd) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), raw_fd);
  const int fd = raw_fd;
  // Headers and each streamed chunk go out as separate writes; without this
  // the second would wait for the client's delayed acknowledgement.
  boost::system::error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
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
    // Wait for the next request without a limit, then give its header 10 s.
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

    if (!authorized(std::string(req[http::field::proxy_authorization]))) {
      WriteRaw(fd, PlainReply(407, "proxy authentication required",
                              "Proxy-Authenticate: Basic realm=\"zolt-provider-proxy\"\r\n"));
      done_request();
      if (!keep_alive) break;
      continue;
    }

    if (req.method_string() == "CONNECT") {
      const std::string target(req.target());
      if (target.empty()) {
        WriteRaw(fd, PlainReply(400, "missing CONNECT target"));
        done_request();
        if (!keep_alive) break;
        continue;
      }
      auto upstream = dialTarget(ctx::Context::Background(), target);
      if (!upstream) {
        WriteRaw(fd, PlainReply(502, "proxy dial failed"));
        done_request();
        if (!keep_alive) break;
        continue;
      }
      // The connection leaves the server here: the tunnel owns it.
      boost::system::error_code ignored;
      const std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
      StartTunnel(sys::UniqueFd(socket.release(ignored)), std::move(*upstream), early, "provider-proxy-tunnel");
      done_request();
      return;
    }

    // handleHTTP
    auto url = netproxy::ParseURL(std::string(req.target()));
    if (!url || url->scheme.empty()) {
      WriteRaw(fd, PlainReply(400, "absolute proxy URL required"));
      done_request();
      if (!keep_alive) break;
      continue;
    }
    netproxy::Request out;
    out.method = std::string(req.method_string());
    out.url = *url;
    for (const auto& field : req) {
      out.header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    out.header.Del("Proxy-Connection");
    stripHopByHopHeaders(out.header);
    out.header.Del("Content-Length");
    out.body = std::move(req.body());
    const bool head = out.method == "HEAD";
    auto response = roundTripProxied(out);
    if (!response) {
      WriteRaw(fd, PlainReply(502, "proxy request failed"));
      done_request();
      if (!keep_alive) break;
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

}  // namespace zolt::sidecar::providerproxy
