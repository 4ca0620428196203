// The port behind the real native host: the engine stand-in, started with the
// launch's bootstrap, is told through its test route to post framed
// session-import requests signed with the delivered keys; the answers come
// back signed and are checked by the stand-in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/frames/frames.h"
#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/modules/sessionimport/audit.h"
#include "backend/modules/sessionimport/port.h"
#include "backend/modules/sessionimport/recording_audit_testing.h"
#include "backend/modules/sessionimport/requests_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionimport {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStandin = ZOLT_ENGINE_STANDIN;

struct Reply {
  int status = 0;
  json body;
  std::size_t bytes = 0;
  bool verified = false;
};

// The native host on loopback with the port installed, one launch, and the
// engine stand-in holding that launch's bootstrap.
class Rig {
 public:
  Rig() : service_(Config()) {
    SetDurableSessionImport(audit);
    service_.SetSessionImportPort(port);
    auto listener = nativehost::Listener::Start(service_, {});
    EXPECT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    auto launch = service_.BeginLaunch(home.agent_home().string(), 7);
    EXPECT_TRUE(launch.has_value() && launch->has_value());
    launch_.emplace(std::move(**launch));
    home.Write("standin-engine/behaviour.json",
               json{{"native_host_script", json::array({{{"op", "ready"}}, {{"op", "negotiate"}}})}}.dump());
    testsupport::ScopedEnv env;
    env.Set("ZOLT_STANDIN_TEST", "1");
    env.Set("ZOLT_NATIVE_HOST_BOOTSTRAP", "1");
    env.Set("ZOLT_GATEWAY_BIND", "127.0.0.1:0");
    auto child = testsupport::SpawnProgram(kStandin, {"gateway", "start", "--foreground"}, {.pipe_stdin = true});
    EXPECT_TRUE(child.has_value());
    child_.emplace(std::move(*child));
    auto bytes = nativehost::BootstrapBytes(launch_->bootstrap());
    EXPECT_TRUE(bytes.has_value());
    EXPECT_TRUE(child_->WriteStdin(*bytes).has_value());
    WaitReady();
  }
  ~Rig() {
    if (child_) {
      (void)child_->Kill();
      (void)child_->Wait();
    }
    listener_->Close();
    port->Close();
    SetDurableSessionImport(nullptr);
  }

  // One framed request through the stand-in's test route.
  Reply Import(const std::string& op, const json& payload = json::object()) {
    json call = {{"route", "session-import"}, {"op", op}};
    if (!payload.empty()) call["payload"] = payload;
    const json out = PostStandin("/api/standin/native-call", call.dump());
    Reply reply{.status = out.value("status", 0), .body = json::object(), .bytes = 0,
                .verified = out.value("verified", false)};
    const std::string body = out.value("body", "");
    reply.bytes = body.size();
    reply.body = json::parse(body, nullptr, false);
    return reply;
  }

  std::string Prefix() const {
    return launch_->bootstrap().launch_id + "/" + launch_->bootstrap().listener_id + "/";
  }

  testsupport::TempHome home;
  fs::path managed = home.Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  managedsettings::ManagedSettings policy{managedsettings::ManagedSettings::Options{.default_path = managed, .clock = &clock}};
  admission::Admissions admissions{policy};
  std::shared_ptr<featureflags::FeatureFlagsAPI> flags =
      featureflags::NewFeatureFlagsAPI(home.agent_home(), policy, &admissions);
  std::shared_ptr<SessionImportPort> port = NewSessionImportPort(flags, [] { return std::string("install-1"); });
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();

 private:
  static nativehost::Service::Config Config() {
    nativehost::Service::Config config;
    config.enabled = [] { return true; };
    config.identity = [] { return std::string("actor-1"); };
    config.identity_scope = [] { return std::string("org-1"); };
    return config;
  }

  void WaitReady() {
    const fs::path record = home.agent_home() / "standin-engine" / "runs" / std::to_string(child_->pid()) /
                            "native-host.jsonl";
    const fs::path endpoint = home.agent_home() / "gateway.endpoint.json";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const auto records = testsupport::TempHome::Read(record).value_or("");
      if (records.find(R"("script":"done")") != std::string::npos && fs::exists(endpoint)) break;
      std::this_thread::sleep_for(20ms);
    }
    const json facts = json::parse(testsupport::TempHome::Read(endpoint).value_or("{}"), nullptr, false);
    base_ = facts.value("http_base", "");
    token_ = testsupport::TempHome::Read(home.agent_home() / "gateway.token").value_or("");
    ASSERT_FALSE(base_.empty());
  }

  json PostStandin(const std::string& path, const std::string& body) {
    const std::string rest = base_.substr(std::string("http://").size());
    const std::string host = rest.substr(0, rest.find('/'));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve(host.substr(0, host.rfind(':')), host.substr(host.rfind(':') + 1)));
    http::request<http::string_body> request{http::verb::post, path, 11};
    request.set(http::field::host, host);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::authorization, "Bearer " + token_);
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(socket, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u) << parser.get().body();
    return json::parse(parser.get().body(), nullptr, false);
  }

  nativehost::Service service_;
  std::unique_ptr<nativehost::Listener> listener_;
  std::optional<nativehost::Launch> launch_;
  std::optional<testsupport::ChildProcess> child_;
  std::string base_, token_;
};


TEST(SessionImportThroughTheNativeHost, BindGovernanceAndReconcileEndToEnd) {
  Rig rig;
  const Reply bound = rig.Import("import_bind");
  ASSERT_EQ(bound.status, 200) << bound.body.dump();
  EXPECT_TRUE(bound.verified);
  EXPECT_EQ(bound.body["protocol"], "session-import/v1");
  EXPECT_EQ(bound.body["op"], "import_bind");
  const std::string id = bound.body["bindingId"];
  EXPECT_EQ(id, rig.Prefix() + "1");
  EXPECT_EQ(bound.body["protocols"], json({"session-import-governance.v1", "session-import-audit.v1"}));
  EXPECT_EQ(bound.body["authority"]["actorScope"]["actorId"], "actor-1");
  json authority = bound.body["authority"];
  ASSERT_EQ(rig.Import("import_state_applied", {{"binding", {{"bindingId", id}, {"epoch", authority["epoch"]}}}})
                .body["appliedEpoch"],
            authority["epoch"]);
  EXPECT_EQ(rig.Import("import_prepare", PreparePayload(id, "trae", authority, "s1")).body["reservationId"], "p1");

  // The extended flag turned off: its change hook tells the port.
  featureflags::InstallChangeHooks(rig.flags.get(), {{"sessionImportExtendedSources", {[port = std::weak_ptr(rig.port)] {
                                                         if (const auto live = port.lock()) live->Changed();
                                                       }}}});
  ASSERT_TRUE(rig.flags->Set("sessionImportExtendedSources", false));
  const json now = rig.Import("import_state", {{"binding", {{"bindingId", id}}}}).body["authority"];
  EXPECT_EQ(now["extendedRevocationSerial"], 1);
  EXPECT_GT(now["epoch"].get<int>(), authority["epoch"].get<int>());
  EXPECT_EQ(now["extendedAllowed"], false);
  const Reply refused = rig.Import("import_prepare", PreparePayload(id, "trae", authority, "s2"));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body["errorCode"], "governance_changed");
  EXPECT_EQ(rig.audit->prepares.size(), 1u);

  // Reconcile pages after a cursor.
  rig.audit->reservations.clear();
  for (const char* r : {"a", "b", "c"}) {
    rig.audit->Add({.preparation_id = r, .operation_id = std::string("op-") + r, .publication_id = std::string("pub-") + r,
                    .source = "codex", .native_session_id = std::string("s-") + r, .native_generation = 1,
                    .state = "prepared"});
  }
  const Reply page = rig.Import("import_reconcile", {{"reconcile", {{"bindingId", id}, {"limit", 5}, {"cursor", "after:b"}}}});
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(page.body["reservations"].size(), 1u);
  EXPECT_EQ(page.body["reservations"][0]["reservationId"], "c");

  // A fence equal to the native generation: a conflict, nothing cancelled.
  const json completion = {
      {"reconciliationId", "rec-1"},
      {"executorLease", 1},
      {"currentScanned", true},
      {"trashScanned", true},
      {"retirementScanned", true},
      {"absent", {{{"sessionId", "s-a"}, {"nativeGeneration", 1}, {"operationId", "op-a"},
                   {"publicationId", "pub-a"}, {"reservationId", "a"}}}},
      {"storageFences", {{{"sessionId", "s-a"}, {"generation", 1}}}}};
  const Reply conflict =
      rig.Import("import_reconcile", {{"reconcile", {{"bindingId", id}, {"limit", 5}, {"completion", completion}}}});
  EXPECT_EQ(conflict.body["errorCode"], "audit_conflict") << conflict.body.dump();
  EXPECT_TRUE(rig.audit->cancelled.empty());

  // A hundred reservations with ids of 256 characters page under the host's cap.
  rig.audit->reservations.clear();
  for (int i = 0; i < 100; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    rig.audit->Add({.preparation_id = "r" + n, .operation_id = std::string(254, 'o') + n,
                    .publication_id = std::string(254, 'p') + n, .source = "codex",
                    .native_session_id = std::string(254, 's') + n, .native_generation = 1, .state = "prepared"});
  }
  std::size_t seen = 0;
  json fields = {{"bindingId", id}, {"limit", 100}};
  for (int pages = 0; pages < 100; ++pages) {
    const Reply one = rig.Import("import_reconcile", {{"reconcile", fields}});
    ASSERT_EQ(one.status, 200) << one.body.dump();
    EXPECT_LT(one.bytes, 65536u);
    seen += one.body["reservations"].size();
    if (!one.body.contains("nextCursor")) break;
    fields["cursor"] = one.body["nextCursor"];
  }
  EXPECT_EQ(seen, 100u);
}

TEST(SessionImportThroughTheNativeHost, SixtyFourPendingBindingsRefuseTheEngine) {
  Rig rig;
  for (int i = 0; i < 64; ++i) {
    nativehost::ImportPeer other;
    other.launch_id = "other-" + std::to_string(i);
    other.listener_id = "x";
    ASSERT_EQ(rig.port
                  ->Handle(ctx::Context::Background(), other,
                           {.version = 1, .protocol = "session-import/v1", .op = "import_bind", .payload = "{}"})
                  .error_code,
              "");
  }
  const Reply refused = rig.Import("import_bind");
  EXPECT_TRUE(refused.verified);
  EXPECT_EQ(refused.body["errorCode"], "native_pending_limit");
  EXPECT_FALSE(refused.body.contains("bindingId"));
}

}  // namespace
}  // namespace zolt::sessionimport
