// IM loopback ports of isolated agent homes: real bind probes on 127.0.0.1,
// listeners of the test taking recorded ports, the record on disk, runs in
// child processes, and the engine's settings.json.

#include "backend/adapters/sidechannels/imloopback/im_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::imloopback {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::GonePid;
using testsupport::TempHome;

// A listener of the test on 127.0.0.1:`port`, held while the object lives.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 4) == 0;
  }
  bool held() const { return held_; }

 private:
  sys::UniqueFd fd_;
  bool held_ = false;
};

std::array<int, 4> Consecutive(unsigned start) {
  std::array<int, 4> ports{};
  for (unsigned i = 0; i < 4; ++i) ports[i] = 21000 + static_cast<int>((start + i) % 9000);
  return ports;
}

std::string RecordText(const std::array<int, 4>& p) {
  return fmt::format(
      "{{\n  \"v\": 1,\n  \"weixinBridgeRpc\": {},\n  \"weixinWebhook\": {},\n  \"whatsappBridge\": {},\n"
      "  \"whatsappWebhook\": {}\n}}\n",
      p[0], p[1], p[2], p[3]);
}

ino_t Inode(const fs::path& path) {
  struct ::stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

// Prints the ports this process's resolver gives its agent home.
ZOLT_CHILD_ROUTINE(PrintIMLoopbackPorts) {
  const IMLoopback ports = ProcessResolver().Resolve("");
  std::printf("%d %d %d %d\n", ports.weixin_bridge_rpc, ports.weixin_webhook, ports.whatsapp_bridge,
              ports.whatsapp_webhook);
  return 0;
}

// An agent home other than the default one, as the process's own.
class IMLoopbackTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    agent_home_ = home_.root() / "isolated" / "agent";
    fs::create_directories(agent_home_);
    env_.Set("ZOLT_AGENT_DIR", agent_home_.string());
  }

  fs::path RecordPath() const { return agent_home_ / "desktop" / "im-loopback-ports.json"; }
  void WriteRecord(std::string_view text) const {
    fs::create_directories(RecordPath().parent_path());
    FILE* out = std::fopen(RecordPath().c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  std::array<int, 4> RunInChild() const {
    auto child = testsupport::SpawnChildRoutine("PrintIMLoopbackPorts", {}, {.capture_stdout = true});
    EXPECT_TRUE(child.has_value());
    auto line = child->ReadStdoutLine();
    EXPECT_TRUE(line.has_value());
    EXPECT_EQ(child->Wait()->code, 0);
    std::array<int, 4> p{};
    EXPECT_EQ(std::sscanf(line.value_or("").c_str(), "%d %d %d %d", &p[0], &p[1], &p[2], &p[3]), 4);
    return p;
  }

  TempHome home_;
  ScopedEnv env_;
  fs::path agent_home_;
};

TEST_F(IMLoopbackTest, AnIsolatedHomeRecordsFourPortsAndKeepsThemAcrossRuns) {
  const std::array<int, 4> expected = Consecutive(IMLoopbackCandidateStart(agent_home_));
  const std::array<int, 4> first = RunInChild();
  EXPECT_EQ(first, expected) << "four consecutive candidates from the home's own start";
  EXPECT_EQ(TempHome::Read(RecordPath()), RecordText(expected));
  EXPECT_EQ(fs::status(RecordPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const ino_t written = Inode(RecordPath());

  EXPECT_EQ(RunInChild(), first);
  EXPECT_EQ(Inode(RecordPath()), written) << "a record whose ports are all usable is not rewritten";
}

TEST_F(IMLoopbackTest, APortTakenByAnotherListenerIsReplacedAndTheRecordRewritten) {
  const IMLoopback before = IMLoopbackResolver().Resolve(agent_home_);
  HeldPort taken(before.weixin_webhook);
  ASSERT_TRUE(taken.held());

  const IMLoopback after = IMLoopbackResolver().Resolve(agent_home_);
  EXPECT_NE(after.weixin_webhook, before.weixin_webhook);
  EXPECT_GE(after.weixin_webhook, 21000);
  EXPECT_LE(after.weixin_webhook, 29999);
  EXPECT_EQ(after.weixin_bridge_rpc, before.weixin_bridge_rpc);
  EXPECT_EQ(after.whatsapp_bridge, before.whatsapp_bridge);
  EXPECT_EQ(after.whatsapp_webhook, before.whatsapp_webhook);
  EXPECT_EQ(TempHome::Read(RecordPath()), RecordText(after.Slots()));
  EXPECT_NE(sink_.All().find(fmt::format("im_loopback_ports: recorded IM loopback port unusable; replaced "
                                         "slot=weixin_webhook from={} to={}",
                                         before.weixin_webhook, after.weixin_webhook)),
            std::string::npos)
      << sink_.All();
}

TEST_F(IMLoopbackTest, RecordedPortsStayOnlyWhileTheyAreUsable) {
  const std::array<int, 4> fresh = Consecutive(IMLoopbackCandidateStart(agent_home_));
  // Four ports half the range away from where fresh candidates start.
  const int a = 21000 + static_cast<int>((IMLoopbackCandidateStart(agent_home_) + 4500) % 8990);
  const struct {
    const char* name;
    std::string record;
    bool held_by_own_bridge;  // A live WeChat bridge of this home holds the first port.
    std::array<int, 4> ports;
    std::string log;  // Expected in the log.
  } cases[] = {
      {"all usable", RecordText({a, a + 1, a + 2, a + 3}), false, {a, a + 1, a + 2, a + 3},
       ""},
      {"the default home's 8097", RecordText({a, 8097, a + 2, a + 3}), false, {a, fresh[0], a + 2, a + 3},
       fmt::format("slot=weixin_webhook from=8097 to={}", fresh[0])},
      {"a privileged port", RecordText({80, a + 1, a + 2, a + 3}), false, {fresh[0], a + 1, a + 2, a + 3},
       "slot=weixin_bridge_rpc from=80"},
      {"two slots with one port", RecordText({a, a, a + 2, a + 3}), false, {a, fresh[0], a + 2, a + 3},
       fmt::format("slot=weixin_webhook from={} to={}", a, fresh[0])},
      {"held by this home's live WeChat bridge", RecordText({a, a + 1, a + 2, a + 3}), true,
       {a, a + 1, a + 2, a + 3}, ""},
      {"version 2", "{\"v\":2,\"weixinBridgeRpc\":" + std::to_string(a) + "}", false, fresh,
       "IM loopback port record malformed; probing again version=2"},
      {"not JSON", "ports!", false, fresh, "IM loopback port record malformed; probing again err=\"invalid JSON\""},
      {"5000 bytes", std::string(5000, ' '), false, fresh,
       "IM loopback port record unreadable; probing again err=\"im-loopback-ports.json is too large or corrupt: "
       "exceeds 4096 byte limit\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agent_home_);
    fs::create_directories(agent_home_);
    WriteRecord(c.record);
    std::optional<HeldPort> held;
    std::optional<testsupport::ChildProcess> bridge;
    if (c.held_by_own_bridge) {
      held.emplace(a);
      ASSERT_TRUE(held->held());
      bridge.emplace(*testsupport::SpawnProgram("/usr/bin/sleep", {"600"}));
      ASSERT_TRUE(bridgerecords::WriteBridgePidfile(agent_home_, bridgerecords::kWeixinBridgePidfile, a, bridge->pid(),
                                                    (agent_home_ / "weixin").string(), "/bridge.ts"));
    }
    const std::size_t log_start = sink_.All().size();
    const IMLoopback ports = IMLoopbackResolver().Resolve(agent_home_);
    EXPECT_EQ(ports.Slots(), c.ports);
    const std::string log = sink_.All().substr(log_start);
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    const bool unchanged = c.ports == std::array<int, 4>{a, a + 1, a + 2, a + 3};
    EXPECT_EQ(TempHome::Read(RecordPath()), unchanged ? c.record : RecordText(c.ports));
  }
}

TEST_F(IMLoopbackTest, WhenTheRangeIsExhaustedTheSystemPicksAndNothingIsRecorded) {
  // Every candidate of the range refuses; ports outside it bind for real.
  IMLoopbackResolver::Checks checks = IMLoopbackResolver::DefaultChecks();
  const auto real_bindable = checks.bindable;
  std::atomic<int> probed{0};
  checks.bindable = [&](int port) {
    ++probed;
    return (port < 21000 || port > 29999) && real_bindable(port);
  };
  const IMLoopback ports = IMLoopbackResolver(checks).Resolve(agent_home_);
  EXPECT_EQ(probed.load(), 9000) << "one walk through the range, shared by the four slots";
  std::set<int> distinct;
  for (const int port : ports.Slots()) {
    EXPECT_TRUE(port >= 1024 && (port < 21000 || port > 29999)) << port;
    distinct.insert(port);
  }
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_FALSE(fs::exists(RecordPath()));
  EXPECT_NE(sink_.All().find("candidate range exhausted; IM loopback ports not recorded this launch"),
            std::string::npos);

  // The next launch probes again.
  EXPECT_EQ(IMLoopbackResolver().Resolve(agent_home_).Slots(),
            Consecutive(IMLoopbackCandidateStart(agent_home_)));
  EXPECT_TRUE(fs::exists(RecordPath()));
}

TEST_F(IMLoopbackTest, TheEmptyArgumentAndATrailingSeparatorShareOneCachedValue) {
  std::atomic<int> probed{0};
  IMLoopbackResolver::Checks checks = IMLoopbackResolver::DefaultChecks();
  const auto real_bindable = checks.bindable;
  checks.bindable = [&](int port) {
    ++probed;
    return real_bindable(port);
  };
  IMLoopbackResolver resolver(checks);
  const IMLoopback first = resolver.Resolve("");
  const int probes = probed.load();
  fs::remove(RecordPath());
  EXPECT_EQ(resolver.Resolve(agent_home_.string() + "/"), first);
  EXPECT_EQ(resolver.Resolve(agent_home_.string() + "/./"), first);
  EXPECT_EQ(probed.load(), probes);
  EXPECT_FALSE(fs::exists(RecordPath())) << "answered from the cache";
}

TEST(IMLoopbackAddresses, AreBuiltOnTheIPv4Loopback) {
  const IMLoopback ports{21001, 21002, 21003, 21004};
  EXPECT_EQ(ports.WeixinListenAddr(), "127.0.0.1:21002");
  EXPECT_EQ(ports.WeixinWebhookURL(), "http://127.0.0.1:21002/weixin/webhook");
  EXPECT_EQ(ports.WeixinBridgeRPCURL(), "http://127.0.0.1:21001/api/v1/admin/rpc");
  EXPECT_EQ(ports.WhatsAppBridgeURL(), "http://127.0.0.1:21003");
  EXPECT_EQ(ports.WhatsAppListenAddr(), "127.0.0.1:21004");
  EXPECT_EQ(ports.WhatsAppWebhookURL(), "http://127.0.0.1:21004/whatsapp/baileys-webhook");
  EXPECT_EQ(LoopbackHostPort(8098), "127.0.0.1:8098");
  // FNV-1a 32 of "/a" is 0x70d2182d.
  EXPECT_EQ(IMLoopbackCandidateStart("/a"), 0x70d2182du % 9000u);
  EXPECT_EQ(IMLoopbackCandidateStart("/a/b/.."), IMLoopbackCandidateStart("/a/"));
}

std::string Settings(std::string_view weixin_listen, std::string_view whatsapp_listen) {
  return fmt::format(
      R"({{"config":{{"weixin":{{"listenAddr":"{}"}},"whatsapp":{{"instances":{{"desktop-baileys":)"
      R"({{"bridgeSecret":"s","listenAddr":"{}","transport":"baileys"}}}}}}}},"n":1.50}})",
      weixin_listen, whatsapp_listen);
}

TEST_F(IMLoopbackTest, TheWhatsAppWebhookAddressInTheSettingsFollowsThePorts) {
  const IMLoopback ports = ProcessResolver().Resolve(agent_home_);
  const fs::path path = agent_home_ / "settings.json";
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;  // Unchanged when equal to before.
  } cases[] = {
      {"another listener address", Settings(ports.WeixinListenAddr(), "127.0.0.1:1"),
       fmt::format("{{\n  \"config\": {{\n    \"weixin\": {{\n      \"listenAddr\": \"{}\"\n    }},\n    \"whatsapp\": "
                   "{{\n      \"instances\": {{\n        \"desktop-baileys\": {{\n          \"bridgeSecret\": \"s\",\n"
                   "          \"listenAddr\": \"{}\",\n          \"transport\": \"baileys\"\n        }}\n      }}\n"
                   "    }}\n  }},\n  \"n\": 1.50\n}}\n",
                   ports.WeixinListenAddr(), ports.WhatsAppListenAddr())},
      {"already in line", Settings("x", ports.WhatsAppListenAddr()), Settings("x", ports.WhatsAppListenAddr())},
      {"no WhatsApp instance", R"({"config":{"whatsapp":{"instances":{"other":{"listenAddr":"1"}}}}})",
       R"({"config":{"whatsapp":{"instances":{"other":{"listenAddr":"1"}}}}})"},
      {"no settings file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(path.string() + ".bak");
    if (c.before) home_.Write(fs::relative(path, home_.agent_home()).string(), *c.before);
    ASSERT_TRUE(ProcessResolver().SyncIsolatedKernelIMListen(agent_home_, {}));
    EXPECT_EQ(TempHome::Read(path), c.after);
    EXPECT_EQ(TempHome::Read(path.string() + ".bak"), c.before != c.after ? c.before : std::nullopt);
  }
  home_.Write(fs::relative(path, home_.agent_home()).string(), "[1]");
  EXPECT_FALSE(ProcessResolver().SyncIsolatedKernelIMListen(agent_home_, {}));
}

TEST_F(IMLoopbackTest, AnEngineLeftOffItsWebhooksIsReapedWhenTheSupervisorCanVerifyIt) {
  const IMLoopback ports = ProcessResolver().Resolve(agent_home_);
  home_.Write(fs::relative(agent_home_ / "settings.json", home_.agent_home()).string(),
              Settings(ports.WeixinListenAddr(), ports.WhatsAppListenAddr()));
  auto engine = testsupport::SpawnProgram("/usr/bin/sleep", {"600"});
  auto other_desktop = testsupport::SpawnProgram("/usr/bin/sleep", {"600"});
  ASSERT_TRUE(engine && other_desktop);
  const std::string ours = std::to_string(::getpid());
  const std::string theirs = std::to_string(other_desktop->pid());
  const std::string live = std::to_string(engine->pid());
  const std::string gone = std::to_string(GonePid());
  // The engine listens on the WeChat webhook port; the WhatsApp one is free.
  HeldPort weixin(ports.weixin_webhook);
  ASSERT_TRUE(weixin.held());
  const struct {
    const char* name;
    std::optional<std::pair<std::string, std::string>> record;  // supervisor pid, child pid.
    bool engine_on_whatsapp;
    ReapOutcome outcome;
    bool asked;
    std::string log;
  } cases[] = {
      {"verified and reaped", std::pair{theirs, live}, false, ReapOutcome::kReaped, true,
       fmt::format("[be][info] im_loopback_ports: reaped the kernel this root left off its IM webhooks; spawning a "
                   "fresh one port={}",
                   ports.whatsapp_webhook)},
      {"not verifiable", std::pair{theirs, live}, false, ReapOutcome::kUnverified, true,
       fmt::format("[be][warn] im_loopback_ports: kernel this root left running could not be verified; it stays "
                   "off this launch's IM webhooks until restarted port={}",
                   ports.whatsapp_webhook)},
      {"nothing reaped", std::pair{theirs, live}, false, ReapOutcome::kNothingReaped, true, ""},
      {"listening where it should", std::pair{theirs, live}, true, ReapOutcome::kReaped, false, ""},
      {"recorded by this process", std::pair{ours, live}, false, ReapOutcome::kReaped, false, ""},
      {"its engine is gone", std::pair{theirs, gone}, false, ReapOutcome::kReaped, false, ""},
      {"no supervisor record", std::nullopt, false, ReapOutcome::kReaped, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(agent_home_ / "desktop-supervisor.pid");
    if (c.record) {
      home_.Write(fs::relative(agent_home_ / "desktop-supervisor.pid", home_.agent_home()).string(),
                  fmt::format(R"({{"supervisor_pid": {}, "child_pid": {}, "port": 9700, "started_at": 1}})",
                              c.record->first, c.record->second));
    }
    std::optional<HeldPort> whatsapp;
    if (c.engine_on_whatsapp) {
      whatsapp.emplace(ports.whatsapp_webhook);
      ASSERT_TRUE(whatsapp->held());
    }
    std::vector<std::pair<std::string, int>> asked;
    const std::size_t log_start = sink_.All().size();
    ASSERT_TRUE(ProcessResolver().SyncIsolatedKernelIMListen(agent_home_, [&](const fs::path& dir, int port) {
      asked.emplace_back(dir.native(), port);
      return c.outcome;
    }));
    using Calls = std::vector<std::pair<std::string, int>>;
    const Calls expected = c.asked ? Calls{{agent_home_.string(), -1}} : Calls{};
    EXPECT_EQ(asked, expected);
    const std::string log = sink_.All().substr(log_start);
    if (c.log.empty()) {
      EXPECT_EQ(log.find("kernel this root"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
  EXPECT_EQ(processliveness::Probe(engine->pid()), processliveness::LivenessAlive) << "only the reaper kills";
}

}  // namespace
}  // namespace zolt::sidechannels::imloopback
