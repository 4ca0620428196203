// The supervisor under the native governance host, with the real host on a
// loopback listener and the engine stand-in: the bootstrap on standard input,
// the contact and readiness bounds (shortened), the environment filter, the
// governance restart and the verified stop.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/adapters/nativehost/session_import.h"
#include "backend/adapters/sidecar/native_bootstrap.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/adapters/sidecar/supervisor_ops.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sys/unique_fd.h"
#include "backend/primitives/sysproc/command.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Eventually;
using testing::ProcessAlive;
using testing::ScopedEnv;
using testsupport::TempHome;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The limits of these tests, shortened from 15 s and 5 s (with room for a
// slow start of the stand-in on a loaded machine).
constexpr auto kContactBound = 4s;
constexpr auto kReadyBound = 2s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of /proc/<pid>/environ, in order.
std::vector<std::string> ProcEnviron(int pid) {
  const std::string all = ReadFile(fmt::format("/proc/{}/environ", pid));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    out.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The inodes of the pipes among the descriptors of `pid`.
std::set<ino_t> PipeInodes(const std::string& fd_dir) {
  std::set<ino_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) out.insert(st.st_ino);
  }
  return out;
}

ino_t InodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

class SidecarNative : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env_.Set("ZOLT_STANDIN_TEST", "1");
    port_ = ClosedPort();
    env_.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(port_));
    env_.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env_.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    nativehost::Service::Config config;
    config.enabled = [this] { return recursive_.load(); };
    service_ = std::make_shared<nativehost::Service>(std::move(config));
    auto listener = nativehost::Listener::Start(*service_, {});
    ASSERT_TRUE(listener.has_value()) << listener.error().Text();
    listener_ = std::move(*listener);
    supervisor_ = Supervisor::New(home_.agent_home().string(), DefaultSupervisorOps());
    Tunables& t = r().tunables;
    t.spawn_ready_timeout = 10s;
    t.spawn_ready_poll_interval = 40ms;
    t.backoff = {2s, 2s, 2s, 2s, 2s};  // One failure at a time is looked at.
    t.spawn_wait_delay = 500ms;
    t.gateway_graceful_stop_timeout = 2s;
    t.native_delivery_bound = 2 * kContactBound;
    t.native_contact_bound = kContactBound;
    t.native_ready_bound = kReadyBound;
    t.native_slow_contact = 1s;
  }
  void TearDown() override {
    supervisor_->Close();
    supervisor_.reset();
    listener_.reset();
  }

  Record& r() { return supervisor_->record(); }
  void Govern() { supervisor_->SetNativeHostAuthority(service_); }
  void Behave(const nlohmann::json& behaviour) { home_.Write("standin-engine/behaviour.json", behaviour.dump()); }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::nanoseconds timeout = 30s) {
    std::unique_lock lock(r().mu);
    return r().cond.wait_for(lock, timeout, [&] { return pred(r().status); });
  }
  int WaitForRunning() {
    int pid = 0;
    WaitFor([&](const SidecarStatus& s) {
      const auto* run = std::get_if<StatusRunning>(&s);
      pid = run != nullptr ? run->pid : 0;
      return pid != 0;
    });
    return pid;
  }
  // The first failed spawn's reason, and how long after Start it came.
  std::pair<std::string, Steady::duration> FirstFailure(Steady::time_point start) {
    std::string reason;
    WaitFor([&](const SidecarStatus& s) {
      if (const auto* b = std::get_if<StatusBackoff>(&s)) reason = b->reason;
      if (const auto* g = std::get_if<StatusGaveUp>(&s)) reason = g->detail;
      return !reason.empty();
    });
    return {reason, Steady::now() - start};
  }
  std::vector<std::string> Journal() {
    std::vector<std::string> out;
    for (const SidecarEvent& e : supervisor_->Events()) {
      if (e.kind == "native_governance") out.push_back(e.detail);
    }
    return out;
  }
  std::optional<nativehost::Launch> BoundLaunch() {
    const std::lock_guard lock(r().mu);
    return r().native_launch;
  }
  fs::path RunDir(int pid) const { return home_.agent_home() / "standin-engine" / "runs" / std::to_string(pid); }

  ScopedEnv env_;
  TempHome home_;
  int port_ = 0;
  std::atomic<bool> recursive_{true};
  std::shared_ptr<nativehost::Service> service_;
  std::unique_ptr<nativehost::Listener> listener_;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SidecarNative, ContactTable) {
  using nlohmann::json;
  const json ready_steps = json::array({{{"op", "ready"}}, {{"op", "negotiate"}}, {{"op", "watch"}, {"close", false}}});
  struct Case {
    std::string name;
    json behaviour;
    std::string want;  // Empty: the engine runs.
    std::chrono::nanoseconds not_before, before;
  };
  json slow = json::array({{{"op", "sleep"}, {"ms", 1200}}});
  for (const auto& s : ready_steps) slow.push_back(s);
  // Contact well inside the contact bound, readiness after it but inside the
  // readiness bound counted from the contact.
  json late = json::array({{{"op", "sleep"}, {"ms", 2500}}, {{"op", "context_window_policy"}},
                           {{"op", "sleep"}, {"ms", 1500}}});
  for (const auto& s : ready_steps) late.push_back(s);
  const std::vector<Case> cases = {
      // The exit is told by its own error, not the contact bound's; a loaded
      // machine may take longer than the bound to start and end the child.
      {"exits at once", {{"exit_after_ms", 0}, {"exit_code", 3}, {"native_host_script", json::array()}},
       "native_kernel_exited_before_contact", 0s, 20s},
      {"missing library", {{"missing_library", "libzolt-missing.so.1"}}, "error while loading shared libraries", 0s,
       20s},
      {"never calls", {{"native_host_script", json::array()}}, "native_kernel_no_contact", kContactBound, 20s},
      // The readiness bound runs from the contact; the upper bound leaves a
      // loaded machine room to start the child.
      {"calls, never ready", {{"native_host_script", json::array({{{"op", "context_window_policy"}}})}},
       "native_handshake_incomplete", kReadyBound, 20s},
      {"ready in time", json::object(), "", 0s, 20s},
      {"contact slow", {{"native_host_script", slow}}, "", 1s, 20s},
      {"contact late, ready after the contact bound", {{"native_host_script", late}}, "", kContactBound, 20s},
  };
  Govern();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behave(c.behaviour);
    applog::CaptureSink log;
    applog::SetSink(&log);
    const auto start = Steady::now();
    ASSERT_TRUE(supervisor_->Start().has_value());
    if (c.want.empty()) {
      const int pid = WaitForRunning();
      const auto took = Steady::now() - start;
      ASSERT_NE(pid, 0);
      EXPECT_GE(took, c.not_before);
      if (c.name == "contact slow") {
        EXPECT_NE(log.All().find("native host first contact slow"), std::string::npos);
      }
    } else {
      const auto [reason, took] = FirstFailure(start);
      EXPECT_NE(reason.find(c.want), std::string::npos) << reason;
      EXPECT_NE(reason.find("native governance not applied"), std::string::npos) << reason;
      EXPECT_GE(took, c.not_before);
      EXPECT_LT(took, c.before);
    }
    applog::SetSink(&applog::StderrSink());
    supervisor_->Stop();
  }
}

TEST_F(SidecarNative, TheEngineReadsOnlyTheFrameAndGetsAFilteredEnvironment) {
  env_.Set("LD_PRELOAD", "");
  env_.Set("NODE_OPTIONS", "--no-warnings");
  env_.Set("ZOLT_NATIVE_HOST_BOOTSTRAP", "0");
  Behave(nlohmann::json::object());
  Govern();
  ASSERT_TRUE(supervisor_->Start().has_value());
  const int pid = WaitForRunning();
  ASSERT_NE(pid, 0);
  const std::optional<nativehost::Launch> launch = BoundLaunch();
  ASSERT_TRUE(launch.has_value());
  // Standard input held the frame, 4 + N bytes, and nothing behind it.
  const std::string frame = *nativehost::BootstrapBytes(launch->bootstrap());
  const auto read = nlohmann::json::parse(ReadFile(RunDir(pid) / "native-host-stdin.json"));
  EXPECT_EQ(read["bytes"], frame.size());
  EXPECT_EQ(read["sha256"], nativehost::Digest(frame));
  EXPECT_EQ(frame.size(), 4 + (static_cast<std::size_t>(static_cast<unsigned char>(frame[2])) << 8 |
                               static_cast<unsigned char>(frame[3])));
  EXPECT_TRUE(Eventually([&] { return fs::exists(RunDir(pid) / "stdin"); }, 5s));
  EXPECT_EQ(ReadFile(RunDir(pid) / "stdin"), "");

  const std::vector<std::string> environ = ProcEnviron(pid);
  ASSERT_FALSE(environ.empty());
  EXPECT_EQ(environ.back(), "ZOLT_NATIVE_HOST_BOOTSTRAP=1");
  for (const std::string& entry : environ) {
    EXPECT_FALSE(entry.starts_with("LD_PRELOAD=")) << entry;
    EXPECT_FALSE(entry.starts_with("NODE_OPTIONS=")) << entry;
  }
  EXPECT_EQ(std::count_if(environ.begin(), environ.end(),
                          [](const std::string& e) { return e.starts_with("ZOLT_NATIVE_HOST_BOOTSTRAP="); }),
            1);

  // Stop ends the launch and leaves no process of the engine's tree.
  supervisor_->Stop();
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_TRUE(launch->WaitDone(5s));
  EXPECT_EQ(launch->EndCause(), "revoked");
}

TEST_F(SidecarNative, NoOtherChildInheritsTheBootstrapPipe) {
  Govern();
  sysproc::Cmd engine = sysproc::Command("/bin/true", {});
  auto prepared = r().PrepareNativeBootstrap(engine, r().supervisor_gen);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  ASSERT_TRUE(prepared->launch.has_value());
  const std::set<ino_t> ours = {InodeOf(prepared->read_end.get()), InodeOf(prepared->write_end.get())};

  sysproc::Cmd other = sysproc::Command("/bin/sleep", {"30"});
  ASSERT_TRUE(other.Start().has_value());
  const std::set<ino_t> held = PipeInodes(fmt::format("/proc/{}/fd", other.Pid()));
  for (const ino_t inode : ours) EXPECT_FALSE(held.contains(inode));
  (void)::kill(other.Pid(), SIGKILL);
  (void)other.Wait();
  r().ReleaseNativeLaunch(*prepared->launch);
}

TEST_F(SidecarNative, TheFilterDropsLoaderHooksWhateverTheirCase) {
  const std::vector<std::string> in = {"PATH=/usr/bin",    "ld_preload=/x.so",     "Node_Options=--require x",
                                       "LDFLAGS=-L/x",     "ZOLT_NATIVE_HOST_X=1", "DYLD_INSERT_LIBRARIES=y",
                                       "=empty name",      "PYTHONPATH=/p",        "GLIBC_TUNABLES=x",
                                       "HOME=/home/u",     "BASH_ENV=/b",          "NOEQUALS"};
  EXPECT_EQ(SanitizeNativeLoaderEnv(in),
            (std::vector<std::string>{"PATH=/usr/bin", "LDFLAGS=-L/x", "=empty name", "HOME=/home/u", "NOEQUALS"}));
}

TEST_F(SidecarNative, WithoutGovernanceTheSpawnIsUnchanged) {
  struct Case {
    std::string name;
    bool install;
  };
  for (const Case& c : std::vector<Case>{{"no authority", false}, {"authority off", true}}) {
    SCOPED_TRACE(c.name);
    recursive_ = false;
    if (c.install) Govern();
    sysproc::Cmd cmd = sysproc::Command("/bin/true", {});
    cmd.env = std::vector<std::string>{"LD_PRELOAD=/x.so", "A=1"};
    auto prepared = r().PrepareNativeBootstrap(cmd, r().supervisor_gen);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_FALSE(prepared->launch.has_value());
    EXPECT_FALSE(prepared->read_end.valid());
    EXPECT_EQ(cmd.stdin_stream.kind(), sysproc::Stdio::Kind::kNull);
    EXPECT_EQ(*cmd.env, (std::vector<std::string>{"LD_PRELOAD=/x.so", "A=1"}));
    EXPECT_TRUE(r().DeliverNativeBootstrap(std::nullopt, sys::UniqueFd(), {}).has_value());
  }
}

// Session import alone governs spawns without recursive governance.
class ImportOnlyPort : public nativehost::SessionImportPort {
 public:
  bool Enabled() override { return true; }
  nativehost::ImportResponse Handle(const ctx::Context&, const nativehost::ImportPeer&,
                                    const nativehost::ImportRequest&) override {
    return {};
  }
};

TEST_F(SidecarNative, GovernanceArrivingRestartsALaunchBegunWithoutItOnce) {
  recursive_ = false;
  service_->SetSessionImportPort(std::make_shared<ImportOnlyPort>());
  Behave(nlohmann::json::object());
  Govern();
  ASSERT_TRUE(supervisor_->Start().has_value());
  const int first = WaitForRunning();
  ASSERT_NE(first, 0);
  const std::optional<nativehost::Launch> before = BoundLaunch();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->bootstrap().recursive_enabled, std::optional<bool>(false));
  supervisor_->ApplyNativeGovernance();  // Recursive governance is still off: nothing to do.
  EXPECT_TRUE(Journal().empty());

  recursive_ = true;
  service_->EndRecursiveOffLaunch();
  supervisor_->ApplyNativeGovernance();
  supervisor_->ApplyNativeGovernance();
  int second = 0;
  ASSERT_TRUE(WaitFor([&](const SidecarStatus& s) {
    const auto* run = std::get_if<StatusRunning>(&s);
    second = run != nullptr && run->pid != first ? run->pid : 0;
    return second != 0;
  }));
  EXPECT_FALSE(ProcessAlive(first));
  EXPECT_EQ(before->EndCause(), "governance_arrived");
  const auto first_frame = nlohmann::json::parse(ReadFile(RunDir(first) / "native-host-stdin.json"));
  const auto second_frame = nlohmann::json::parse(ReadFile(RunDir(second) / "native-host-stdin.json"));
  EXPECT_NE(first_frame["sha256"], second_frame["sha256"]);
  const std::optional<nativehost::Launch> after = BoundLaunch();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->bootstrap().recursive_enabled, std::optional<bool>(true));
  // One restart, and the launch that ended for governance is not journaled as a loss.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"restart required; governance not applied"}));

  // A launch under recursive governance is never restarted for it.
  supervisor_->ApplyNativeGovernance();
  EXPECT_EQ(Journal().size(), 1u);
}

TEST_F(SidecarNative, InterruptedWorkOfARearmedLaunchIsJournaledOnce) {
  using nlohmann::json;
  const json scope = {{"sessionId", "s"}, {"surface", "code"}, {"turnId", "t"}, {"fanoutId", "f"},
                      {"postureGeneration", 1}};
  Behave({{"native_host_script",
           json::array({{{"op", "ready"}},
                        {{"op", "negotiate"}},
                        {{"op", "bind_scope"}, {"scope", scope}, {"as", "h"}},
                        {{"op", "wait_file"}, {"path", (home_.agent_home() / "go").string()}},
                        {{"op", "rearm"}, {"arm", 1}, {"cause", "closed"}},
                        {{"op", "interruption"},
                         {"credentials", "root"},
                         {"interruption", {{"arm", 0}, {"scopeHandle", "$h"}, {"identityGeneration", 1}}}},
                        {{"op", "ready"}},
                        {{"op", "watch"}, {"close", false}}})}});
  Govern();
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_NE(WaitForRunning(), 0);
  home_.Write("go", "\n");  // The engine runs: a loss now deserves an entry.
  const std::string want =
      "the running daemon lost its native host launch (rearm_requested) while recursive work was bound to it and "
      "re-armed it; recursive runs still active on the lost launch were stopped or failed";
  EXPECT_TRUE(Eventually([&] { return !Journal().empty(); }, 20s));
  EXPECT_EQ(Journal(), std::vector<std::string>{want});
}

TEST_F(SidecarNative, StopVerifiedNeedsTheOldPortClosed) {
  Behave(nlohmann::json::object());
  Govern();
  ASSERT_TRUE(supervisor_->Start().has_value());
  ASSERT_NE(WaitForRunning(), 0);
  supervisor_->Stop();

  // Something still accepts on the engine's port.
  sys::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder.valid());
  const int one = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder.get(), 4), 0);
  auto held = supervisor_->StopVerified();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Text(), "gateway_teardown_unverified");

  holder = sys::UniqueFd();
  EXPECT_TRUE(supervisor_->StopVerified().has_value());
}

}  // namespace
}  // namespace zolt::sidecar
