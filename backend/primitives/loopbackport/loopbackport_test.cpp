#include "backend/primitives/loopbackport/loopbackport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace zolt::loopbackport {
namespace {

int PortOf(const sys::UniqueFd& fd) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  return ntohs(bound.sin_port);
}

TEST(Bindable, OnlyAListenerOrAnExclusiveBindHoldsThePort) {
  const sys::UniqueFd listener = ListenLoopback(0, /*reuse_address=*/true);
  ASSERT_TRUE(listener.valid());
  EXPECT_FALSE(Bindable(PortOf(listener)));

  // Another process checking the same port at this moment holds it bound with
  // address reuse, not listening: the port is still free for us.
  sys::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ASSERT_EQ(::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(Bindable(PortOf(probe)));

  const std::optional<int> unused = PickUnused();
  ASSERT_TRUE(unused.has_value());
  EXPECT_TRUE(Bindable(*unused));
  EXPECT_FALSE(Bindable(-1));
  EXPECT_FALSE(Bindable(65536));
}

}  // namespace
}  // namespace zolt::loopbackport
