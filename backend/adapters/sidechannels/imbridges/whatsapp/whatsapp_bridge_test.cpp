#include "backend/adapters/sidechannels/imbridges/whatsapp/whatsapp_bridge.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/noderuntime/lookup.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile_testing.h"
#include "backend/adapters/sidechannels/imbridges/whatsapp/whatsapp_config.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::whatsappbridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kQuoteKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

imloopback::IMLoopback FreePorts() {
  imloopback::IMLoopback ports;
  ports.weixin_bridge_rpc = loopbackport::PickUnused().value_or(0);
  ports.weixin_webhook = loopbackport::PickUnused().value_or(0);
  ports.whatsapp_bridge = loopbackport::PickUnused().value_or(0);
  ports.whatsapp_webhook = loopbackport::PickUnused().value_or(0);
  return ports;
}

std::string EnvValue(const envcontract::EnvList& env, std::string_view name) {
  std::string found = "<unset>";
  for (const std::string& entry : env) {
    if (entry.starts_with(std::string(name) + "=")) found = entry.substr(name.size() + 1);
  }
  return found;
}

class WhatsAppBridgeTest : public ::testing::Test {
 protected:
  WhatsAppBridgeTest() { SetUpInstallation(); }
  // The executable, the script directory with its library and runtime, and
  // a configured bridge secret; the script records every run.
  void SetUpInstallation() {
    fs::create_directories(app_ / "bin");
    WriteFile(app_ / "bin" / "zolt", "");
    fs::create_directories(BridgeDir() / "runtime");
    fs::create_directories(BridgeDir() / "node_modules" / "@whiskeysockets" / "baileys");
    fs::copy_file(ZOLT_NODE_STANDIN, BridgeDir() / "runtime" / "node", fs::copy_options::overwrite_existing);
    WriteFile(BridgeDir() / "bridge.ts", Json{{"record_dir", (app_ / "records").string()}}.dump());
    noderuntime::SetExecutablePathForTest(app_ / "bin" / "zolt");
    WriteFile(home_.agent_home() / "settings.json",
              Json{{"config",
                    {{"whatsapp",
                      {{"instances", {{"desktop-baileys", {{"transport", "baileys"}, {"bridgeSecret", "bridge-s3cret"}}}}}}}}}}
                  .dump());
  }
  ~WhatsAppBridgeTest() override { noderuntime::SetExecutablePathForTest({}); }

  fs::path BridgeDir() const { return app_ / "bin" / "resources" / "whatsapp-baileys-bridge"; }
  fs::path DataDir() const { return WhatsAppBaileysDataDir(home_.agent_home()); }
  BridgeOptions Options() const {
    return {.ports = [ports = ports_](const fs::path&) { return ports; },
            .quote_send_key = [] { return std::string(kQuoteKey); }};
  }
  std::vector<Json> Runs() const {
    std::vector<Json> runs;
    if (!fs::exists(app_ / "records")) return runs;
    for (const auto& entry : fs::directory_iterator(app_ / "records")) {
      if (entry.path().extension() == ".json") runs.push_back(Json::parse(ReadFile(entry.path())));
    }
    return runs;
  }

  testsupport::TempHome home_;
  fs::path app_ = home_.root() / "app";
  imloopback::IMLoopback ports_ = FreePorts();
};

TEST_F(WhatsAppBridgeTest, TheQuoteSendKeyReachesTheChildOnlyOnItsStandardInput) {
  testsupport::ScopedEnv env_guard;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
    env_guard.Set(name, std::nullopt);  // No proxy: no relay.
  }
  // An inherited key must never reach the child through its environment.
  env_guard.Set("ZOLT_WHATSAPP_QUOTE_SEND_KEY", "inherited-key");
  WriteFile(BridgeDir() / "bridge.ts", Json{{"record_dir", (app_ / "records").string()},
                                            {"listen_env", "ZOLT_WHATSAPP_BAILEYS_BRIDGE_PORT"},
                                            {"markers_env", "ZOLT_WHATSAPP_BAILEYS_BRIDGE_DATA_DIR"},
                                            {"read_stdin_line", true}}
                                           .dump());
  auto bridge = WhatsAppBaileysBridge::New(home_.agent_home(), Options());
  std::vector<std::string> snapshots;
  bridge->SetServiceHooks({.pre_switch = [](std::string_view, bool) { return true; },
                           .before_spawn = [&](const std::vector<std::string>& tokens) -> Result<void> {
                             snapshots.push_back(fmt::format("{}", fmt::join(tokens, ",")));
                             return Ok();
                           },
                           .reconnect_window_sec = [] { return std::int64_t{600}; }});
  EXPECT_FALSE(WhatsAppServiceStateReady(WhatsAppServiceDir(home_.agent_home())));
  const auto ready = bridge->EnsureRunning();
  ASSERT_TRUE(ready.has_value()) << ready.error().Text();
  EXPECT_TRUE(bridge->Running());
  EXPECT_TRUE(WhatsAppServiceStateReady(WhatsAppServiceDir(home_.agent_home())));
  EXPECT_EQ(snapshots, std::vector<std::string>{"scope,group,digest,salesDigest"});

  Json run;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto runs = Runs();
    if (runs.size() == 1 && runs[0].contains("stdin_sha256")) {
      run = runs[0];
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(run.contains("stdin_sha256"));
  EXPECT_EQ(run["stdin_sha256"], sha256::Sha256Hex(kQuoteKey));
  const Json& env = run["env"];
  EXPECT_FALSE(env.contains("ZOLT_WHATSAPP_QUOTE_SEND_KEY"));
  for (const auto& [name, value] : env.items()) EXPECT_EQ(value.get<std::string>().find(kQuoteKey), std::string::npos) << name;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ZOLT_WHATSAPP_BAILEYS_PROXY_URL", ""},
      {"ZOLT_WHATSAPP_BAILEYS_BRIDGE_PORT", std::to_string(ports_.whatsapp_bridge)},
      {"ZOLT_WHATSAPP_BAILEYS_BRIDGE_SUPERVISED", "1"},
      {"ZOLT_WHATSAPP_BAILEYS_WEBHOOK_URL", ports_.WhatsAppWebhookURL()},
      {"ZOLT_WHATSAPP_BAILEYS_BRIDGE_SECRET", "bridge-s3cret"},
      {"ZOLT_WHATSAPP_BAILEYS_BRIDGE_DATA_DIR", DataDir().string()},
      {"ZOLT_WHATSAPP_SERVICE_SWITCHES", "scope,group,digest,salesDigest"},
      {"ZOLT_WHATSAPP_QUOTE_SEND_KEY_STDIN", "1"},
      {"ZOLT_WHATSAPP_RECONNECT_WINDOW_SEC", "600"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<unset>"), value) << name;
  EXPECT_EQ(run["argv"], Json::array({(BridgeDir() / "runtime" / "node").string(), "--experimental-strip-types",
                                      (BridgeDir() / "bridge.ts").string()}));
  const auto record = bridgerecords::AwaitBridgePidfile(home_.agent_home(), bridgerecords::kWhatsAppBaileysBridgePidfile);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->child_pid, run["pid"].get<std::int64_t>());
  EXPECT_EQ(bridge->ConnectedAccountID(), "15550001111.standin");

  EXPECT_TRUE(bridge->Stop());
  EXPECT_FALSE(bridge->Running());
  const std::string log = ReadFile(home_.agent_home() / "logs" / "whatsapp-baileys-bridge.log");
  EXPECT_NE(log.find("read a line of 64 bytes"), std::string::npos);
  EXPECT_EQ(log.find(kQuoteKey), std::string::npos);

  // Unlinking while another process serves the bridge port deletes nothing.
  WriteFile(DataDir() / "peer-identities.v1.json", "{}");
  WriteFile(DataDir() / "pairing-failures.v1.json", "{}");
  {
    const sys::UniqueFd other = loopbackport::ListenLoopback(ports_.whatsapp_bridge, /*reuse_address=*/true);
    ASSERT_GE(other.get(), 0);
    const auto refused = bridge->ClearLocalSession();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              fmt::format("another Zolt is still running the WhatsApp bridge on port {}; close it first \u2014 "
                          "unlinking here would delete the session it is using",
                          ports_.whatsapp_bridge));
    EXPECT_TRUE(fs::exists(DataDir() / "session.v1.json"));
    EXPECT_EQ(bridge->ConnectedAccountID(), "15550001111.standin");
  }
  ASSERT_TRUE(bridge->ClearLocalSession().has_value());
  for (const char* name : {"session.v1.json", "connected.v1.json", "peer-identities.v1.json",
                           "pairing-failures.v1.json"}) {
    EXPECT_FALSE(fs::exists(DataDir() / name)) << name;
  }
  EXPECT_TRUE(bridge->ClearLocalSession().has_value());  // Nothing left to remove.
  EXPECT_TRUE(bridge->Close());
}

TEST_F(WhatsAppBridgeTest, ConnectedAccountIDNeedsAValidMarkerAndASealedSession) {
  const std::string good_marker = R"({"v":1,"accountId":"  15550001111  "})";
  const std::string good_session = R"({"v":1,"iv":"a","ciphertext":"b","tag":"c"})";
  struct Case {
    std::string name;
    std::string marker;
    std::string session;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid, id trimmed", good_marker, good_session, "15550001111"},
      {"marker version 2", R"({"v":2,"accountId":"15550001111"})", good_session, ""},
      {"id of two characters", R"({"v":1,"accountId":"ab"})", good_session, ""},
      {"id with a space inside", R"({"v":1,"accountId":"ab cd"})", good_session, ""},
      {"blank session", good_marker, "  \n", ""},
      {"session without tag", good_marker, R"({"v":1,"iv":"a","ciphertext":"b"})", ""},
      {"session with an empty iv", good_marker, R"({"v":1,"iv":"","ciphertext":"b","tag":"c"})", ""},
      {"marker not JSON", "{", good_session, ""},
  };
  auto bridge = WhatsAppBaileysBridge::New(home_.agent_home(), Options());
  EXPECT_EQ(bridge->ConnectedAccountID(), "");
  for (const Case& c : cases) {
    WriteFile(DataDir() / "connected.v1.json", c.marker);
    WriteFile(DataDir() / "session.v1.json", c.session);
    EXPECT_EQ(bridge->ConnectedAccountID(), c.want) << c.name;
    EXPECT_EQ(bridge->HasConnectedSession(), !c.want.empty()) << c.name;
  }
}

TEST_F(WhatsAppBridgeTest, StopConfirmsOnlyWhatItCanProve) {
  auto bridge = WhatsAppBaileysBridge::New(home_.agent_home(), Options());
  EXPECT_TRUE(bridge->Stop());
  EXPECT_FALSE(bridge->Running());
  // A record without a child cannot be proven gone: the bridge lingers.
  WriteFile(home_.agent_home() / bridgerecords::kWhatsAppBaileysBridgePidfile,
            R"({"supervisor_pid": 1, "child_pid": 0, "port": 1, "data_dir": "/x", "script_path": "/y", "started_at": 0})");
  EXPECT_FALSE(bridge->Stop());
  EXPECT_TRUE(bridge->Running());
  fs::remove(home_.agent_home() / bridgerecords::kWhatsAppBaileysBridgePidfile);
  EXPECT_FALSE(bridge->Running());
}

TEST_F(WhatsAppBridgeTest, EnsureRunningReportsWhyTheBridgeCouldNotStart) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // The error's text, or its beginning when it ends in ": ".
  };
  const std::vector<Case> cases = {
      {"no bridge secret",
       [&] { WriteFile(home_.agent_home() / "settings.json", R"({"config":{"whatsapp":{}}})"); },
       "experimental WhatsApp bridge has not been configured"},
      {"settings not JSON", [&] { WriteFile(home_.agent_home() / "settings.json", "{"); },
       "parse experimental WhatsApp configuration: "},
      {"no Baileys library", [&] { fs::remove_all(BridgeDir() / "node_modules"); },
       "experimental WhatsApp bridge dependencies are unavailable: "},
      {"no script", [&] { fs::remove(BridgeDir() / "bridge.ts"); }, "experimental WhatsApp bridge resource was not found"},
      {"IM module off", [&] { sidecar::spawnenv::SetManagedModuleResolver([](std::string_view) { return false; }); },
       "the IM module is turned off by this installation's administrator"},
  };
  for (const Case& c : cases) {
    WhatsAppBridgeTest::SetUpInstallation();
    c.arrange();
    auto bridge = WhatsAppBaileysBridge::New(home_.agent_home(), Options());
    const auto ready = bridge->EnsureRunning();
    sidecar::spawnenv::SetManagedModuleResolver({});
    ASSERT_FALSE(ready.has_value()) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(ready.error().Text().starts_with(c.want)) << c.name << ": " << ready.error().Text();
    } else {
      EXPECT_EQ(ready.error().Text(), c.want) << c.name;
    }
    EXPECT_FALSE(bridge->Running()) << c.name;
    EXPECT_TRUE(Runs().empty()) << c.name;
  }
}

TEST_F(WhatsAppBridgeTest, TheProxyChoiceFollowsPolicyConfigurationAndEnvironment) {
  const auto write_instance = [&](Json instance) {
    instance["bridgeSecret"] = "s";
    WriteFile(home_.agent_home() / "settings.json",
              Json{{"globalProxyURL", "http://global.example:3128"},
                   {"config", {{"whatsapp", {{"instances", {{"desktop-baileys", instance}}}}}}}}
                  .dump());
  };
  const envcontract::EnvList env = {"https_proxy=http://env.example:8080"};
  struct Case {
    std::string name;
    Json instance;
    std::string locked;  // The administrator's locked proxy, or empty.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"configured url", {{"proxy", {{"url", "socks5://cfg.example:1080"}}}}, "", "socks5://cfg.example:1080"},
      {"global proxy", {{"proxy", {{"url", "http://cfg.example:1"}, {"useGlobal", true}}}}, "",
       "http://global.example:3128"},
      {"useGlobal as text is ignored", {{"proxy", {{"url", ""}, {"useGlobal", "true"}}}}, "", "http://env.example:8080"},
      {"nothing configured", Json::object(), "", "http://env.example:8080"},
      {"locked by the administrator", {{"proxy", {{"url", "http://cfg.example:1"}}}}, "http://locked.example:3128",
       "http://locked.example:3128"},
  };
  for (const Case& c : cases) {
    write_instance(c.instance);
    sidecar::spawnenv::SetManagedPolicyResolver([locked = c.locked](std::string_view key) {
      return sidecar::spawnenv::PolicyAnswer{.value = key == "proxyLocked" ? locked : "", .governed = !locked.empty()};
    });
    EXPECT_EQ(ChooseWhatsAppUpstreamProxy(home_.agent_home(), env).value(), c.want) << c.name;
  }
  sidecar::spawnenv::SetManagedPolicyResolver({});

  // A bare host and port is an http proxy, served through a local relay.
  write_instance({{"proxy", {{"url", "127.0.0.1:9"}}}});
  auto relayed = WhatsAppBaileysProxyEnv({"PATH=/usr/bin"}, home_.agent_home());
  ASSERT_TRUE(relayed.has_value()) << relayed.error().Text();
  EXPECT_TRUE(EnvValue(relayed->env, "ZOLT_WHATSAPP_BAILEYS_PROXY_URL").starts_with("http://zolt:"));
  EXPECT_NE(EnvValue(relayed->env, "ZOLT_WHATSAPP_BAILEYS_PROXY_URL").find("@127.0.0.1:"), std::string::npos);
  relayed->close();

  write_instance({{"proxy", {{"url", "ftp://cfg.example:21"}}}});
  auto refused = WhatsAppBaileysProxyEnv({"PATH=/usr/bin"}, home_.agent_home());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "unsupported proxy scheme");

  write_instance(Json::object());
  auto direct = WhatsAppBaileysProxyEnv({"PATH=/usr/bin", "ZOLT_WHATSAPP_BAILEYS_PROXY_URL=stale"}, home_.agent_home());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(EnvValue(direct->env, "ZOLT_WHATSAPP_BAILEYS_PROXY_URL"), "");
}

TEST(WhatsAppServiceEnv, RowsFollowTheSwitchesTheKeyAndTheSnapshot) {
  const auto switches = [](std::vector<std::string> on) {
    // Only the listed switches are on, whatever their defaults.
    return [on](std::string_view key, bool) {
      for (const std::string& k : on) {
        if (k == key) return true;
      }
      return false;
    };
  };
  const envcontract::EnvList inherited = {"PATH=/usr/bin", "zolt_whatsapp_quote_send_key=inherited",
                                          "ZOLT_WHATSAPP_SERVICE_SWITCHES=stale"};
  struct Case {
    std::string name;
    WhatsAppServiceHooks hooks;
    bool snapshot_failed;
    std::string key;
    std::vector<std::pair<std::string, std::string>> want;  // "<unset>" for absent.
  };
  const std::vector<Case> cases = {
      {"no pre-switch", {}, false, std::string(kQuoteKey),
       {{"ZOLT_WHATSAPP_SERVICE_SWITCHES", "<unset>"}, {"ZOLT_WHATSAPP_SERVICE_DIR", "<unset>"},
        {"ZOLT_WHATSAPP_QUOTE_SEND_KEY_STDIN", "<unset>"}}},
      {"scope on, snapshot failed", {.pre_switch = switches({"whatsapp-service-scope"})}, true, "",
       {{"ZOLT_WHATSAPP_SERVICE_SWITCHES", "scope"}, {"ZOLT_WHATSAPP_SERVICE_DIR", "/svc"},
        {"ZOLT_WHATSAPP_SERVICE_POLICY_UNAVAILABLE", "1"}}},
      {"quotes on, no key", {.pre_switch = switches({"whatsapp-quote-draft", "whatsapp-quote-approve-send"})}, false, "",
       {{"ZOLT_WHATSAPP_QUOTE_PEER_NAMES", "/svc/peer-names.v1.json"}, {"ZOLT_WHATSAPP_QUOTES_DIR", "<unset>"},
        {"ZOLT_WHATSAPP_QUOTE_SEND_KEY_STDIN", "<unset>"}, {"ZOLT_WHATSAPP_SERVICE_POLICY_UNAVAILABLE", "<unset>"}}},
      {"quotes on with key",
       {.pre_switch = switches({"whatsapp-quote-draft", "whatsapp-quote-approve-send"})}, false, std::string(kQuoteKey),
       {{"ZOLT_WHATSAPP_QUOTES_DIR", "/quotes"}, {"ZOLT_WHATSAPP_QUOTE_SEND_KEY_STDIN", "1"}}},
      {"window 86400",
       {.pre_switch = switches({"whatsapp-reconnect-window"}), .reconnect_window_sec = [] { return std::int64_t{86400}; }},
       false, "", {{"ZOLT_WHATSAPP_RECONNECT_WINDOW_SEC", "86400"}}},
      {"window 86401",
       {.pre_switch = switches({"whatsapp-reconnect-window"}), .reconnect_window_sec = [] { return std::int64_t{86401}; }},
       false, "", {{"ZOLT_WHATSAPP_RECONNECT_WINDOW_SEC", "<unset>"}}},
      {"window -1",
       {.pre_switch = switches({"whatsapp-reconnect-window"}), .reconnect_window_sec = [] { return std::int64_t{-1}; }},
       false, "", {{"ZOLT_WHATSAPP_RECONNECT_WINDOW_SEC", "<unset>"}}},
  };
  for (const Case& c : cases) {
    const envcontract::EnvList env =
        WithServiceEnv(inherited, c.hooks, ServiceSwitches(c.hooks), c.snapshot_failed, "/svc", "/quotes", c.key);
    for (const auto& [name, value] : c.want) EXPECT_EQ(EnvValue(env, name), value) << c.name << ": " << name;
    EXPECT_EQ(EnvValue(env, "zolt_whatsapp_quote_send_key"), "<unset>") << c.name;
    EXPECT_EQ(EnvValue(env, "PATH"), "/usr/bin") << c.name;
  }
}

TEST(WhatsAppServiceEnv, ALateCompletionNeverMarksANewerProjectionReady) {
  const std::string dir = "/projection-test";
  const auto first = BeginWhatsAppServiceProjection(dir);
  const auto second = BeginWhatsAppServiceProjection(dir);
  first(std::nullopt);
  EXPECT_FALSE(WhatsAppServiceStateReady(dir));
  second(Error("snapshot write failed"));
  EXPECT_FALSE(WhatsAppServiceStateReady(dir));
  const auto third = BeginWhatsAppServiceProjection(dir);
  third(std::nullopt);
  EXPECT_TRUE(WhatsAppServiceStateReady(dir));
  ForgetWhatsAppServiceProjection(dir);
  EXPECT_FALSE(WhatsAppServiceStateReady(dir));
}

}  // namespace
}  // namespace zolt::sidechannels::whatsappbridge
