// Proof that a previous engine is gone, and the kills that get it there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar {
namespace {

using Steady = std::chrono::steady_clock;

int PollMillis(std::chrono::nanoseconds budget) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(budget).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

}  // namespace

bool PidProvablyGone(std::int64_t pid) {
  if (pid <= 0) return true;
  // A pid the system cannot even represent names no process.
  if (pid > INT_MAX) return true;
  return processliveness::Probe(static_cast<int>(pid)) == processliveness::LivenessGone;
}

bool LoopbackPortAccepts(int port, std::chrono::nanoseconds budget) {
  if (port <= 0 || port > 65535) return false;
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const Steady::time_point deadline = Steady::now() + budget;
  while (true) {
    pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&p, 1, PollMillis(deadline - Steady::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return false;
    return so_error == 0;
  }
}

bool PreviousGatewayProvablyGone(const std::string& agent_dir, std::int64_t old_child_pid,
                                 const std::optional<SupervisorPidfile>& old_record, int port,
                                 std::chrono::nanoseconds port_budget) {
  if (!PidProvablyGone(old_child_pid)) return false;
  if (old_record && !PidProvablyGone(old_record->child_pid)) return false;
  if (auto current = ReadSupervisorPidfile(agent_dir)) {
    if (!PidProvablyGone(current->child_pid)) return false;
  } else if (!errors::Is(current.error(), errors::ErrNotExist)) {
    return false;  // There is a record we cannot read: no proof.
  }
  if (port > 0 && LoopbackPortAccepts(port, port_budget)) return false;
  return true;
}

bool RequestGracefulStop(const SupervisedChild& child, std::chrono::nanoseconds timeout) {
  if (!child.process.valid()) return true;
  if (auto sent = child.process.Signal(SIGTERM); !sent) return sysproc::IsNoSuchProcess(sent.error());
  auto exited = child.process.WaitUntil(Steady::now() + timeout);
  return exited && *exited;
}

bool KillHeldAndWait(const SupervisedChild* child, std::chrono::nanoseconds wait) {
  if (child == nullptr || !child->process.valid()) return true;
  (void)child->process.Signal(SIGKILL);  // A process already gone is what we want.
  auto exited = child->process.WaitUntil(Steady::now() + wait);
  return exited && *exited;
}

}  // namespace zolt::sidecar
