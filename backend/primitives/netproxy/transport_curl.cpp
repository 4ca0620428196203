// The transport on libcurl. Each request runs on a handle pair (a multi handle
// owning a connection cache, and an easy handle) taken from the transport's
// pool and driven on the caller's thread: RoundTrip drives it until the
// headers are in, the body's Read until bytes arrive. The request's context
// is polled beside libcurl's sockets, so cancelling it ends any wait.
//
// libcurl never resolves or connects by itself: names get a placeholder
// address (CURLOPT_RESOLVE) and the socket callback runs our dial function
// for the real address. libcurl 8 takes the dialled connection as it is
// (CURLOPT_SOCKOPTFUNCTION, CURL_SOCKOPT_ALREADY_CONNECTED); libcurl 7.88
// connects such sockets again and fails (curl issue 10626), so there the
// dialled connection only picks the address, and libcurl's socket is pointed
// at exactly that address: races and host guards still decide where the
// connection goes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/proxy.h"
#include "backend/primitives/netproxy/transport.h"

namespace zolt::netproxy {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Never dialled: our socket callback replaces it before libcurl connects.
constexpr const char* kPlaceholderAddress = "192.0.2.1";
// Bytes of body held before the transfer is paused until the reader catches up.
constexpr size_t kHighWater = 1 << 20;

void GlobalInit() {
  static std::once_flag once;  // libcurl's global set-up is once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HandsOverConnections() {
  static const bool yes = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;  // Fixed: ask once.
  return yes;
}


std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A handle pair and what it last connected to.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  Clock::time_point idle_since;

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

}  // namespace

class ConnectionPool {
 public:
  std::mutex mu;
  std::deque<std::unique_ptr<Handle>> idle;  // Guarded by mu; most recently used last.
  int max_idle = 100;
  std::chrono::nanoseconds idle_timeout{90s};

  std::unique_ptr<Handle> Take(const std::string& origin) {
    std::unique_ptr<Handle> out;
    std::vector<std::unique_ptr<Handle>> expired;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      while (!idle.empty() && now - idle.front()->idle_since >= idle_timeout) {
        expired.push_back(std::move(idle.front()));
        idle.pop_front();
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          out = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
      if (!out && !idle.empty()) {
        out = std::move(idle.front());
        idle.pop_front();
      }
    }
    if (!out) out = std::make_unique<Handle>();
    out->origin = origin;
    return out;
  }

  void Give(std::unique_ptr<Handle> handle) {
    std::unique_ptr<Handle> dropped;
    std::lock_guard lock(mu);
    handle->idle_since = Clock::now();
    idle.push_back(std::move(handle));
    if (static_cast<int>(idle.size()) > max_idle) {
      dropped = std::move(idle.front());
      idle.pop_front();
    }
  }

  void Clear() {
    std::deque<std::unique_ptr<Handle>> old;
    std::lock_guard lock(mu);
    old.swap(idle);
  }
};

namespace {

// One request on one handle pair, from the first byte sent to the body's end.
struct Exchange {
  std::shared_ptr<ConnectionPool> pool;
  std::unique_ptr<Handle> handle;
  bool added = false;
  Request request;
  DialFunc dial;
  std::string dial_address;
  std::optional<Error> dial_error;
  curl_socket_t handed_over = CURL_SOCKET_BAD;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The response as it arrives.
  int status = 0;
  Headers header;
  bool headers_done = false;
  std::string buffer;
  size_t buffer_off = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Exchange() { Release(); }

  // Gives the handle back to the pool; a transfer still running is dropped
  // together with its connection.
  void Release() {
    if (handle) {
      if (added) curl_multi_remove_handle(handle->multi, handle->easy);
      added = false;
      curl_easy_reset(handle->easy);
      pool->Give(std::move(handle));
    }
    if (headers != nullptr) curl_slist_free_all(headers);
    if (resolve != nullptr) curl_slist_free_all(resolve);
    headers = nullptr;
    resolve = nullptr;
  }

  size_t Buffered() const { return buffer.size() - buffer_off; }

  // Runs the transfer until `ready` holds, it ends, the context ends, or the
  // deadline passes (when one is given).
  template <typename Ready>
  Result<void> Drive(Ready ready, std::optional<Clock::time_point> deadline = std::nullopt) {
    while (true) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(handle->multi, &running);
      if (mc != CURLM_OK) return Fail(fmt::format("curl: {}", curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return Ok();
      if (auto err = request.context.Err()) return Fail(*err);
      int wait_ms = 1000;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Fail("timeout awaiting response headers");
        wait_ms = static_cast<int>(std::min<long>(wait_ms, left));
      }
      curl_waitfd extra{request.context.DoneFd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(handle->multi, &extra, 1, wait_ms, nullptr);
    }
  }

  Error TransferError() const {
    if (dial_error && (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                       result == CURLE_COULDNT_RESOLVE_PROXY)) {
      return *dial_error;
    }
    if (auto err = request.context.Err()) return *err;
    if (result == CURLE_PARTIAL_FILE) return Error("unexpected EOF");
    if (result == CURLE_OPERATION_TIMEDOUT) return errors::ErrIOTimeout;
    const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return Error(fmt::format("curl: {}", text));
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->header = Headers();
    ex->status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), ex->status);
    }
    return size * count;
  }
  const std::string_view trimmed = TrimLine(line);
  if (trimmed.empty()) {
    // Interim answers (100 Continue, 103 Early Hints) are followed by the real one.
    if (ex->status >= 200 || ex->status == 101) ex->headers_done = true;
    return size * count;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !ex->header.entries().empty()) return size * count;
  const size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    ex->header.Add(std::string(TrimLine(trimmed.substr(0, colon))), std::string(TrimLine(trimmed.substr(colon + 1))));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->Buffered() >= kHighWater) {
    ex->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (ex->buffer_off > 0 && ex->buffer_off == ex->buffer.size()) {
    ex->buffer.clear();
    ex->buffer_off = 0;
  }
  ex->buffer.append(data, size * count);
  return size * count;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
  auto conn = ex->dial(ex->request.context, "tcp", ex->dial_address);
  if (!conn) {
    ex->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  if (HandsOverConnections()) {
    ex->handed_over = conn->Release();
    return ex->handed_over;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(conn->get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    ex->dial_error = errors::Wrap(errors::Errno(errno), "getpeername");
    return CURL_SOCKET_BAD;
  }
  (void)conn->Close();
  const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ex->dial_error = errors::Wrap(errors::Errno(errno), "socket");
    return CURL_SOCKET_BAD;
  }
  address->family = peer.ss_family;
  address->socktype = SOCK_STREAM;
  address->protocol = IPPROTO_TCP;
  address->addrlen = len;
  std::memcpy(&address->addr, &peer, len);
  return fd;
}

int OnSocketOptions(void* user, curl_socket_t fd, curlsocktype) {
  const auto* ex = static_cast<const Exchange*>(user);
  return fd == ex->handed_over ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// The proxy as libcurl reads it: an explicit port always (libcurl's own
// default for http proxies differs), and host names passed to SOCKS5 proxies
// unresolved.
std::string CurlProxy(const URL& proxy) {
  std::string scheme = ascii::Lower(proxy.scheme);
  if (scheme == "socks5" || scheme == "socks5h") scheme = "socks5h";
  URL out;
  out.scheme = scheme;
  out.user = proxy.user;
  out.password = proxy.password;
  out.host = proxyDialAddr(proxy);
  return out.String();
}

class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~CurlBody() override { Close(); }

  Result<size_t> Read(std::span<char> out) override {
    if (!ex_) return Fail(errors::ErrClosed);
    if (out.empty()) return size_t{0};
    if (ex_->Buffered() == 0 && !ex_->done) {
      if (ex_->paused) {
        ex_->paused = false;
        curl_easy_pause(ex_->handle->easy, CURLPAUSE_CONT);
      }
      TRY(ex_->Drive([this] { return ex_->Buffered() > 0; }));
    }
    if (ex_->Buffered() > 0) {
      const size_t n = std::min(out.size(), ex_->Buffered());
      std::memcpy(out.data(), ex_->buffer.data() + ex_->buffer_off, n);
      ex_->buffer_off += n;
      return n;
    }
    if (ex_->result != CURLE_OK) return Fail(ex_->TransferError());
    return size_t{0};
  }

  void Close() override { ex_.reset(); }

 private:
  std::unique_ptr<Exchange> ex_;
};

void Append(curl_slist*& list, const std::string& line) { list = curl_slist_append(list, line.c_str()); }

}  // namespace

const TransportOptions& DefaultTransportOptions() {
  // Built once, then only read.
  static const TransportOptions* options = new TransportOptions();
  return *options;
}

Transport::Transport(TransportOptions options) : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>()) {
  GlobalInit();
}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() { pool_->Clear(); }

Result<Response> Transport::RoundTrip(Request request) {
  const std::string scheme = ascii::Lower(request.url.scheme);
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("unsupported protocol scheme \"{}\"", request.url.scheme));
  }
  if (request.url.Hostname().empty()) return Fail(fmt::format("http: no Host in request URL"));
  if (auto err = request.context.Err()) return Fail(*err);
  std::optional<URL> proxy;
  if (options_.proxy) proxy = TRY(options_.proxy(request));

  {
    std::lock_guard lock(pool_->mu);
    pool_->max_idle = options_.max_idle_conns;
    pool_->idle_timeout = options_.idle_conn_timeout;
  }
  std::string port = request.url.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  const std::string target = JoinHostPort(request.url.Hostname(), port);

  auto ex = std::make_unique<Exchange>();
  ex->pool = pool_;
  ex->dial = options_.dial ? options_.dial : DefaultDialer().AsFunc();
  ex->dial_address = proxy ? proxyDialAddr(*proxy) : target;
  const std::string curl_proxy = proxy ? CurlProxy(*proxy) : "";
  ex->handle = pool_->Take(curl_proxy + "|" + scheme + "://" + target);
  ex->request = std::move(request);
  const Request& req = ex->request;
  CURL* easy = ex->handle->easy;

  auto dial_split = SplitHostPort(ex->dial_address);
  if (dial_split && !ParseIP(dial_split->first)) {
    Append(ex->resolve, fmt::format("{}:{}:{}", dial_split->first, dial_split->second, kPlaceholderAddress));
  }
  for (const auto& [name, value] : req.header.entries()) {
    Append(ex->headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // Only what the request says: no automatic Accept, Expect or form type.
  if (!req.header.Has("Accept")) Append(ex->headers, "Accept:");
  if (!req.header.Has("Expect")) Append(ex->headers, "Expect:");
  if (!req.header.Has("Content-Type")) Append(ex->headers, "Content-Type:");

  const std::string url = req.url.String();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, curl_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.idle_conn_timeout).count()));
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.expect_continue_timeout).count()));
  // The dial keeps its own timeout; this bounds the TLS handshake after it.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         DefaultDialer().timeout + options_.tls_handshake_timeout)
                                         .count()));
  if (!options_.ca_file_for_test.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file_for_test.c_str());
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex->headers);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, ex->resolve);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, ex.get());
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, ex.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex.get());

  const std::string& method = req.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (curl_multi_add_handle(ex->handle->multi, easy) != CURLM_OK) return Fail("curl: cannot start the transfer");
  ex->added = true;
  std::optional<Clock::time_point> header_deadline;
  if (options_.response_header_timeout > std::chrono::nanoseconds::zero()) {
    header_deadline = Clock::now() + options_.response_header_timeout;
  }
  TRY(ex->Drive([&] { return ex->headers_done; }, header_deadline));
  if (!ex->headers_done) return Fail(ex->TransferError());

  Response response;
  response.status = ex->status;
  response.header = ex->header;
  const std::string length = ex->header.Get("Content-Length");
  if (!length.empty() && ascii::Lower(ex->header.Get("Transfer-Encoding")).find("chunked") == std::string::npos) {
    std::int64_t n = -1;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size() && n >= 0) response.content_length = n;
  }
  response.request = ex->request;
  response.body = std::make_unique<CurlBody>(std::move(ex));
  return response;
}

}  // namespace zolt::netproxy
