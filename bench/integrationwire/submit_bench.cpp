// A user's turn handed to the engine through the integration wire's command
// plane (switch read, admission, gateway choice, route memory, the verified
// relay, receipt decoding), against a bare libcurl POST of the same command
// body to the same route with the same bearer token on a kept-alive
// connection of its own, alternating within one run (x_bare_curl). The
// engine is the stand-in under the real supervisor; each call carries a
// fresh command id, so the engine runs every turn instead of replaying one.
// The wire's relay re-proves the engine every few seconds on the real clock,
// as it does in the program; that share is in the figure.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/boot/integrationwire/integration_wire.h"
#include "backend/modules/session/service/command_wire.h"
#include "backend/modules/sidecar/relay/relay_testing.h"
#include "bench/support/bare_curl.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "bench/support/standin_engine.h"
#include "testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;
using namespace zolt;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

constexpr const char* kFrame = R"({"type":"user_message","text":"hello"})";

// One engine, one wire and one conversation for the whole binary.
struct Fixture {
  testsupport::TempHome home;
  sidecar::relay::testing::ScopedAdapters adapters;
  std::shared_ptr<sidecar::Supervisor> supervisor;
  std::shared_ptr<appwiring::integrationwire::IntegrationWire> wire;
  std::shared_ptr<session::SessionCommandAPI> commands;
  std::string session_id;
  std::string url;
  std::string authorization;

  Fixture() {
    supervisor = bench::RunningStandinEngine(home.agent_home());
    home.Write("desktop/pre_switches.json", R"({"version":1,"overrides":{"unified-session-event-stream":true}})");
    wire = appwiring::integrationwire::IntegrationWire::New(
        {.supervisor = supervisor,
         .pre_switches = std::make_shared<const session::PreSwitches>(session::PreSwitches::Options{
             .file = home.agent_home() / "desktop" / "pre_switches.json", .overrides_honoured = true})});
    commands = wire->SessionCommand();
    auto created = commands->CreateSession({.creation_request_id = "bench", .request_id = "r-bench", .surface = "chat"});
    if (!created) Die("the session was not created: " + created.error().Text());
    session_id = created->session_id;
    url = supervisor->EndpointURL() + "/api/agent/sessions/" + session_id + "/commands";
    authorization = "Authorization: Bearer " + gatewayauth::ReadToken(home.agent_home()).value_or("");
  }
  static Fixture& Get() {
    // Made on first use; Close in main stops its engine before the program's
    // statics go, which the supervisor's logging still needs.
    static Fixture* fixture = new Fixture();
    return *fixture;
  }
  static void Close() {
    Fixture& f = Get();
    for (shutdown::Owner& owner : appwiring::integrationwire::ShutdownOwners(f.wire.get())) {
      owner.run(ctx::Context::Background());
    }
    f.supervisor->Close();
  }
};

session::SessionCommandRequestDto Turn(const std::string& command_id) {
  return {.schema_version = 1,
          .command_id = command_id,
          .request_id = "r-" + command_id,
          .session_id = Fixture::Get().session_id,
          .frame_json = kFrame};
}

// The baseline: the same command body POSTed by a bare handle. The body is
// made before the clock starts: the wire's figure includes making it, the
// baseline's does not.
double BarePost(bench::BareCurl& bare, const std::string& command_id) {
  const std::string request = session::CommandBody(Turn(command_id));
  return TimeNs([&] { bare.Perform(&request, {200, 202}); });
}

void BM_SubmitThroughTheWire(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  bench::BareCurl bare(f.url, {f.authorization, "Content-Type: application/json"});
  long next = 0;
  Interleaved(
      state, "bare_curl",
      [&] {
        const session::SessionCommandRequestDto turn = Turn("wire-" + std::to_string(++next));
        return TimeNs([&] {
          auto receipt = Fixture::Get().commands->Submit(turn);
          if (!receipt || receipt->state != "succeeded") {
            Die("submit failed: " + (receipt ? receipt->state : receipt.error().Text()));
          }
        });
      },
      [&] { return BarePost(bare, "bare-" + std::to_string(++next)); });
}
BENCHMARK(BM_SubmitThroughTheWire)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Fixture::Close();
  benchmark::Shutdown();
  return 0;
}
