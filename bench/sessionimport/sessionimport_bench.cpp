// One signed `import_prepare` round trip through the native host's session
// import route (signature, replay window, strict decoding, the port's
// binding, governance check and admission commit, the audit call, the signed
// answer), against a bare loopback POST of the same bytes and headers to a
// server that answers at once (x_bare_post), so the ratio shows what the
// import path adds to the HTTP exchange itself.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/frames/frames.h"
#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/admission/admission.h"
#include "backend/modules/managed-settings/flagsapi/flags_api.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/sessionimport/audit.h"
#include "backend/modules/sessionimport/port.h"
#include "backend/primitives/applog/level.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace nh = zolt::nativehost;
namespace si = zolt::sessionimport;
using json = nlohmann::json;

// An audit port that reserves without keeping anything.
class NullAudit final : public si::DurableSessionImport {
 public:
  bool Armed() override { return true; }
  zolt::Result<si::SessionImportReservation> CancelPreparedSessionImport(const si::SessionImportCancellation&) override {
    return si::SessionImportReservation{};
  }
  zolt::Result<si::SessionImportReceipt> FinalizeSessionImport(const si::SessionImportFact&) override {
    return si::SessionImportReceipt{};
  }
  zolt::Result<std::vector<si::SessionImportReservation>> ListSessionImportReservations() override {
    return std::vector<si::SessionImportReservation>{};
  }
  zolt::Result<void> NativeSessionImportReceiptStored(const si::SessionImportReceipt&) override { return {}; }
  zolt::Result<si::SessionImportReservation> PrepareSessionImport(const si::SessionImportPrepare& p) override {
    si::SessionImportReservation r;
    r.preparation_id = "prep-" + p.operation_id;
    r.state = "prepared";
    return r;
  }
};

struct Reply {
  int status = 0;
  std::string body;
};

Reply Post(std::uint16_t port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
           const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  request.keep_alive(false);
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

struct Rig {
  zolt::testsupport::TempHome home;
  zolt::clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  zolt::managedsettings::ManagedSettings policy{zolt::managedsettings::ManagedSettings::Options{
      .default_path = home.Write("managed-settings.json", "{}"), .clock = &clock}};
  zolt::admission::Admissions admissions{policy};
  std::shared_ptr<zolt::featureflags::FeatureFlagsAPI> flags =
      zolt::featureflags::NewFeatureFlagsAPI(home.agent_home(), policy, &admissions);
  std::shared_ptr<si::SessionImportPort> port = si::NewSessionImportPort(flags, [] { return std::string("bench"); });
  nh::Service service{[] {
    nh::Service::Config config;
    config.enabled = [] { return true; };
    config.identity = [] { return std::string("actor"); };
    config.identity_scope = [] { return std::string("org"); };
    return config;
  }()};
  std::unique_ptr<nh::Listener> listener;
  std::optional<nh::Launch> launch;
  std::uint64_t sequence = 1;
  std::string binding_id;
  json authority;

  // The signed headers of the next request on `target`.
  std::vector<std::pair<std::string, std::string>> Signed(std::string_view target, const std::string& body) {
    const nh::Bootstrap& b = launch->bootstrap();
    const std::uint64_t seq = sequence++;
    return {{"X-Zolt-Native-Launch", b.launch_id},
            {"X-Zolt-Native-Listener", b.listener_id},
            {"X-Zolt-Native-Sequence", std::to_string(seq)},
            {"X-Zolt-Native-Signature", nh::Sign(b.secret, nh::RequestFrameForPath(b.launch_id, b.listener_id, seq,
                                                                                   target, body))}};
  }
  json Import(const std::string& op, const json& payload) {
    const std::string body = json{{"version", 1}, {"protocol", "session-import/v1"}, {"op", op}, {"payload", payload}}.dump();
    const Reply reply = Post(listener->port(), std::string(nh::kSessionImportPath), Signed(nh::kSessionImportPath, body), body);
    if (reply.status != 200) zolt::bench::Die(op + " answered " + std::to_string(reply.status) + ": " + reply.body);
    return json::parse(reply.body);
  }

  Rig() {
    zolt::applog::SetBackendThreshold(zolt::applog::Level::kError);
    si::SetDurableSessionImport(std::make_shared<NullAudit>());
    service.SetSessionImportPort(port);
    auto started = nh::Listener::Start(service, {});
    if (!started) zolt::bench::Die("listener");
    listener = std::move(*started);
    auto begun = service.BeginLaunch(home.agent_home().string(), 1);
    if (!begun || !begun->has_value()) zolt::bench::Die("launch");
    launch.emplace(std::move(**begun));
    const nh::Bootstrap& b = launch->bootstrap();
    const std::string ready = json{{"version", 1},
                                   {"op", "ready"},
                                   {"ready", {{"launchId", b.launch_id}, {"listenerId", b.listener_id},
                                              {"agentDir", b.agent_dir}, {"generation", b.generation}}}}
                                  .dump();
    if (Post(listener->port(), std::string(nh::kRecursivePath), Signed(nh::kRecursivePath, ready), ready).status != 200) {
      zolt::bench::Die("ready");
    }
    const json bound = Import("import_bind", json::object());
    binding_id = bound["bindingId"];
    authority = bound["authority"];
    Import("import_state_applied", {{"binding", {{"bindingId", binding_id}, {"epoch", authority["epoch"]}}}});
  }
  ~Rig() {
    listener->Close();
    port->Close();
    si::SetDurableSessionImport(nullptr);
  }
};

void BM_ImportPrepareRoundTrip(benchmark::State& state) {
  Rig rig;
  zolt::testsupport::LoopbackServer bare;
  bare.AddRoute({.path = std::string(nh::kSessionImportPath), .reply = {.body = "{}"}});
  if (!bare.Start()) zolt::bench::Die("bare server");
  std::uint64_t n = 0;
  const auto prepare_body = [&] {
    const std::string session = "s" + std::to_string(++n);
    return json{{"version", 1},
                {"protocol", "session-import/v1"},
                {"op", "import_prepare"},
                {"payload",
                 {{"prepare",
                   {{"bindingId", rig.binding_id}, {"operationId", "op-" + session}, {"publicationId", "pub-" + session},
                    {"sessionId", session}, {"source", "codex"}, {"messageCount", 12},
                    {"epoch", rig.authority["epoch"]}, {"nativeGeneration", 1},
                    {"baseRevocationSerial", rig.authority["baseRevocationSerial"]},
                    {"extendedRevocationSerial", rig.authority["extendedRevocationSerial"]}}}}}}
        .dump();
  };
  std::string last_body;
  std::vector<std::pair<std::string, std::string>> last_headers;
  const std::string target(nh::kSessionImportPath);
  zolt::bench::Interleaved(
      state, "bare_post",
      [&] {
        // Signing happens outside the timed part, as the engine's would.
        last_body = prepare_body();
        last_headers = rig.Signed(nh::kSessionImportPath, last_body);
        return zolt::bench::TimeNs([&] {
          const Reply reply = Post(rig.listener->port(), target, last_headers, last_body);
          if (reply.status != 200 || reply.body.find("reservationId") == std::string::npos) {
            zolt::bench::Die("prepare failed: " + reply.body);
          }
        });
      },
      [&] {
        if (last_body.empty()) {
          last_body = prepare_body();
          last_headers = rig.Signed(nh::kSessionImportPath, last_body);
        }
        return zolt::bench::TimeNs([&] {
          if (Post(bare.port(), target, last_headers, last_body).status != 200) zolt::bench::Die("bare post failed");
        });
      });
}
BENCHMARK(BM_ImportPrepareRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
