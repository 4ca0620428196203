// Bridge records against real processes: `sleep` children standing in for
// bridge children, child routines standing in for other desktop processes,
// pids of processes that are gone, and pidfiles on disk.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_process.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "testsupport/child_process.h"
#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::bridgerecords {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::GonePid;
using testsupport::TempHome;

constexpr int kPort = 21012;
constexpr std::string_view kDataDir = "/var/lib/zolt/weixin";

ChildProcess Sleeper() {
  auto child = testsupport::SpawnProgram("/usr/bin/sleep", {"600"});
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

std::uint64_t TokenOf(pid_t pid) {
  const auto token = processliveness::StartToken(pid);
  EXPECT_TRUE(token.has_value());
  return token.value_or(0);
}

bool Running(pid_t pid) { return processliveness::Probe(pid) == processliveness::LivenessAlive; }

// Another desktop process: it lives until killed.
ZOLT_CHILD_ROUTINE(ForeignDesktop) {
  testsupport::AnnounceForTest("running");
  testsupport::BlockUntilKilled();
}

// Writes a record over `args[0]`'s pidfile and is stopped with half of it in
// the temporary file.
ZOLT_CHILD_ROUTINE(WritePidfileStoppedHalfway) {
  PidfileWriteHookForTest hook([] {
    testsupport::AnnounceForTest("half-written");
    testsupport::BlockUntilKilled();
  });
  auto written = WriteBridgePidfile(args.at(0), kWeixinBridgePidfile, kPort + 1, ::getpid(), "/elsewhere", "/x.ts");
  return written ? 0 : 1;
}

void WriteRecord(const TempHome& home, const BridgePidfile& record) {
  nlohmann::ordered_json doc = {{"supervisor_pid", record.supervisor_pid},
                                {"child_pid", record.child_pid},
                                {"port", record.port},
                                {"data_dir", record.data_dir},
                                {"script_path", record.script_path},
                                {"started_at", record.started_at}};
  if (record.supervisor_start_token) doc["supervisor_start_token"] = *record.supervisor_start_token;
  if (record.child_start_token) doc["child_start_token"] = *record.child_start_token;
  home.Write(std::string(kWeixinBridgePidfile), doc.dump(2));
}

TEST(BridgeSlotClaim, KillsOnlyTheRecordedChildOfThisDesktopsFamily) {
  enum class Supervisor { kThisProcess, kThisPidOtherToken, kLiveForeign, kGone };
  enum class Child { kLive, kLiveOtherToken, kLiveNoToken, kGone };
  const struct {
    const char* name;
    Supervisor supervisor;
    Child child;
    bool claimed;
    bool child_killed;
    bool pidfile_kept;
  } cases[] = {
      {"live child of this process", Supervisor::kThisProcess, Child::kLive, true, true, false},
      {"orphan of a gone supervisor", Supervisor::kGone, Child::kLive, true, true, false},
      {"live child of a live foreign supervisor", Supervisor::kLiveForeign, Child::kLive, false, false, true},
      {"this pid with another supervisor token counts as gone", Supervisor::kThisPidOtherToken, Child::kLive, true,
       true, false},
      {"a live sleep whose token differs is another process", Supervisor::kLiveForeign, Child::kLiveOtherToken, true,
       false, false},
      {"the same under a gone supervisor is still left alone", Supervisor::kGone, Child::kLiveOtherToken, true, false,
       false},
      {"a child without a token is never killed", Supervisor::kGone, Child::kLiveNoToken, true, false, false},
      {"a child without a token under a live foreign supervisor", Supervisor::kLiveForeign, Child::kLiveNoToken, false,
       false, true},
      {"a gone child frees the slot", Supervisor::kLiveForeign, Child::kGone, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ChildProcess sleeper = Sleeper();
    std::optional<ChildProcess> foreign;
    BridgePidfile record{.port = kPort, .data_dir = std::string(kDataDir), .script_path = "/b.ts", .started_at = 1};
    switch (c.supervisor) {
      case Supervisor::kThisProcess:
        record.supervisor_pid = ::getpid();
        record.supervisor_start_token = TokenOf(::getpid());
        break;
      case Supervisor::kThisPidOtherToken:
        record.supervisor_pid = ::getpid();
        record.supervisor_start_token = TokenOf(::getpid()) + 1;
        break;
      case Supervisor::kLiveForeign: {
        auto started = testsupport::SpawnChildRoutine("ForeignDesktop");
        ASSERT_TRUE(started.has_value());
        ASSERT_TRUE(started->WaitAnnouncement("running").has_value());
        record.supervisor_pid = started->pid();
        record.supervisor_start_token = TokenOf(started->pid());
        foreign.emplace(std::move(*started));
        break;
      }
      case Supervisor::kGone:
        record.supervisor_pid = GonePid();
        record.supervisor_start_token = 12345;
        break;
    }
    switch (c.child) {
      case Child::kLive:
        record.child_pid = sleeper.pid();
        record.child_start_token = TokenOf(sleeper.pid());
        break;
      case Child::kLiveOtherToken:
        record.child_pid = sleeper.pid();
        record.child_start_token = TokenOf(sleeper.pid()) + 1;
        break;
      case Child::kLiveNoToken:
        record.child_pid = sleeper.pid();
        break;
      case Child::kGone:
        record.child_pid = GonePid();
        record.child_start_token = 7;
        break;
    }
    WriteRecord(home, record);

    EXPECT_EQ(ClaimBridgeSlot(home.agent_home(), kWeixinBridgePidfile, kPort, kDataDir), c.claimed);
    if (c.child_killed) {
      // The claim waited for the exit: the sleeper is already a zombie.
      auto status = sleeper.Wait(std::chrono::milliseconds(1));
      ASSERT_TRUE(status.has_value()) << status.error().Text();
      EXPECT_EQ(status->signal, SIGKILL);
    } else {
      EXPECT_TRUE(Running(sleeper.pid()));
    }
    if (foreign) {
      EXPECT_TRUE(Running(foreign->pid())) << "a desktop process is never killed";
    }
    EXPECT_EQ(fs::exists(home.agent_home() / kWeixinBridgePidfile), c.pidfile_kept);
  }
}

TEST(BridgeProcess, KillAndWaitKillsOnlyAProvenIncarnation) {
  ChildProcess sleeper = Sleeper();
  const BridgeProcess other_token{.pid = sleeper.pid(), .start_token = TokenOf(sleeper.pid()) + 1};
  EXPECT_TRUE(other_token.Reused());
  EXPECT_FALSE(other_token.Alive());
  EXPECT_TRUE(other_token.KillAndWait()) << "not the recorded process: nothing to wait for";
  EXPECT_TRUE(Running(sleeper.pid()));

  const BridgeProcess no_token{.pid = sleeper.pid()};
  EXPECT_FALSE(no_token.Reused());
  EXPECT_TRUE(no_token.Alive());
  EXPECT_TRUE(no_token.KillAndWait());
  EXPECT_TRUE(Running(sleeper.pid()));

  for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    const BridgeProcess none{.pid = pid, .start_token = 1};
    EXPECT_FALSE(none.Alive()) << pid;
    EXPECT_TRUE(none.KillAndWait()) << pid;
  }

  const BridgeProcess gone{.pid = GonePid(), .start_token = 1};
  EXPECT_FALSE(gone.Alive());
  EXPECT_TRUE(gone.KillAndWait());

  const BridgeProcess self{.pid = ::getpid(), .start_token = TokenOf(::getpid())};
  EXPECT_TRUE(self.IsThisProcess());
  EXPECT_FALSE((BridgeProcess{.pid = ::getpid(), .start_token = TokenOf(::getpid()) + 1}.IsThisProcess()));

  const BridgeProcess recorded{.pid = sleeper.pid(), .start_token = TokenOf(sleeper.pid())};
  EXPECT_TRUE(recorded.Alive());
  EXPECT_TRUE(recorded.KillAndWait());
  auto status = sleeper.Wait(std::chrono::milliseconds(1));
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(BridgePidfile, WritesTheRecordWholeWithExactTokensAndReadsItBack) {
  TempHome home;
  ChildProcess sleeper = Sleeper();
  const auto before = std::chrono::system_clock::now();
  auto written = WriteBridgePidfile(home.agent_home() / "nested", kWhatsAppBaileysBridgePidfile, kPort,
                                    sleeper.pid(), "/data//whatsapp/./x/../", "/opt/b/./bridge.ts");
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(written->supervisor_pid, ::getpid());
  EXPECT_EQ(written->supervisor_start_token, TokenOf(::getpid()));
  EXPECT_EQ(written->child_start_token, TokenOf(sleeper.pid()));
  EXPECT_EQ(written->data_dir, "/data/whatsapp");
  EXPECT_EQ(written->script_path, "/opt/b/bridge.ts");
  EXPECT_GE(written->started_at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());

  const fs::path path = home.agent_home() / "nested" / kWhatsAppBaileysBridgePidfile;
  EXPECT_EQ(TempHome::Read(path),
            fmt::format("{{\n  \"supervisor_pid\": {},\n  \"child_pid\": {},\n  \"port\": {},\n  \"data_dir\": "
                        "\"/data/whatsapp\",\n  \"script_path\": \"/opt/b/bridge.ts\",\n  \"started_at\": {},\n"
                        "  \"supervisor_start_token\": {},\n  \"child_start_token\": {}\n}}",
                        ::getpid(), sleeper.pid(), kPort, written->started_at, *written->supervisor_start_token,
                        *written->child_start_token));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadBridgePidfile(home.agent_home() / "nested", kWhatsAppBaileysBridgePidfile), *written);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path.parent_path()), {}), std::vector<fs::path>{path});
}

TEST(BridgePidfile, ReadsTokensExactlyAndRefusesWhatIsNotARecord) {
  const struct {
    const char* name;
    std::string content;
    std::optional<BridgePidfile> record;  // nullopt: refused.
  } cases[] = {
      {"tokens beyond 2^53 and 2^63",
       R"({"supervisor_pid":5,"child_pid":6,"port":21000,"data_dir":"/d","script_path":"/s","started_at":9,)"
       R"("supervisor_start_token":9007199254740993,"child_start_token":18446744073709551615,"extra":[1]})",
       BridgePidfile{.supervisor_pid = 5, .child_pid = 6, .port = 21000, .data_dir = "/d", .script_path = "/s",
                     .started_at = 9, .supervisor_start_token = 9007199254740993ULL,
                     .child_start_token = 18446744073709551615ULL}},
      {"missing keys read as zero and no token", R"({"child_pid":6})", BridgePidfile{.child_pid = 6}},
      {"a token of zero is a token", R"({"child_start_token":0})", BridgePidfile{.child_start_token = 0}},
      {"null reads as missing", R"({"child_pid":null,"child_start_token":null})", BridgePidfile{}},
      {"a negative token", R"({"child_start_token":-1})", std::nullopt},
      {"a fractional token", R"({"child_start_token":1.5})", std::nullopt},
      {"a token beyond 64 bits", R"({"child_start_token":18446744073709551616})", std::nullopt},
      {"a pid as text", R"({"child_pid":"6"})", std::nullopt},
      {"truncated", R"({"child_pid":6,"supervi)", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.Write(std::string(kWeixinBridgePidfile), c.content);
    auto read = ReadBridgePidfile(home.agent_home(), kWeixinBridgePidfile);
    ASSERT_EQ(read.has_value(), c.record.has_value()) << (read ? "" : read.error().Text());
    if (c.record) {
      EXPECT_EQ(*read, *c.record);
    }
  }
  TempHome home;
  auto missing = ReadBridgePidfile(home.agent_home(), kWeixinBridgePidfile);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST(BridgePidfile, AWriterKilledHalfwayLeavesThePreviousRecord) {
  TempHome home;
  ChildProcess sleeper = Sleeper();
  auto old = WriteBridgePidfile(home.agent_home(), kWeixinBridgePidfile, kPort, sleeper.pid(), kDataDir, "/b.ts");
  ASSERT_TRUE(old);

  auto writer = testsupport::SpawnChildRoutine("WritePidfileStoppedHalfway", {home.agent_home().string()});
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->WaitAnnouncement("half-written").has_value());
  ASSERT_TRUE(writer->Kill(SIGKILL).has_value());
  EXPECT_EQ(writer->Wait()->signal, SIGKILL);

  EXPECT_EQ(ReadBridgePidfile(home.agent_home(), kWeixinBridgePidfile), *old);
  // The record still holds the slot for the live child this process started.
  ASSERT_TRUE(old->Holders().child.Alive());
  EXPECT_TRUE(ClaimBridgeSlot(home.agent_home(), kWeixinBridgePidfile, kPort, kDataDir));
  auto status = sleeper.Wait(std::chrono::milliseconds(1));
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(BridgePidfile, SlotsMatchOnPortAndCleanedDataDirectory) {
  const BridgePidfile record{.port = kPort, .data_dir = "/home/u/.zolt/agent/weixin"};
  const struct {
    int port;
    const char* dir;
    bool matches;
  } cases[] = {
      {kPort, "/home/u/.zolt/agent/weixin", true},
      {kPort, "/home/u/.zolt/agent/weixin/", true},
      {kPort, "/home/u//.zolt/./agent/x/../weixin", true},
      {kPort, "/home/u/.zolt/agent/Weixin", false},
      {kPort + 1, "/home/u/.zolt/agent/weixin", false},
      {kPort, "/home/u/.zolt/agent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.port, c.dir));
    EXPECT_EQ(MatchesSlot(record, c.port, c.dir), c.matches);
  }

  // A record of another slot, or none that can be read, leaves the slot free
  // and the file as it is.
  for (const std::string& content :
       {std::string("{\"port\": 1, \"data_dir\": \"/var/lib/zolt/weixin\", \"child_pid\": 1}"), std::string("{")}) {
    TempHome home;
    const fs::path path = home.Write(std::string(kWeixinBridgePidfile), content);
    EXPECT_TRUE(ClaimBridgeSlot(home.agent_home(), kWeixinBridgePidfile, kPort, kDataDir));
    EXPECT_EQ(TempHome::Read(path), content);
  }
  TempHome home;
  EXPECT_TRUE(ClaimBridgeSlot(home.agent_home(), kWeixinBridgePidfile, kPort, kDataDir));
}

TEST(BridgePidfile, RemovalForAChildLeavesTheRecordOfAnother) {
  TempHome home;
  const fs::path path = home.Write(std::string(kWeixinBridgePidfile), "{\"child_pid\": 41}");
  RemoveBridgePidfileForChild(home.agent_home(), kWeixinBridgePidfile, 40);
  EXPECT_TRUE(fs::exists(path));
  RemoveBridgePidfileForChild(home.agent_home(), kWeixinBridgePidfile, 41);
  EXPECT_FALSE(fs::exists(path));
  auto removed = RemoveBridgePidfile(home.agent_home(), kWeixinBridgePidfile);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(errors::Is(removed.error(), errors::ErrNotExist));
}

// A `sleep` started in a process tree, with the task that waits for it
// closing the handle's done signal.
std::shared_ptr<BridgeChildHandle> StartChild(bool in_tree) {
  auto cmd = std::make_shared<sysproc::Cmd>(sysproc::Command("/usr/bin/sleep", {"600"}));
  auto handle = std::make_shared<BridgeChildHandle>();
  if (in_tree) handle->tree = *sysproc::NewProcessTree(cmd.get(), {});
  EXPECT_TRUE(cmd->Start().has_value());
  if (in_tree) {
    EXPECT_TRUE(handle->tree->Attach().has_value());
  }
  handle->process = *sysproc::OsProcessHandle(*cmd);
  const ctx::Cancelable done = ctx::WithCancel(ctx::Context::Background());
  handle->done = done.context;
  safego::Go("bridge-child-wait-test", [cmd, done, tree = handle->tree] {
    (void)cmd->Wait();
    if (tree) tree->Release();
    done.cancel();
  });
  return handle;
}

TEST(BridgeChildHandle, KillConfirmsTheExitBeforeReportingTheChildGone) {
  {
    SCOPED_TRACE("no child");
    BridgeChildHandle handle;
    bool called = false;
    EXPECT_TRUE(handle.Kill([&](int) { called = true; }));
    EXPECT_FALSE(called);
  }
  for (const bool in_tree : {true, false}) {
    SCOPED_TRACE(in_tree ? "in a tree; two callers at once" : "without a tree; two callers at once");
    auto handle = StartChild(in_tree);
    const int pid = static_cast<int>(handle->process.pid());
    std::mutex mu;
    std::vector<int> gone;
    auto on_gone = [&](int p) {
      const std::lock_guard lock(mu);
      gone.push_back(p);
    };
    bool first = false;
    std::thread other([&] { first = handle->Kill(on_gone); });
    const bool second = handle->Kill(on_gone);
    other.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(gone, (std::vector<int>{pid, pid}));
    EXPECT_FALSE(handle->killing.load());
    EXPECT_TRUE(handle->done->Done());

    SCOPED_TRACE("already exited: the action runs at once");
    gone.clear();
    EXPECT_TRUE(handle->Kill(on_gone));
    EXPECT_EQ(gone, std::vector<int>{pid});
  }
  {
    SCOPED_TRACE("the exit is never confirmed: false after the wait, no action");
    ChildProcess sleeper = Sleeper();
    BridgeChildHandle handle;
    handle.process = *sysproc::PidFd::Open(sleeper.pid());
    const ctx::Cancelable never = ctx::WithCancel(ctx::Context::Background());
    handle.done = never.context;
    bool called = false;
    EXPECT_FALSE(handle.Kill([&](int) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(handle.killing.load());
    never.cancel();
  }
  EXPECT_FALSE(WaitForBridgeChildExit(std::nullopt));
}

}  // namespace
}  // namespace zolt::sidechannels::bridgerecords
