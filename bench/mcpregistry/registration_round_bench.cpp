// One full registration round against the engine stand-in (six profile
// registrations through the boot registrar and EnsureApplied, the reload,
// then the policy sweep over every entry), against as many bare libcurl POSTs
// to the same engine as the round sends requests, on a kept-alive
// connection, alternating within one run (x_bare_post). Before each round the
// entries are removed (not timed), so every round writes and reloads.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/mcphttp/mcphttp.h"
#include "backend/adapters/mcpregistry/profiles/profiles.h"
#include "backend/adapters/mcpregistry/round/round.h"
#include "backend/adapters/mcpregistry/sweep/sweep.h"
#include "backend/adapters/mcpregistry/testing/engine.h"
#include "bench/support/bare_curl.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

namespace {

using namespace std::chrono_literals;
using namespace zolt;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;
using nlohmann::json;

const std::vector<std::string> kProfiles = {"zolt-sessions",    "computer-use",      "image-generation",
                                            "chart-generation", "speech-generation", "zolt-browser"};

struct Fixture {
  mcpregistry::testing::Engine engine;
  std::unique_ptr<mcphttp::Server> local = std::move(*mcphttp::Server::Listen("127.0.0.1:0", {}));
  std::thread serve;
  std::map<std::string, std::string> urls;
  mcpregistry::Registry registry{{.target = engine.source()}};
  std::unique_ptr<mcpregistry::ProfileRegistrar> profiles;
  std::unique_ptr<mcpregistry::PolicySweep> sweep;

  Fixture() {
    for (const std::string& name : kProfiles) urls[name] = "http://" + local->Address() + "/mcp/" + name + "/t";
    serve = std::thread([this] { (void)local->Serve(); });
    profiles = std::make_unique<mcpregistry::ProfileRegistrar>(
        registry, mcpregistry::LocalProfiles{
                      .url = [this](std::string_view name) { return urls[std::string(name)]; },
                      .self_check = [](const ctx::Context&, std::string_view) { return Ok(); },
                      .sessions_auto_approve = [] { return std::vector<std::string>{"list_sessions"}; },
                      .browser_auto_approve = [] { return std::vector<std::string>{"browser_snapshot"}; }});
    sweep = std::make_unique<mcpregistry::PolicySweep>(registry, mcpregistry::ScopeFacts{}, nullptr);
  }
  ~Fixture() {
    local->Close();
    serve.join();
  }

  void Clear() {
    for (const std::string& name : kProfiles) (void)engine.Call("DELETE", "/api/mcp/servers/" + name);
  }

  void Round() {
    const ctx::Context c = ctx::Context::Background();
    mcpregistry::RoundPlan plan;
    plan.groups.emplace_back();
    plan.groups[0].push_back({"session-mcp", [&] { return profiles->EnsureRegistered(c); }});
    plan.groups[0].push_back({"computer-use-mcp", [&] { return profiles->EnsureComputerUseRegistered(c); }});
    plan.groups[0].push_back({"image-generation-mcp", [&] { return profiles->EnsureImageGenerationRegistered(c); }});
    plan.groups[0].push_back({"chart-generation-mcp", [&] { return profiles->EnsureChartGenerationRegistered(c); }});
    plan.groups[0].push_back({"speech-generation-mcp", [&] { return profiles->EnsureSpeechGenerationRegistered(c); }});
    plan.groups[0].push_back({"browser-pane-mcp", [&] { return profiles->EnsureBrowserPaneRegistered(c); }});
    plan.sweep = mcpregistry::LabelledStep{"mcp-policy-sweep", [&] { return sweep->EnsurePolicySweep(c); }};
    const mcpregistry::GatewayBootRegistrar registrar{.deadline = std::chrono::system_clock::now() + 300s,
                                                     .interval = 1s, .hard_fail_attempts = 5};
    const mcpregistry::RoundOutcome outcome = mcpregistry::RunRegistrationRound(c, registry, registrar, plan);
    if (!outcome.failed.empty() || outcome.deferred) Die("the registration round failed");
  }
};

void BM_RegistrationRound(benchmark::State& state) {
  Fixture f;
  // How many requests one round sends: the baseline sends as many.
  f.Clear();
  const int before = f.engine.Requests();
  f.Round();
  const int requests = f.engine.Requests() - before;
  const mcpregistry::Target target = f.engine.target();
  bench::BareCurl bare(target.base_url + "/api/mcp/reload",
                       {"Authorization: Bearer " + target.token, "Content-Type: application/json"});
  const std::string empty = "{}";
  Interleaved(
      state, "bare_post",
      [&] {
        f.Clear();
        return TimeNs([&] { f.Round(); });
      },
      [&] {
        return TimeNs([&] {
          for (int i = 0; i < requests; ++i) bare.Perform(&empty, {200});
        });
      });
  state.counters["requests"] = requests;
}
BENCHMARK(BM_RegistrationRound)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
