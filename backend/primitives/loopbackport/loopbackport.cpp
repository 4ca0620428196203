#include "backend/primitives/loopbackport/loopbackport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace zolt::loopbackport {

namespace {

sys::UniqueFd BindLoopback(int port, bool reuse_address) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  const int one = 1;
  if (reuse_address && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

}  // namespace

sys::UniqueFd ListenLoopback(int port, bool reuse_address) {
  sys::UniqueFd fd = BindLoopback(port, reuse_address);
  if (!fd.valid() || ::listen(fd.get(), 1) != 0) return {};
  return fd;
}

bool Bindable(int port) {
  if (port < 0 || port > 65535) return false;
  // A bind with address reuse fails beside a listener but not beside another
  // process's check of the same port, which a listen of ours would make look
  // taken for that moment.
  return BindLoopback(port, /*reuse_address=*/true).valid();
}

std::optional<int> PickUnused() {
  const sys::UniqueFd fd = ListenLoopback(0, /*reuse_address=*/false);
  if (!fd.valid()) return std::nullopt;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::nullopt;
  const int port = ntohs(bound.sin_port);
  if (port <= 0) return std::nullopt;
  return port;
}

}  // namespace zolt::loopbackport
