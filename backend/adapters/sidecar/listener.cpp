// Classification of the engine port's listener, the REST surface check of an
// adopted engine, and the choice of a free loopback port.

#include "backend/adapters/sidecar/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/health_probe.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar {
namespace {

using Steady = std::chrono::steady_clock;

int PollMillis(std::chrono::nanoseconds budget) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(budget).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

// A socket address for a literal IPv4 or IPv6 host.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<SockAddr> LiteralAddress(std::string_view host, int port) {
  SockAddr out;
  const std::string text(host);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage); ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
  }
  out.storage = {};
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
      ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}


}  // namespace

std::string ListenerVerdictName(ListenerVerdict verdict) {
  switch (verdict) {
    case ListenerVerdict::kEmpty:
      return "empty";
    case ListenerVerdict::kOurs:
      return "zolt-webui";
    case ListenerVerdict::kStranger:
      return "stranger";
  }
  return fmt::format("unknown({})", static_cast<int>(verdict));
}

std::string NormalizeDesktopGatewayURL(std::string_view url) {
  const std::string trimmed(ascii::TrimSpace(url));
  if (trimmed.empty()) return trimmed;
  auto parsed = netproxy::ParseURL(trimmed);
  if (!parsed) return trimmed;
  if (!ascii::EqualFold(ascii::TrimSpace(parsed->Hostname()), "localhost")) return trimmed;
  const std::string port = parsed->Port();
  parsed->host = port.empty() ? std::string("127.0.0.1") : "127.0.0.1:" + port;
  return parsed->String();
}

Result<GatewayHostPort> SplitGatewayHostPort(std::string_view url) {
  auto parsed = TRY(netproxy::ParseURL(url));
  std::string port = parsed.Port();
  if (port.empty()) port = parsed.scheme == "https" ? "443" : "80";
  return GatewayHostPort{.host = parsed.Hostname(), .port = std::move(port)};
}

std::string StackPinnedURL(std::string_view url, std::string_view stack_host) {
  auto parsed = netproxy::ParseURL(url);
  if (!parsed) return std::string(url);
  const std::string port = parsed->Port();
  const std::string host =
      stack_host.find(':') != std::string_view::npos ? fmt::format("[{}]", stack_host) : std::string(stack_host);
  parsed->host = port.empty() ? host : host + ":" + port;
  return parsed->String();
}

bool TcpReachable(std::string_view host, int port, std::chrono::nanoseconds budget) {
  if (port <= 0 || port > 65535) return false;
  const auto address = LiteralAddress(host, port);
  if (!address) return false;
  sys::UniqueFd fd(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) == 0) return true;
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

ListenerClassification ClassifySingle(std::string_view url, std::string_view stack_host, const ProbeBudget& budget) {
  auto split = SplitGatewayHostPort(url);
  if (!split) return {};
  int port = 0;
  const std::string& text = split->port;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return {};
  if (!TcpReachable(stack_host, port, budget.tcp)) return {};
  const HealthProbe probe = RunHealthProbe(StackPinnedURL(url, stack_host), budget.tcp, budget.http);
  if (probe.ok && probe.crate_name == engine::kWebBuildCrateName) {
    return {.verdict = ListenerVerdict::kOurs, .git_sha = probe.git_sha, .git_dirty = probe.git_dirty};
  }
  return {.verdict = ListenerVerdict::kStranger};
}

ListenerClassification ClassifyListenerBuild(std::string_view url, const ProbeBudget& budget) {
  ListenerClassification v4 = ClassifySingle(url, "127.0.0.1", budget);
  const ListenerClassification v6 = ClassifySingle(url, "::1", budget);
  if (v4.verdict == ListenerVerdict::kStranger || v6.verdict == ListenerVerdict::kStranger) {
    return {.verdict = ListenerVerdict::kStranger};
  }
  if (v4.verdict == ListenerVerdict::kOurs) return v4;
  // The desktop calls the engine on 127.0.0.1 only.
  if (v6.verdict == ListenerVerdict::kOurs) return {.verdict = ListenerVerdict::kStranger};
  return {};
}

RestSurface ProbeRESTSurfaceWithin(std::string_view url, const ProbeBudget& budget) {
  const RouteAnswer answer =
      ProbeRoute(NormalizeDesktopGatewayURL(url), engine::kHealthzRoute, budget.http, budget.http);
  if (answer.failure != ProbeFailure::kNone) return RestSurface::kUnreachable;
  return answer.status == engine::kBootShellStatus ? RestSurface::kBootShell : RestSurface::kServing;
}

std::optional<int> PickUnusedLoopbackPort() { return loopbackport::PickUnused(); }

bool LoopbackPortBindable(int port) { return loopbackport::Bindable(port); }

}  // namespace zolt::sidecar
