#include "backend/adapters/sidecar/egress/requester/requester.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar::egress {
namespace {

std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

struct LoopbackPair {
  sys::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sys::UniqueFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sys::UniqueFd served;
  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;
  LoopbackPair() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    server_port = LocalPort(listener.get());
    addr.sin_port = htons(server_port);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    served = sys::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    client_port = LocalPort(client.get());
  }
};

TEST(EgressRequester, NamesTheProcessHoldingTheClientSocket) {
  LoopbackPair pair;
  const EgressRequester who = requesterFromPorts("kernel_sidecar", pair.client_port, pair.server_port);
  EXPECT_EQ(who.lane, "kernel_sidecar");
  EXPECT_EQ(who.pid, ::getpid());
  const auto exe = sys::ReadLink("/proc/self/exe").value();
  EXPECT_EQ(who.process, egressProcessDisplayName(exe));
  EXPECT_FALSE(who.process.empty());
  EXPECT_EQ(requesterKey(who), "kernel_sidecar" + std::string(1, '\0') + std::to_string(::getpid()) +
                                   std::string(1, '\0') + who.process);

  // A connection that is gone, or an unknown port, names nobody.
  const std::uint16_t client_port = pair.client_port;
  const std::uint16_t server_port = pair.server_port;
  pair.client = sys::UniqueFd();
  pair.served = sys::UniqueFd();
  const EgressRequester gone = requesterFromPorts("kernel_sidecar", client_port, server_port);
  EXPECT_EQ(gone.pid, 0);
  EXPECT_EQ(gone.process, "");
  EXPECT_EQ(requesterKey(gone), "kernel_sidecar" + std::string(1, '\0') + "unresolved");
  EXPECT_EQ(requesterFromPorts("lane", 0, server_port).pid, 0);
}

TEST(EgressRequester, OnlyTheLoopbackRowWithBothPortsMatches) {
  // Ports 0x9C40 = 40000 (client) and 0x1F90 = 8080 (proxy).
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0200007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   2: 0100007F:9C40 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0\n"
      "   3: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n"
      "   4: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 444 1 0\n"
      "   5: garbage\n";
  struct Case {
    std::uint16_t client;
    std::uint16_t server;
    std::optional<std::uint64_t> inode;
  };
  for (const Case& c : std::vector<Case>{{40000, 8080, 444}, {8080, 40000, 111}, {40000, 8081, 333}, {1, 2, {}}}) {
    EXPECT_EQ(socketInodeFromTCPTable(table, c.client, c.server), c.inode) << c.client << "->" << c.server;
  }
  EXPECT_EQ(socketInodeFromTCPTable("", 1, 2), std::nullopt);
}

TEST(EgressRequester, DisplayNamesAndPorts) {
  struct Case {
    std::string path;
    std::string name;
  };
  std::string han;
  for (int i = 0; i < 70; ++i) han += "\xe4\xb8\xad";  // U+4E2D
  const std::vector<Case> cases = {
      {"/usr/bin/curl", "curl"},     {"  /usr/bin/curl\n", "curl"}, {"C:\\Tools\\app\\", "app"},
      {"///", ""},                   {"/", ""},                      {".", ""},
      {"", ""},                      {"plain", "plain"},             {"/opt/" + han, han.substr(0, 64 * 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(egressProcessDisplayName(c.path), c.name) << c.path;

  EXPECT_EQ(loopbackPortOf("127.0.0.1:8080"), 8080);
  EXPECT_EQ(loopbackPortOf("[::1]:65535"), 65535);
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:8x", "127.0.0.1:"}) {
    EXPECT_EQ(loopbackPortOf(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zolt::sidecar::egress
