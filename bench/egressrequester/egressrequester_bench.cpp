// Naming the process behind one egress proxy connection while this process
// holds 10,000 open loopback sockets (5,000 connections, both ends), against
// one read of /proc/net/tcp in the same run (x_tcp_table_read). The lookup
// reads the table once and then scans this process's descriptors, so the
// ratio shows what the descriptor scan adds to the table read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/adapters/sidecar/egress/requester/requester.h"
#include "backend/primitives/sys/unique_fd.h"
#include "bench/support/interleaved.h"

namespace {

using namespace zolt;
using namespace zolt::sidecar::egress;

constexpr int kConnections = 5000;

std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

struct Sockets {
  sys::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::vector<sys::UniqueFd> ends;
  std::uint16_t server_port = 0;
  std::uint16_t last_client_port = 0;

  Sockets() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * kConnections + 64) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(listener.get(), 128) != 0) std::abort();
    server_port = LocalPort(listener.get());
    addr.sin_port = htons(server_port);
    for (int i = 0; i < kConnections; ++i) {
      sys::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
      sys::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!served) std::abort();
      last_client_port = LocalPort(client.get());
      ends.push_back(std::move(client));
      ends.push_back(std::move(served));
    }
  }
};

void BM_RequesterLookup(benchmark::State& state) {
  static auto* sockets = new Sockets();
  zolt::bench::Interleaved(
      state, "tcp_table_read",
      [&] {
        return zolt::bench::TimeNs([&] {
          const EgressRequester who =
              requesterFromPorts("kernel_sidecar", sockets->last_client_port, sockets->server_port);
          if (who.pid != ::getpid()) std::abort();
        });
      },
      [] {
        return zolt::bench::TimeNs([] {
          if (!readProcNetTCP()) std::abort();
        });
      });
}
BENCHMARK(BM_RequesterLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
