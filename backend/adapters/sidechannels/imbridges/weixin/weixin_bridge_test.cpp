#include "backend/adapters/sidechannels/imbridges/weixin/weixin_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/noderuntime/lookup.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile_testing.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "backend/primitives/sysproc/command.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::weixinbridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

imloopback::IMLoopback FreePorts() {
  imloopback::IMLoopback ports;
  ports.weixin_bridge_rpc = loopbackport::PickUnused().value_or(0);
  ports.weixin_webhook = loopbackport::PickUnused().value_or(0);
  ports.whatsapp_bridge = loopbackport::PickUnused().value_or(0);
  ports.whatsapp_webhook = loopbackport::PickUnused().value_or(0);
  return ports;
}

// Replaced whole, so a child reading it never sees half a file.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  std::ofstream(temp, std::ios::trunc) << content;
  fs::rename(temp, path);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool ProcessGone(pid_t pid) {
  // Gone, or a zombie waiting for its reaper.
  const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds wait = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An installation beside a fake executable: resources/weixin-bridge with the
// script and, unless told otherwise, the Node stand-in as its bundled runtime.
class Installation {
 public:
  explicit Installation(const fs::path& root, bool bundled_node = true) : root_(root / "app") {
    fs::create_directories(root_ / "bin");
    exe_ = root_ / "bin" / "zolt";
    WriteFile(exe_, "");
    if (bundled_node) {
      fs::create_directories(BridgeDir() / "runtime");
      fs::copy_file(ZOLT_NODE_STANDIN, BridgeDir() / "runtime" / "node");
    }
    noderuntime::SetExecutablePathForTest(exe_);
  }
  ~Installation() { noderuntime::SetExecutablePathForTest({}); }

  fs::path BridgeDir() const { return root_ / "bin" / "resources" / "weixin-bridge"; }
  fs::path Node() const { return BridgeDir() / "runtime" / "node"; }
  fs::path RecordDir() const { return root_ / "records"; }
  // The stand-in's behaviour for the next spawns.
  void Script(Json behaviour) const {
    behaviour["record_dir"] = RecordDir().string();
    WriteFile(BridgeDir() / "bridge.ts", behaviour.dump());
  }
  std::vector<Json> Runs() const {
    std::vector<Json> runs;
    if (!fs::exists(RecordDir())) return runs;
    for (const auto& entry : fs::directory_iterator(RecordDir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("run-") && name.ends_with(".json")) runs.push_back(Json::parse(ReadFile(entry.path())));
    }
    return runs;
  }
  // Monotonic start times in ms, in order.
  std::vector<long long> Starts() const {
    std::vector<long long> out;
    std::ifstream in(RecordDir() / "starts");
    long long pid = 0;
    long long at = 0;
    while (in >> pid >> at) out.push_back(at);
    return out;
  }

 private:
  fs::path root_;
  fs::path exe_;
};

const Json kListening = {{"listen_env", "ZOLT_WEIXIN_BRIDGE_PORT"}};

class WeixinBridgeTest : public ::testing::Test {
 protected:
  testsupport::TempHome home_;
  imloopback::IMLoopback ports_ = FreePorts();
  BridgeOptions Options(std::chrono::milliseconds unit = 1s) const {
    return {.ports = [ports = ports_](const fs::path&) { return ports; }, .restart_unit = unit};
  }
};

TEST_F(WeixinBridgeTest, StartsTheScriptWithItsCommandLineEnvironmentAndPidfile) {
  Installation install(home_.root());
  install.Script(kListening);
  auto bridge = WeixinBridge::New(home_.agent_home(), Options());
  const std::string secret = bridge->EnsureConfig().value();
  // Two starts at once run one loop.
  std::thread other([&] { bridge->Start(); });
  bridge->Start();
  other.join();
  ASSERT_TRUE(bridge->EnsureRunning().has_value());
  EXPECT_EQ(bridge->Secret(), secret);
  // A secret prepared for the next spawn does not change the running child's.
  WriteFile(home_.agent_home() / "settings.json", "{}");
  const std::string next = bridge->EnsureConfig().value();
  EXPECT_NE(next, secret);
  EXPECT_EQ(bridge->Secret(), secret);

  const auto runs = install.Runs();
  ASSERT_EQ(runs.size(), 1u);
  const Json& run = runs[0];
  const std::string script = (install.BridgeDir() / "bridge.ts").string();
  EXPECT_EQ(run["argv"], Json::array({install.Node().string(), "--experimental-strip-types", script}));
  EXPECT_EQ(run["cwd"], install.BridgeDir().string());
  const std::string data_dir = agenthome::AdjacentStateDir(home_.agent_home());
  const std::string state_dir = WeixinBridgeStateDir(home_.agent_home());
  const Json& env = run["env"];
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ZOLT_WEIXIN_BRIDGE_PORT", std::to_string(ports_.weixin_bridge_rpc)},
      {"ZOLT_WEIXIN_BRIDGE_MAX_PORT_ATTEMPTS", "1"},
      {"ZOLT_WEIXIN_BRIDGE_SUPERVISED", "1"},
      {"ZOLT_WEIXIN_WEBHOOK_URL", ports_.WeixinWebhookURL()},
      {"ZOLT_WEIXIN_WEBHOOK_SECRET", secret},
      {"ZOLT_WEIXIN_BRIDGE_RPC_SECRET", secret},
      {"ZOLT_WEIXIN_BRIDGE_DATA_DIR", data_dir},
      {"ZOLT_WEIXIN_BRIDGE_STATE_DIR", state_dir},
      {"ZOLT_WEIXIN_BRIDGE_CONFIG_PATH", state_dir + "/weixin-bridge.json"},
      {"ZOLT_WEIXIN_BRIDGE_TMP_DIR", state_dir + "/tmp"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<unset>"), value) << name;

  const auto record = bridgerecords::AwaitBridgePidfile(home_.agent_home(), bridgerecords::kWeixinBridgePidfile);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->child_pid, run["pid"].get<std::int64_t>());
  EXPECT_EQ(record->supervisor_pid, getpid());
  EXPECT_EQ(record->port, ports_.weixin_bridge_rpc);
  EXPECT_EQ(record->script_path, script);
  EXPECT_TRUE(record->child_start_token.has_value());
  EXPECT_TRUE(record->Holders().child.Alive());

  // The log carries message traffic: owner-only in an owner-only directory.
  const fs::path log = home_.agent_home() / "logs" / "weixin-bridge.log";
  struct stat info {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(log.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  bridge->Close();
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(record->child_pid)));
  EXPECT_FALSE(fs::exists(home_.agent_home() / bridgerecords::kWeixinBridgePidfile));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(log).find("node stand-in running") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(ReadFile(log).find("node stand-in running"), std::string::npos);
  EXPECT_EQ(bridge->EnsureRunning().error().Text(), "the IM bridge is closed: the app is shutting down");
}

TEST_F(WeixinBridgeTest, TheMachinesNodeIsRejectedByTheProbeAndNothingStarts) {
  const std::string machine_node = sysproc::FindExecutable("node", {"/usr/local/bin", "/usr/bin", "/bin"});
  if (machine_node.empty()) GTEST_SKIP() << "no Node on this machine";
  testsupport::ScopedEnv path("PATH", fs::path(machine_node).parent_path().string());
  Installation install(home_.root(), /*bundled_node=*/false);
  install.Script(kListening);
  auto bridge = WeixinBridge::New(home_.agent_home(), Options());
  const auto ready = bridge->EnsureRunning();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().Text(),
            "weixin bridge unavailable: no Node runtime (bundled or PATH): no working Node runtime for the bridge "
            "(tried and rejected: " + machine_node + ")");
  EXPECT_TRUE(install.Runs().empty());
  EXPECT_FALSE(fs::exists(home_.agent_home() / bridgerecords::kWeixinBridgePidfile));
  bridge->Close();
}

TEST_F(WeixinBridgeTest, AScriptPlantedInTheWorkingDirectoryIsNeverFound) {
  Installation install(home_.root());  // Runtime only: no script beside the executable.
  const fs::path planted = home_.root() / "start-here";
  WriteFile(planted / "resources" / "weixin-bridge" / "bridge.ts", kListening.dump());
  WriteFile(planted / "sub" / ".keep", "");
  const fs::path saved = fs::current_path();
  auto bridge = WeixinBridge::New(home_.agent_home(), Options());
  for (const fs::path& cwd : {planted, planted / "sub"}) {
    fs::current_path(cwd);
    const auto ready = bridge->EnsureRunning();
    fs::current_path(saved);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().Text(), "weixin bridge unavailable: sidecar not found") << cwd;
  }
  bridge->Close();
}

TEST_F(WeixinBridgeTest, ACrashingChildIsRestartedWithADoublingDelayThatAGoodRunNeverResets) {
  constexpr auto kUnit = 150ms;
  Installation install(home_.root());
  install.Script({{"exit_after_ms", 0}, {"exit_code", 3}});
  auto bridge = WeixinBridge::New(home_.agent_home(), Options(kUnit));
  (void)bridge->EnsureConfig();
  bridge->Start();
  const auto wait_starts = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (install.Starts().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return install.Starts().size() >= n;
  };
  ASSERT_TRUE(wait_starts(3));
  // A long healthy run, then crashes again.
  constexpr int kGoodRunMs = 4 * 150;
  install.Script({{"exit_after_ms", kGoodRunMs}, {"exit_code", 0}});
  ASSERT_TRUE(wait_starts(4));
  install.Script({{"exit_after_ms", 0}, {"exit_code", 3}});
  ASSERT_TRUE(wait_starts(6));
  bridge->Close();

  const auto starts = install.Starts();
  const long long unit = kUnit.count();
  // Gap i is exit + delay + the next start; the delays are 1, 2, 4, 8, 16 units.
  const std::vector<long long> delays = {unit, 2 * unit, 4 * unit, 8 * unit + kGoodRunMs, 16 * unit};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const long long gap = starts[i + 1] - starts[i];
    EXPECT_GE(gap, delays[i] * 9 / 10) << "gap " << i;
    EXPECT_LE(gap, delays[i] + 5000) << "gap " << i;
  }
  EXPECT_GT(starts[2] - starts[1], starts[1] - starts[0]);
  EXPECT_GT(starts[5] - starts[4], 2 * (starts[1] - starts[0]));
}

TEST_F(WeixinBridgeTest, StopKillsAChildThatIgnoresSigtermWithItsGrandchild) {
  Installation install(home_.root());
  Json behaviour = kListening;
  behaviour["ignore_sigterm"] = true;
  behaviour["grandchild"] = true;
  install.Script(behaviour);
  auto bridge = WeixinBridge::New(home_.agent_home(), Options());
  ASSERT_TRUE(bridge->EnsureRunning().has_value());
  const auto runs = install.Runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto child = runs[0]["pid"].get<pid_t>();
  const auto grandchild = runs[0]["grandchild_pid"].get<pid_t>();
  ASSERT_FALSE(ProcessGone(grandchild));

  const auto before = std::chrono::steady_clock::now();
  bridge->Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 10s);  // The kill is confirmed within its 2 s wait; generous on a loaded machine.
  EXPECT_TRUE(WaitGone(child, 5s));
  EXPECT_TRUE(WaitGone(grandchild, 5s));
  EXPECT_FALSE(fs::exists(home_.agent_home() / bridgerecords::kWeixinBridgePidfile));
  bridge->Close();
}

}  // namespace

// A desktop that runs a bridge on the ports it is given, until killed.
ZOLT_CHILD_ROUTINE(RunBridgeDesktop) {
  imloopback::IMLoopback ports;
  ports.weixin_bridge_rpc = std::stoi(args.at(0));
  ports.weixin_webhook = std::stoi(args.at(1));
  noderuntime::SetExecutablePathForTest(args.at(2));
  auto bridge = WeixinBridge::New(agenthome::Dir(), {.ports = [ports](const fs::path&) { return ports; }});
  if (!bridge->EnsureRunning()) return 2;
  testsupport::AnnounceForTest("bridge-ready");
  testsupport::BlockUntilKilled();
}

namespace {

TEST_F(WeixinBridgeTest, ADesktopKilledOutrightLeavesNoBridgeAndASecondDesktopWaitsForTheSlot) {
  Installation install(home_.root());
  install.Script(kListening);
  auto first = testsupport::SpawnChildRoutine(
      "RunBridgeDesktop", {std::to_string(ports_.weixin_bridge_rpc), std::to_string(ports_.weixin_webhook),
                           (home_.root() / "app" / "bin" / "zolt").string()});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->WaitAnnouncement("bridge-ready").has_value());
  const auto record = bridgerecords::AwaitBridgePidfile(home_.agent_home(), bridgerecords::kWeixinBridgePidfile);
  ASSERT_TRUE(record.has_value());
  const auto child = static_cast<pid_t>(record->child_pid);

  // The second desktop finds the slot held by a live child of a live desktop.
  auto second = WeixinBridge::New(home_.agent_home(), Options());
  const auto refused = second->EnsureRunning();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "weixin bridge is already owned by another live desktop instance");
  EXPECT_FALSE(second->ReclaimLeftoverChild());
  EXPECT_FALSE(ProcessGone(child));

  // SIGKILL: no clean-up code runs; the tree's keeper ends the bridge.
  ASSERT_TRUE(first->Kill(SIGKILL).has_value());
  (void)first->Wait();
  EXPECT_TRUE(WaitGone(child));

  ASSERT_TRUE(second->EnsureRunning().has_value());
  auto claimed = bridgerecords::AwaitBridgePidfile(home_.agent_home(), bridgerecords::kWeixinBridgePidfile);
  for (int i = 0; i < 500 && claimed && claimed->child_pid == record->child_pid; ++i) {  // The dead desktop's, still.
    std::this_thread::sleep_for(20ms);
    claimed = bridgerecords::AwaitBridgePidfile(home_.agent_home(), bridgerecords::kWeixinBridgePidfile);
  }
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->supervisor_pid, getpid());
  EXPECT_NE(claimed->child_pid, record->child_pid);
  second->Close();
}

TEST_F(WeixinBridgeTest, EnsureConfigWritesTheChannelAndKeepsAnExistingSecret) {
  const fs::path settings = home_.agent_home() / "settings.json";
  auto bridge = WeixinBridge::New(home_.agent_home(), Options());
  const std::string secret = bridge->EnsureConfig().value();
  EXPECT_EQ(secret.size(), 36u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  Json doc = Json::parse(ReadFile(settings));
  EXPECT_EQ(doc["config"]["channels"]["weixin"]["enabled"], true);
  EXPECT_EQ(doc["config"]["weixin"]["webhookSecret"], secret);
  EXPECT_EQ(doc["config"]["weixin"]["listenAddr"], ports_.WeixinListenAddr());
  const auto first_write = fs::last_write_time(settings);
  EXPECT_EQ(bridge->EnsureConfig().value(), secret);
  EXPECT_EQ(fs::last_write_time(settings), first_write);
  EXPECT_EQ(bridge->Secret(), secret);

  struct Case {
    std::string name;
    Json weixin;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"number", {{"webhookSecret", 7}}, false},
      {"empty text", {{"webhookSecret", ""}}, false},
      {"text", {{"webhookSecret", "kept-secret"}}, true},
  };
  for (const Case& c : cases) {
    WriteFile(settings, Json{{"config", {{"weixin", c.weixin}}}}.dump());
    const std::string got = bridge->EnsureConfig().value();
    if (c.kept) {
      EXPECT_EQ(got, "kept-secret") << c.name;
    } else {
      EXPECT_EQ(got.size(), 36u) << c.name;
    }
    EXPECT_EQ(Json::parse(ReadFile(settings))["config"]["weixin"]["webhookSecret"], got) << c.name;
  }

  // config.yaml is the base; settings.json wins where both have a member.
  WriteFile(settings, Json{{"config", {{"weixin", {{"webhookSecret", "s1"}, {"mode", "json"}}}}}}.dump());
  WriteFile(home_.agent_home() / "config.yaml", "weixin:\n  mode: yaml\n  region: cn\n");
  ASSERT_TRUE(bridge->EnsureConfig().has_value());
  doc = Json::parse(ReadFile(settings));
  EXPECT_EQ(doc["config"]["weixin"]["mode"], "json");
  EXPECT_EQ(doc["config"]["weixin"]["region"], "cn");

  WriteFile(home_.agent_home() / "config.yaml", "weixin: [unclosed\n");
  const std::string before = ReadFile(settings);
  const auto failed = bridge->EnsureConfig();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("parse " + (home_.agent_home() / "config.yaml").string() + ": "));
  EXPECT_EQ(ReadFile(settings), before);
}

TEST_F(WeixinBridgeTest, HasConnectedAccountNeedsANonBlankIdInAListOfTexts) {
  const fs::path accounts = fs::path(WeixinBridgeStateDir(home_.agent_home())) / "zolt-bridge" / "accounts.json";
  auto bridge = WeixinBridge::New(home_.agent_home(), Options());
  EXPECT_FALSE(bridge->HasConnectedAccount());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[]", false}, {R"(["", "  "])", false}, {R"({"a":1})", false}, {"not json", false},
      {R"(["", "wxid_1"])", true},
  };
  for (const auto& [content, want] : cases) {
    WriteFile(accounts, content);
    EXPECT_EQ(bridge->HasConnectedAccount(), want) << content;
  }
}

}  // namespace
}  // namespace zolt::sidechannels::weixinbridge
