#include "backend/primitives/netproxy/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace zolt::netproxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on one loopback address that accepts in the background and can
// tell whether the peer of an accepted connection has closed it.
class Listener {
 public:
  explicit Listener(const char* ip, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &in.sin_addr);
    socklen_t len = sizeof in;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len) == 0;
    port_ = ntohs(in.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

  // Accepts one connection and waits until its peer closes it; false when
  // either takes longer than `timeout`.
  bool AcceptedAndClosedWithin(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    pollfd cp{conn, POLLIN, 0};
    char byte = 0;
    const bool closed = ::poll(&cp, 1, static_cast<int>(timeout.count())) == 1 && ::read(conn, &byte, 1) == 0;
    ::close(conn);
    return closed;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

std::string PeerOf(const sys::UniqueFd& fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "?";
  const auto ip = IP::FromSockaddr(reinterpret_cast<sockaddr*>(&peer));
  return ip ? ip->String() : "?";
}

LookupFunc Answers(std::vector<std::string> ips) {
  return [ips](const ctx::Context&, std::string_view) -> Result<std::vector<IP>> {
    std::vector<IP> out;
    for (const auto& ip : ips) out.push_back(*ParseIP(ip));
    return out;
  };
}

// Records each call and its address, then dials for real.
struct RecordingBase {
  std::mutex mu;
  std::vector<std::string> calls;
  DialFunc Func() {
    return [this](const ctx::Context& c, std::string_view network, std::string_view address) {
      {
        std::lock_guard lock(mu);
        calls.push_back(std::string(network) + " " + std::string(address));
      }
      return Dialer{.timeout = 10s}.DialContext(c, network, address);
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(RaceTargets, FilterByNetworkAndCap) {
  const std::vector<IP> mixed = {*ParseIP("10.0.0.1"), *ParseIP("fd00::1"), *ParseIP("::ffff:10.0.0.2"),
                                 *ParseIP("fe80::1%eth0")};
  EXPECT_EQ(raceTargets(mixed, "tcp", "80"),
            (std::vector<std::string>{"10.0.0.1:80", "[fd00::1]:80", "10.0.0.2:80", "[fe80::1%eth0]:80"}));
  EXPECT_EQ(raceTargets(mixed, "tcp4", "80"), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
  EXPECT_EQ(raceTargets(mixed, "tcp6", "80"), (std::vector<std::string>{"[fd00::1]:80", "[fe80::1%eth0]:80"}));
  std::vector<IP> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(IP::V4(10, 0, 0, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(raceTargets(ten, "tcp", "1").size(), 6u);
}

TEST(RacingDial, CasesThatGoStraightToTheBaseDialer) {
  Listener server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    std::vector<std::string> answers;
    std::string network;
    std::string address;
  } cases[] = {
      {"IP literal", {"127.0.0.1", "127.0.0.2"}, "tcp", "127.0.0.1:" + port},
      {"one address", {"127.0.0.1"}, "tcp", "one.test:" + port},
      {"udp", {"127.0.0.1", "127.0.0.2"}, "udp", "two.test:" + port},
      {"tcp4 with only IPv6 answers", {"::1", "fd00::1"}, "tcp4", "six.test:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBase base;
    const DialFunc dial = RacingDialForTest(base.Func(), Answers(c.answers), 10s);
    (void)dial(ctx::Context::Background(), c.network, c.address);
    EXPECT_EQ(base.Calls(), std::vector<std::string>{c.network + " " + c.address});
  }
}

TEST(RacingDial, RefusedFirstAddressHandsOverAtOnce) {
  Listener server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  RecordingBase base;
  // A head start far beyond the test's patience: the second attempt must not wait for it.
  const DialFunc dial = RacingDialForTest(base.Func(), Answers({"127.0.0.2", "127.0.0.1"}), 60s);
  const auto start = Clock::now();
  auto conn = dial(ctx::Context::Background(), "tcp", "race.test:" + std::to_string(server.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(PeerOf(*conn), "127.0.0.1");
  EXPECT_EQ(base.Calls().size(), 2u);
}

TEST(RacingDial, SilentFirstAddressGetsTheHeadStart) {
  Listener server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  const std::string silent = "127.0.0.3:" + std::to_string(server.port());
  std::promise<void> silent_cancelled;
  // The silent address never answers: its attempt waits until the race gives it up.
  const DialFunc base = [&](const ctx::Context& c, std::string_view network, std::string_view address) {
    if (address == silent) {
      c.Wait();
      silent_cancelled.set_value();
      return Result<sys::UniqueFd>(Fail(*c.Err()));
    }
    return Dialer{.timeout = 10s}.DialContext(c, network, address);
  };
  constexpr auto kHeadStart = 200ms;
  const DialFunc dial = RacingDialForTest(base, Answers({"127.0.0.3", "127.0.0.1"}), kHeadStart);
  const auto start = Clock::now();
  auto conn = dial(ctx::Context::Background(), "tcp", "race.test:" + std::to_string(server.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_GE(Clock::now() - start, kHeadStart);
  EXPECT_EQ(PeerOf(*conn), "127.0.0.1");
  EXPECT_EQ(silent_cancelled.get_future().wait_for(10s), std::future_status::ready)
      << "the losing attempt is told to give up";
}

TEST(RacingDial, LateWinnerOfALostRaceIsClosed) {
  Listener winner("127.0.0.1");
  ASSERT_TRUE(winner.ok());
  Listener late("127.0.0.4", winner.port());
  ASSERT_TRUE(late.ok());
  const std::string late_address = "127.0.0.4:" + std::to_string(winner.port());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The first attempt connects, but only after the race is over.
  const DialFunc base = [&](const ctx::Context& c, std::string_view network, std::string_view address) {
    if (address == late_address) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return Dialer{.timeout = 10s}.DialContext(ctx::Context::Background(), network, address);
    }
    return Dialer{.timeout = 10s}.DialContext(c, network, address);
  };
  const DialFunc dial = RacingDialForTest(base, Answers({"127.0.0.4", "127.0.0.1"}), 50ms);
  auto conn = dial(ctx::Context::Background(), "tcp", "race.test:" + std::to_string(winner.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(PeerOf(*conn), "127.0.0.1");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(late.AcceptedAndClosedWithin(10s)) << "the loser's connection is closed";
}

TEST(RacingDial, AllFailingReturnsTheFirstErrorAndRacesSixAtMost) {
  Listener server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  std::vector<std::string> answers;
  for (int i = 11; i <= 20; ++i) answers.push_back("127.0.0." + std::to_string(i));
  RecordingBase base;
  const DialFunc dial = RacingDialForTest(base.Func(), Answers(answers), 60s);
  const std::string port = std::to_string(server.port());
  auto conn = dial(ctx::Context::Background(), "tcp", "ten.test:" + port);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "dial tcp 127.0.0.11:" + port + ": connect: connection refused");
  std::vector<std::string> want;
  for (int i = 11; i <= 16; ++i) want.push_back("tcp 127.0.0." + std::to_string(i) + ":" + port);
  EXPECT_EQ(base.Calls(), want);
}

TEST(RacingDial, EndedContextStopsTheRace) {
  const DialFunc hang = [](const ctx::Context& c, std::string_view, std::string_view) {
    c.Wait();
    return Result<sys::UniqueFd>(Fail(*c.Err()));
  };
  const DialFunc dial = RacingDialForTest(hang, Answers({"127.0.0.5", "127.0.0.6"}), 10ms);
  const ctx::Cancelable limited = ctx::WithTimeout(ctx::Context::Background(), 100ms);
  auto conn = dial(limited.context, "tcp", "slow.test:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::Is(conn.error(), ctx::ErrDeadlineExceeded)) << conn.error().Text();
}

TEST(Dialer, ConnectsRefusesAndTimesOut) {
  Listener server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  const Dialer dialer{.timeout = 5s};
  auto ok = dialer.DialContext(ctx::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(ok) << ok.error().Text();
  auto local = dialer.DialContext(ctx::Context::Background(), "tcp", "localhost:" + std::to_string(server.port()));
  ASSERT_TRUE(local) << local.error().Text();
  auto refused = dialer.DialContext(ctx::Context::Background(), "tcp", "127.0.0.7:" + std::to_string(server.port()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().ends_with(": connect: connection refused")) << refused.error().Text();
  auto bad = dialer.DialContext(ctx::Context::Background(), "tcp", "no-port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dial tcp no-port: address no-port: missing port in address");
  const ctx::Cancelable cancelled = ctx::WithCancel(ctx::Context::Background());
  cancelled.cancel();
  auto gone = dialer.DialContext(cancelled.context, "tcp", "name.invalid:80");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ctx::ErrCanceled)) << gone.error().Text();
}

TEST(SystemLookup, AnswersLiteralsAndLocalhost) {
  auto literal = SystemLookup()(ctx::Context::Background(), "127.0.0.9");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->size(), 1u);
  auto local = SystemLookup()(ctx::Context::Background(), "localhost");
  ASSERT_TRUE(local) << local.error().Text();
  for (const IP& ip : *local) EXPECT_TRUE(ip.IsLoopback()) << ip.String();
}

}  // namespace
}  // namespace zolt::netproxy
