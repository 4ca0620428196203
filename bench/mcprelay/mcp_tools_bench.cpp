// A server's tool list of 8 MiB read through the MCP relay service (the
// integration relay, then the record codec into the typed answer with its
// lists filled), against a bare libcurl GET of the same engine route with the
// same bearer token on a kept-alive connection, reading the same bytes,
// alternating within one run (x_bare_curl). The engine is the stand-in under
// the real supervisor, its answer scripted once before the first iteration.

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/modules/mcp/service/service.h"
#include "backend/modules/sidecar/relay/integration_relay.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "bench/support/bare_curl.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;
using namespace zolt;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

constexpr const char* kRoute = "/api/mcp/servers/big/tools";
constexpr std::size_t kAnswerBytes = 8 << 20;

// {"ok":true,"tools":[...]} of about kAnswerBytes: tools with a name, a
// description and a small schema each.
std::string ToolList() {
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  std::size_t size = 0;
  for (int i = 0; size < kAnswerBytes; ++i) {
    nlohmann::ordered_json tool = {{"name", "tool-" + std::to_string(i)},
                                   {"description", std::string(900, 'd')},
                                   {"inputSchema", {{"type", "object"}, {"required", nullptr}}}};
    size += tool.dump().size() + 1;
    tools.push_back(std::move(tool));
  }
  return nlohmann::ordered_json{{"ok", true}, {"tools", std::move(tools)}}.dump();
}

// One engine, one relay and one service for the whole binary.
struct Fixture {
  testsupport::TempHome home;
  sidecar::relay::testing::ScopedAdapters adapters;
  std::unique_ptr<sidecar::Supervisor> supervisor;
  std::unique_ptr<sidecar::relay::GatewayHTTPRelay> relay;
  std::optional<mcp::Service> service;
  std::string url;
  std::string authorization;

  Fixture() {
    ::setenv("ZOLT_CLI_BIN", ZOLT_ENGINE_STANDIN, 1);
    // The scripted answer needs the stand-in's test switch.
    ::setenv("ZOLT_STANDIN_TEST", "1", 1);
    const std::optional<int> port = loopbackport::PickUnused();
    if (!port) Die("no free loopback port");
    ::setenv("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(*port).c_str(), 1);
    supervisor = sidecar::Supervisor::New(home.agent_home());
    if (!supervisor->Start() || !supervisor->WaitForRunning(60s)) Die("the engine did not reach running");
    const std::string token = gatewayauth::ReadToken(home.agent_home()).value_or("");
    Script(token);
    relay = sidecar::relay::NewIntegrationRelay(supervisor.get());
    service.emplace(relay.get());
    url = supervisor->EndpointURL() + kRoute;
    authorization = "Authorization: Bearer " + token;
  }

  void Script(const std::string& token) {
    const nlohmann::json routes = {
        {"routes", {{{"method", "GET"}, {"path", kRoute}, {"replies", {{{"body", ToolList()}}}}}}}};
    auto request = gatewayauth::NewRequest(ctx::Context::Background(), supervisor->EndpointURL(), token, "PUT",
                                           "/api/standin/routes", routes.dump());
    if (!request) Die("bad script request");
    auto answer = gatewayauth::Send(gatewayauth::NoProxyClient(30s), std::move(*request), 1 << 20);
    if (!answer || answer->status_code != 200) Die("the answer could not be scripted");
  }

  static Fixture& Get() {
    // Made on first use; Close in main stops its engine before the program's
    // statics go, which the supervisor's logging still needs.
    static Fixture* fixture = new Fixture();
    return *fixture;
  }
  static void Close() {
    Fixture& f = Get();
    f.relay->Close();
    f.supervisor->Close();
  }
};

void BM_ListMcpServerToolsOf8MiB(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  bench::BareCurl bare(f.url, {f.authorization});
  Interleaved(
      state, "bare_curl",
      [&] {
        return TimeNs([&] {
          auto tools = f.service->ListMcpServerTools({.name = "big"});
          if (!tools || tools->tools->empty()) Die("the relayed list failed");
          benchmark::DoNotOptimize(tools);
        });
      },
      [&] { return TimeNs([&] { bare.Perform(nullptr, {200}); }); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAnswerBytes));
}
BENCHMARK(BM_ListMcpServerToolsOf8MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture::Close();
  benchmark::Shutdown();
  return 0;
}
