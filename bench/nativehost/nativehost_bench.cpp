// Round trip of a signed `check` through the native host's loopback endpoint
// with 64 requests in flight (each on its own connection), against a request
// of the same size through the same listener that is refused before any
// signature work (no sequence header), so the difference is what signing,
// verification, the replay window, decoding and the dispatch cost. Each
// iteration sends one batch of 64; the counters are the per-request p50 and
// p99 in microseconds over all batches.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/frames/frames.h"
#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/primitives/applog/level.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace nh = zolt::nativehost;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_nativehost: %s\n", what);
  std::abort();
}

struct Host {
  std::unique_ptr<nh::Service> service;
  std::unique_ptr<nh::Listener> listener;
  std::optional<nh::Launch> launch;
  std::string host_port;
  std::atomic<std::uint64_t> sequence{1};
  std::string scope_handle;

  struct Reply {
    int status = 0;
    std::string body;
  };

  Reply Send(const std::string& body, bool sign) {
    const nh::Bootstrap& b = launch->bootstrap();
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->port()));
    http::request<http::string_body> request{http::verb::post, std::string(nh::kRecursivePath), 11};
    request.set(http::field::host, host_port);
    request.set("X-Zolt-Native-Launch", b.launch_id);
    request.set("X-Zolt-Native-Listener", b.listener_id);
    if (sign) {
      const std::uint64_t seq = sequence.fetch_add(1);
      request.set("X-Zolt-Native-Sequence", std::to_string(seq));
      request.set("X-Zolt-Native-Signature",
                  nh::Sign(b.secret, nh::RequestFrameForPath(b.launch_id, b.listener_id, seq, nh::kRecursivePath, body)));
    } else {
      // Same header bytes, minus the one that lets it past the refusal.
      request.set("X-Zolt-Native-Signature", std::string(64, '0'));
    }
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {static_cast<int>(response.result_int()), response.body()};
  }

  static std::string Envelope(const std::string& op, const char* member, const json& payload) {
    json body = {{"version", 1}, {"op", op}};
    if (member != nullptr) body[member] = payload;
    return body.dump();
  }
};

Host& SharedHost() {
  static Host* host = [] {
    zolt::applog::SetBackendThreshold(zolt::applog::Level::kError);
    auto* h = new Host;
    nh::Service::Config config;
    config.enabled = [] { return true; };
    config.evaluate = [](const zolt::ctx::Context&, const nh::Scope&, const nh::Check&) {
      return nh::Decision{.effect = "allow", .reason = "bench", .key = "", .source = "", .decision_id = ""};
    };
    h->service = std::make_unique<nh::Service>(std::move(config));
    auto listener = nh::Listener::Start(*h->service, {});
    if (!listener) Die("listener");
    h->listener = std::move(*listener);
    auto launch = h->service->BeginLaunch("/bench", 1);
    if (!launch || !launch->has_value()) Die("launch");
    h->launch.emplace(std::move(**launch));
    const nh::Bootstrap& b = h->launch->bootstrap();
    h->host_port = "127.0.0.1:" + std::to_string(h->listener->port());
    const auto ready = h->Send(Host::Envelope("ready", "ready",
                                              {{"launchId", b.launch_id}, {"listenerId", b.listener_id},
                                               {"agentDir", b.agent_dir}, {"generation", b.generation}}),
                               true);
    if (ready.status != 200) Die("ready");
    const auto bound = h->Send(Host::Envelope("bind_scope", "scope",
                                              {{"sessionId", "s"}, {"surface", "code"}, {"turnId", "t"},
                                               {"fanoutId", "f"}, {"postureGeneration", 1}}),
                               true);
    h->scope_handle = json::parse(bound.body).value("scopeHandle", "");
    if (h->scope_handle.empty()) Die("bind_scope");
    return h;
  }();
  return *host;
}

std::string CheckBody(const Host& host) {
  return Host::Envelope("check", "check",
                        {{"scopeHandle", host.scope_handle}, {"operationId", "op"}, {"action", "tool_dispatch"},
                         {"stage", "dispatch"}, {"requestDigest", std::string(64, 'a')}, {"postureGeneration", 1},
                         {"target", {{"tool", "bash"}}}});
}

void RunBatches(benchmark::State& state, bool sign, int want_status) {
  Host& host = SharedHost();
  const std::string body = CheckBody(host);
  std::vector<double> micros;
  std::mutex mu;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kInFlight; ++i) {
      threads.emplace_back([&] {
        const auto start = Clock::now();
        const auto reply = host.Send(body, sign);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (reply.status != want_status) Die("unexpected status");
        std::lock_guard lock(mu);
        micros.push_back(us);
      });
    }
    for (auto& t : threads) t.join();
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_SignedCheck64(benchmark::State& state) { RunBatches(state, true, 200); }
void BM_UnsignedSameSize64(benchmark::State& state) { RunBatches(state, false, 401); }

BENCHMARK(BM_SignedCheck64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsignedSameSize64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
