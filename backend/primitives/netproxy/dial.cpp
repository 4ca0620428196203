#include "backend/primitives/netproxy/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::netproxy {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Name lookups ----------------------------------------------------------

// One asynchronous lookup of the C library. Its buffers must outlive the
// lookup, which may go on after its caller gave up; such lookups are parked
// here and freed once they have finished.
struct PendingLookup {
  std::string name;
  addrinfo hints{};
  gaicb cb{};

  ~PendingLookup() {
    if (cb.ar_result != nullptr) ::freeaddrinfo(cb.ar_result);
  }
};

class ParkedLookups {
 public:
  void Park(std::unique_ptr<PendingLookup> lookup) {
    std::lock_guard lock(mu_);
    Sweep();
    parked_.push_back(std::move(lookup));
  }
  void Sweep() {
    parked_.remove_if([](const std::unique_ptr<PendingLookup>& l) { return ::gai_error(&l->cb) != EAI_INPROGRESS; });
  }
  static ParkedLookups& Get() {
    // Per process, as the resolver's requests are. Never destroyed: lookups may finish at exit.
    static ParkedLookups* parked = new ParkedLookups();
    return *parked;
  }

 private:
  std::mutex mu_;
  std::list<std::unique_ptr<PendingLookup>> parked_;  // Guarded by mu_.
};

std::string LookupErrorText(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_SYSTEM:
      return std::strerror(errno);
    default:
      return ::gai_strerror(code);
  }
}

Result<std::vector<IP>> SystemLookupImpl(const ctx::Context& context, std::string_view host) {
  if (auto ip = ParseIP(host)) return std::vector<IP>{*ip};
  if (auto err = context.Err()) return Fail(*err);
  auto lookup = std::make_unique<PendingLookup>();
  lookup->name = std::string(host);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->name.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->cb};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &none); rc != 0) {
    return Fail(fmt::format("lookup {}: {}", host, LookupErrorText(rc)));
  }
  // The C library offers no descriptor to wait on; short waits let the
  // context end the wait within a few milliseconds.
  while (::gai_error(&lookup->cb) == EAI_INPROGRESS) {
    if (auto err = context.Err()) {
      if (::gai_cancel(&lookup->cb) != EAI_CANCELED) ParkedLookups::Get().Park(std::move(lookup));
      return Fail(*err);
    }
    const timespec slice{0, 10'000'000};
    const gaicb* wait_list[1] = {&lookup->cb};
    ::gai_suspend(wait_list, 1, &slice);
  }
  const int rc = ::gai_error(&lookup->cb);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", host, LookupErrorText(rc)));
  std::vector<IP> out;
  for (const addrinfo* ai = lookup->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    auto ip = IP::FromSockaddr(ai->ai_addr);
    if (ip && std::ranges::find(out, *ip) == out.end()) out.push_back(*ip);
  }
  if (out.empty()) return Fail(fmt::format("lookup {}: no such host", host));
  return out;
}

// ---- Connecting ------------------------------------------------------------

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

SockAddr ToSockaddr(const IP& ip, std::uint16_t port) {
  SockAddr out;
  if (ip.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.bytes().data() + 12, 4);
    std::memcpy(&out.storage, &in, sizeof in);
    out.len = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.bytes().data(), 16);
    if (!ip.zone().empty()) in6.sin6_scope_id = ::if_nametoindex(ip.zone().c_str());
    std::memcpy(&out.storage, &in6, sizeof in6);
    out.len = sizeof in6;
  }
  return out;
}

// One connection attempt in progress.
struct Attempt {
  sys::UniqueFd fd;
  IP ip;
  Clock::time_point deadline;
  bool primary = true;
};

// Whether `network` ("tcp", "tcp4", "tcp6") admits the address's family.
bool NetworkAdmits(std::string_view network, const IP& ip) {
  return !(network == "tcp4" && !ip.Is4()) && !(network == "tcp6" && ip.Is4());
}

Error ConnectError(int code) { return errors::Wrap(errors::Errno(code), "connect"); }

// Starts a non-blocking connect; the attempt or its immediate failure.
Result<Attempt> StartConnect(const IP& ip, std::uint16_t port, std::chrono::nanoseconds keep_alive) {
  const int family = ip.Is4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Fail(errors::Wrap(errors::Errno(errno), "socket"));
  Attempt attempt{sys::UniqueFd(fd), ip, {}, true};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keep_alive > 0s) {
    const int secs = static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  const SockAddr sa = ToSockaddr(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) != 0 && errno != EINPROGRESS) {
    return Fail(ConnectError(errno));
  }
  return attempt;
}

Result<void> MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(errors::Wrap(errors::Errno(errno), "fcntl"));
  }
  return Ok();
}

// Connects to `primaries` one by one and, after `fallback_delay`, to
// `fallbacks` alongside; the first connection wins.
Result<sys::UniqueFd> ConnectAll(const ctx::Context& context, std::deque<IP> primaries, std::deque<IP> fallbacks,
                                 std::uint16_t port, std::optional<Clock::time_point> deadline,
                                 std::chrono::nanoseconds fallback_delay, std::chrono::nanoseconds keep_alive) {
  const Clock::time_point start = Clock::now();
  // When the other family starts; max: never (or already started).
  Clock::time_point fallback_at = fallbacks.empty() ? Clock::time_point::max() : start + fallback_delay;
  std::vector<Attempt> active;
  std::optional<Error> first_error;
  std::optional<Error> first_fallback_error;

  // Each address gets its share of the time left, at least 2 s.
  auto attempt_deadline = [&](size_t left) {
    Clock::time_point limit = Clock::time_point::max();
    if (deadline) {
      const auto remaining = *deadline - Clock::now();
      auto share = remaining / static_cast<long>(std::max<size_t>(left, 1));
      if (share < 2s) share = std::min<Clock::duration>(remaining, 2s);
      limit = Clock::now() + share;
    }
    return limit;
  };
  auto start_next = [&](std::deque<IP>& queue, bool primary) {
    while (!queue.empty()) {
      const IP ip = queue.front();
      queue.pop_front();
      auto attempt = StartConnect(ip, port, keep_alive);
      if (attempt) {
        attempt->deadline = attempt_deadline(queue.size() + 1);
        attempt->primary = primary;
        active.push_back(std::move(*attempt));
        return;
      }
      (primary ? first_error : first_fallback_error).emplace(attempt.error());
    }
  };
  start_next(primaries, true);

  while (true) {
    const bool fallback_pending = fallback_at != Clock::time_point::max();
    // The other family starts after its delay, or at once when the first ran out.
    if (fallback_pending &&
        (Clock::now() >= fallback_at ||
         (primaries.empty() && std::ranges::none_of(active, [](const Attempt& a) { return a.primary; })))) {
      fallback_at = Clock::time_point::max();
      start_next(fallbacks, false);
    }
    if (active.empty()) {
      if (first_error) return Fail(*first_error);
      if (first_fallback_error) return Fail(*first_fallback_error);
      return Fail(ConnectError(ECONNREFUSED));
    }
    if (deadline && Clock::now() >= *deadline) return Fail(errors::ErrIOTimeout);

    Clock::time_point wake = Clock::time_point::max();
    for (const Attempt& a : active) wake = std::min(wake, a.deadline);
    wake = std::min(wake, fallback_at);
    if (deadline) wake = std::min(wake, *deadline);
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    std::vector<pollfd> fds;
    for (const Attempt& a : active) fds.push_back({a.fd.get(), POLLOUT, 0});
    fds.push_back({context.DoneFd(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) return Fail(errors::Wrap(errors::Errno(errno), "poll"));
    if (auto err = context.Err()) return Fail(*err);

    const auto now = Clock::now();
    for (size_t i = active.size(); i-- > 0;) {
      Attempt& a = active[i];
      const short revents = fds[i].revents;
      std::optional<Error> failed;
      if (revents != 0) {
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(a.fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error == 0) {
          sys::UniqueFd fd = std::move(a.fd);
          TRY(MakeBlocking(fd.get()));
          return fd;
        }
        failed = ConnectError(so_error);
      } else if (now >= a.deadline) {
        failed = errors::ErrIOTimeout;
      }
      if (failed) {
        const bool primary = a.primary;
        (primary ? first_error : first_fallback_error).emplace(*failed);
        active.erase(active.begin() + static_cast<long>(i));
        start_next(primary ? primaries : fallbacks, primary);
      }
    }
  }
}

// ---- The race ----------------------------------------------------------------

// Results of the attempts of one race. Unbounded, so an attempt never waits
// to deliver; an eventfd tells the racer that a result arrived.
class ResultQueue {
 public:
  ResultQueue() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ResultQueue() {
    if (event_fd_ >= 0) ::close(event_fd_);
  }
  void Push(Result<sys::UniqueFd> result) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(result));
    }
    cv_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(event_fd_, &one, sizeof one);
  }
  std::optional<Result<sys::UniqueFd>> TryPop() {
    std::lock_guard lock(mu_);
    if (results_.empty()) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(event_fd_, &drained, sizeof drained);
      return std::nullopt;
    }
    auto out = std::move(results_.front());
    results_.pop_front();
    return out;
  }
  Result<sys::UniqueFd> PopWaiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty(); });
    auto out = std::move(results_.front());
    results_.pop_front();
    return out;
  }
  int fd() const { return event_fd_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<sys::UniqueFd>> results_;  // Guarded by mu_.
  int event_fd_;
};

// Takes the results of `pending` attempts still running and closes every
// connection among them.
void CloseLosers(const std::shared_ptr<ResultQueue>& queue, int pending) {
  if (pending <= 0) return;
  safego::Go("netproxy.raceDial.closeLosers", [queue, pending] {
    for (int i = 0; i < pending; ++i) (void)queue->PopWaiting();
  });
}

Result<sys::UniqueFd> raceDial(const ctx::Context& context, const DialFunc& base, std::string_view network,
                               const std::vector<std::string>& targets, std::chrono::nanoseconds head_start) {
  const ctx::Cancelable derived = ctx::WithCancel(context);
  struct CancelOnExit {
    const ctx::Canceler& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{derived.cancel};

  auto queue = std::make_shared<ResultQueue>();
  size_t next = 0;
  int pending = 0;
  std::optional<Clock::time_point> timer;
  std::optional<Error> first_error;
  auto start_next = [&] {
    safego::Go("netproxy.raceDial", [queue, base, ctx = derived.context, network = std::string(network),
                                     target = targets[next]] { queue->Push(base(ctx, network, target)); });
    ++next;
    ++pending;
    timer = Clock::now() + head_start;
  };
  start_next();

  while (true) {
    while (auto result = queue->TryPop()) {
      --pending;
      if (result->has_value()) {
        derived.cancel();
        CloseLosers(queue, pending);
        return std::move(**result);
      }
      if (!first_error) first_error = result->error();
      if (next < targets.size()) {
        start_next();
      } else if (pending == 0) {
        return Fail(*first_error);
      }
    }
    if (auto err = context.Err()) {
      derived.cancel();
      CloseLosers(queue, pending);
      return Fail(*err);
    }
    if (timer && Clock::now() >= *timer) {
      if (next < targets.size()) {
        start_next();
      } else {
        timer.reset();
      }
      continue;
    }
    int timeout_ms = -1;
    if (timer) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    pollfd fds[2] = {{queue->fd(), POLLIN, 0}, {context.DoneFd(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
  }
}

Result<sys::UniqueFd> racingDial(const ctx::Context& context, const DialFunc& base, const LookupFunc& lookup,
                                 std::chrono::nanoseconds head_start, std::string_view network,
                                 std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split || ParseIP(split->first) || !network.starts_with("tcp")) return base(context, network, address);
  auto addresses = lookup(context, split->first);
  if (!addresses) return base(context, network, address);
  const std::vector<std::string> targets = raceTargets(*addresses, network, split->second);
  if (targets.size() < 2) return base(context, network, address);
  return raceDial(context, base, network, targets, head_start);
}

}  // namespace

LookupFunc SystemLookup() { return SystemLookupImpl; }

Result<sys::UniqueFd> Dialer::DialContext(const ctx::Context& context, std::string_view network,
                                          std::string_view address) const {
  auto wrap = [&](const Error& cause) {
    return Fail(errors::WrapText(fmt::format("dial {} {}: {}", network, address, cause.Text()), cause));
  };
  if (!network.starts_with("tcp")) return wrap(Error(fmt::format("unknown network {}", network)));
  auto split = SplitHostPort(address);
  if (!split) return wrap(split.error());
  int port = -1;
  if (!split->second.empty() && split->second.size() <= 5 &&
      std::ranges::all_of(split->second, [](char c) { return c >= '0' && c <= '9'; })) {
    port = std::stoi(split->second);
  }
  if (port < 0 || port > 65535) return wrap(Error(fmt::format("lookup port {}: invalid port", split->second)));

  ctx::Context dial_context = context;
  std::optional<ctx::Cancelable> with_deadline;
  std::optional<Clock::time_point> deadline;
  if (timeout > 0s) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    with_deadline = ctx::WithDeadline(context, *deadline);
    dial_context = with_deadline->context;
  }
  if (auto c = context.GetDeadline(); c && (!deadline || *c < *deadline)) deadline = *c;
  struct CancelOnExit {
    std::optional<ctx::Cancelable>& c;
    ~CancelOnExit() {
      if (c) c->cancel();
    }
  } cancel_on_exit{with_deadline};

  const LookupFunc& resolve = lookup ? lookup : SystemLookupImpl;
  auto addresses = resolve(dial_context, split->first);
  if (!addresses) {
    if (errors::Is(addresses.error(), ctx::ErrDeadlineExceeded) && !context.Done()) return wrap(errors::ErrIOTimeout);
    return wrap(addresses.error());
  }
  std::deque<IP> primaries;
  std::deque<IP> fallbacks;
  std::optional<bool> primary_is4;
  for (const IP& ip : *addresses) {
    if (!NetworkAdmits(network, ip)) continue;
    if (!primary_is4) primary_is4 = ip.Is4();
    (ip.Is4() == *primary_is4 ? primaries : fallbacks).push_back(ip);
  }
  if (primaries.empty()) return wrap(Error(fmt::format("no suitable address found")));
  auto fd = ConnectAll(context, std::move(primaries), std::move(fallbacks), static_cast<std::uint16_t>(port), deadline,
                       fallback_delay, keep_alive);
  if (!fd) return wrap(fd.error());
  return fd;
}

DialFunc Dialer::AsFunc() const {
  return [dialer = *this](const ctx::Context& context, std::string_view network, std::string_view address) {
    return dialer.DialContext(context, network, address);
  };
}

Dialer DefaultDialer() { return Dialer{.timeout = 30s, .keep_alive = 30s}; }

std::vector<std::string> raceTargets(const std::vector<IP>& addresses, std::string_view network,
                                     std::string_view port) {
  std::vector<std::string> targets;
  for (const IP& ip : addresses) {
    if (!NetworkAdmits(network, ip)) continue;
    targets.push_back(JoinHostPort(ip.String(), port));
    if (targets.size() == 6) break;
  }
  return targets;
}

DialFunc RacingDial(DialFunc base) { return RacingDialForTest(std::move(base), SystemLookupImpl, 300ms); }

DialFunc RacingDialForTest(DialFunc base, LookupFunc lookup, std::chrono::nanoseconds head_start) {
  return [base = std::move(base), lookup = std::move(lookup), head_start](
             const ctx::Context& context, std::string_view network, std::string_view address) {
    return racingDial(context, base, lookup, head_start, network, address);
  };
}

}  // namespace zolt::netproxy
