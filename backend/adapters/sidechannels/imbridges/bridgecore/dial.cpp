#include "backend/adapters/sidechannels/imbridges/bridgecore/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidechannels::bridgecore {

using namespace std::chrono_literals;

bool AcceptsConnections(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  const sys::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  int ready;
  do {
    ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

Result<void> WaitUntilAccepting(int port, std::chrono::milliseconds wait, std::string_view not_ready) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!AcceptsConnections(port, 500ms)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("{} 127.0.0.1:{}", not_ready, port));
    }
    std::this_thread::sleep_for(150ms);
  }
  return Ok();
}

}  // namespace zolt::sidechannels::bridgecore
