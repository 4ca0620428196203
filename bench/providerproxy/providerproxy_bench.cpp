// The provider proxy router against the same transfer straight to the
// loopback server, alternating within one run (x_direct):
//   BM_ConnectTunnel      32 MiB through a CONNECT tunnel (throughput)
//   BM_EventStreamFirst   time to the first server-sent event of a stream
//                         forwarded in absolute form (first-byte latency)
// The router reuses its pooled connection to the server, which the direct
// side never does; the test server writes the status and the first event as
// two segments, so on a reused connection the event may wait for a delayed
// acknowledgement. Read x_direct of the stream with that in mind.
//
//   bench_providerproxy --benchmark_min_time=1x

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "backend/adapters/sidecar/providerproxy/proxy_test_util.h"
#include "backend/adapters/sidecar/providerproxy/router.h"
#include "bench/support/interleaved.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace {

using namespace zolt;
using namespace zolt::sidecar::providerproxy;
using namespace zolt::sidecar::providerproxy::testutil;

constexpr std::size_t kBlobSize = 32u << 20;

// A server with a blob and an event stream, and a router that serves (one
// provider has a proxy) and sends loopback targets direct.
struct Fixture {
  testsupport::TempHome home;
  testsupport::LoopbackServer server;
  std::shared_ptr<providerProxyRouter> router;
  RouterAddress address;

  Fixture() {
    server.AddRoute({.path = "/blob", .reply = {.body = std::string(kBlobSize, 'b')}});
    server.AddRoute({.path = "/sse", .stream = [](const testsupport::HttpRequest&, testsupport::BodyStream& out) {
                       out.Begin(200, {{"Content-Type", "text/event-stream"}});
                       out.Write("data: first\n\n");
                       out.Pause(std::chrono::milliseconds(20));
                     }});
    if (!server.Start()) std::abort();
    home.Write("auth.yaml", "anthropic:\n  proxy_url: http://127.0.0.1:9\n");
    router = providerProxyRouter::Create(home.agent_home());
    address = SplitRouterURL(router->ensureStarted().value());
  }
};

Fixture& Shared() {
  static auto* fixture = new Fixture();
  return *fixture;
}

// Reads until the server closes after the body; counts the bytes only.
void ReadBlob(int fd, std::vector<char>& buffer) {
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total < kBlobSize) std::abort();
}

void BM_ConnectTunnel(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string get = "GET /blob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string authority = fmt::format("127.0.0.1:{}", f.server.port());
  std::vector<char> buffer(256 * 1024);
  bench::Interleaved(
      state, "direct",
      [&] {
        return bench::TimeNs([&] {
          sys::UniqueFd fd = ConnectLoopback(f.address.port);
          SendAll(fd.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n", authority,
                                        authority, f.address.authorization) +
                                get);
          ReadBlob(fd.get(), buffer);
        });
      },
      [&] {
        return bench::TimeNs([&] {
          sys::UniqueFd fd = ConnectLoopback(f.server.port());
          SendAll(fd.get(), get);
          ReadBlob(fd.get(), buffer);
        });
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobSize));
}
BENCHMARK(BM_ConnectTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EventStreamFirst(benchmark::State& state) {
  Fixture& f = Shared();
  bench::Interleaved(
      state, "direct",
      [&] {
        sys::UniqueFd fd = ConnectLoopback(f.address.port);
        return bench::TimeNs([&] {
          SendAll(fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nProxy-Authorization: {}\r\n\r\n",
                                        f.server.url("/sse"), f.address.authorization));
          std::string buffer;
          if (!ReadUntil(fd.get(), buffer, "data: first\n\n")) std::abort();
        });
      },
      [&] {
        sys::UniqueFd fd = ConnectLoopback(f.server.port());
        return bench::TimeNs([&] {
          SendAll(fd.get(), "GET /sse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
          std::string buffer;
          if (!ReadUntil(fd.get(), buffer, "data: first\n\n")) std::abort();
        });
      });
}
BENCHMARK(BM_EventStreamFirst)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
