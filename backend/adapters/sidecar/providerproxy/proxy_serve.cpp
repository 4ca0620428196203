#include "backend/adapters/sidecar/providerproxy/proxy_serve.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "backend/adapters/sidecar/providerproxy/router.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::sidecar::providerproxy {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kCopyChunk = 32 * 1024;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The two ends of a tunnel. Either copy task ends the tunnel by shutting both
// sockets down; the descriptors close when both tasks are done.
struct Tunnel {
  sys::UniqueFd client;
  sys::UniqueFd upstream;
};

void tunnelCopy(const std::shared_ptr<Tunnel>& tunnel, int from, int to) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAllFd(to, {buffer.data(), static_cast<std::size_t>(n)})) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
  (void)tunnel;
}

std::string ReasonPhrase(int status) { return std::string(http::obsolete_reason(static_cast<http::status>(status))); }

}  // namespace

std::string PlainReply(int status, std::string_view message, std::string_view extra_headers) {
  const std::string body = std::string(message) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, ReasonPhrase(status), extra_headers, body.size(), body);
}

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void StartTunnel(sys::UniqueFd client, UpstreamConn upstream, std::string_view early, const std::string& task) {
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->client = std::move(client);
  tunnel->upstream = std::move(upstream.fd);
  const int one = 1;
  ::setsockopt(tunnel->upstream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  WriteAllFd(tunnel->client.get(), kEstablished);
  if (!upstream.pending.empty()) WriteAllFd(tunnel->client.get(), upstream.pending);
  if (!early.empty()) WriteAllFd(tunnel->upstream.get(), early);
  safego::Go(task, [tunnel] { tunnelCopy(tunnel, tunnel->client.get(), tunnel->upstream.get()); });
  safego::Go(task, [tunnel] { tunnelCopy(tunnel, tunnel->upstream.get(), tunnel->client.get()); });
}

bool WriteForwardedResponse(int fd, netproxy::Response& response, bool head, bool keep_alive) {
  netproxy::Headers header;
  for (const auto& [name, value] : response.header.entries()) header.Add(netproxy::CanonicalHeaderKey(name), value);
  stripHopByHopHeaders(header);
  header.Del("Content-Length");
  const int status = response.status;
  const bool bodyless = head || status == 204 || status == 304 || (status >= 100 && status < 200);
  const bool chunked = !bodyless && response.content_length < 0;
  std::string head_text = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (const auto& [name, value] : header.entries()) head_text += name + ": " + value + "\r\n";
  if (chunked) {
    head_text += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless || head) {
    if (response.content_length >= 0) head_text += fmt::format("Content-Length: {}\r\n", response.content_length);
  }
  if (!keep_alive) head_text += "Connection: close\r\n";
  head_text += "\r\n";
  // The header goes out before the body is read, then every chunk as it
  // arrives, so event streams reach the client event by event.
  bool ok = WriteAllFd(fd, head_text);
  if (!bodyless) {
    std::vector<char> chunk(kCopyChunk);
    while (ok) {
      auto n = response.body->Read(chunk);
      if (!n || *n == 0) break;
      if (chunked) {
        ok = WriteAllFd(fd, fmt::format("{:x}\r\n", *n)) && WriteAllFd(fd, {chunk.data(), *n}) &&
             WriteAllFd(fd, "\r\n");
      } else {
        ok = WriteAllFd(fd, {chunk.data(), *n});
      }
    }
    if (ok && chunked) ok = WriteAllFd(fd, "0\r\n\r\n");
  }
  response.body->Close();
  return ok;
}

}  // namespace zolt::sidecar::providerproxy
