#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
// Parse failures come back as values, not exceptions.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/lockfiles/consent.h"
#include "backend/adapters/sidecar/lockfiles/imgate.h"
#include "backend/adapters/sidecar/lockfiles/imgate_log.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar::lockfiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempHome;

// The supervisor as the legs see it: one child that serves, a log path.
class FakeHost : public SupervisorView {
 public:
  explicit FakeHost(fs::path log) : log_(std::move(log)) {}
  bool ShouldStop() const override { return false; }
  bool StillOwned(const std::function<bool()>& owned) const override { return !owned || owned(); }
  fs::path LogPath() const override { return log_; }
  ChildFacts CurrentChild() const override {
    const std::lock_guard lock(mu_);
    return {.child = child_, .spawn_log_offset = offset_, .supervisor_active = true, .running = child_ != nullptr};
  }
  bool AdoptionCurrent(std::uint64_t) const override { return true; }
  Result<bool> RestartIfCurrentChild(const std::shared_ptr<const void>& child) override {
    const std::lock_guard lock(mu_);
    if (child != child_) return false;
    restarts_++;
    return true;
  }
  void SetChild(std::int64_t offset) {
    const std::lock_guard lock(mu_);
    child_ = std::make_shared<int>(0);
    offset_ = offset;
  }
  int restarts() const {
    const std::lock_guard lock(mu_);
    return restarts_;
  }

 private:
  const fs::path log_;
  mutable std::mutex mu_;
  std::shared_ptr<const void> child_;
  std::int64_t offset_ = 0;
  int restarts_ = 0;
};

// Collects refusals from any thread.
class Reports {
 public:
  void Add(std::string_view cause, std::vector<std::string> fields = {}) {
    const std::lock_guard lock(mu_);
    causes_.emplace_back(cause);
    fields_.push_back(std::move(fields));
  }
  int Count(std::string_view cause) const {
    const std::lock_guard lock(mu_);
    return static_cast<int>(std::count(causes_.begin(), causes_.end(), cause));
  }
  std::vector<std::string> FieldsOf(std::string_view cause) const {
    const std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      if (causes_[i] == cause) return fields_[i];
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> causes_;
  std::vector<std::vector<std::string>> fields_;
};

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string Slurp(const fs::path& path) { return TempHome::Read(path).value_or("<missing>"); }

void Append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// IM off everywhere in a test, restored afterwards.
struct IMOff {
  IMOff() { spawnenv::SetManagedModuleResolver([](std::string_view m) { return m != "im"; }); }
  ~IMOff() { spawnenv::SetManagedModuleResolver({}); }
};

struct GateFixture {
  TempHome home;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(home.agent_home() / "logs" / "sidecar.log");
  std::shared_ptr<IMModuleGate> gate = IMModuleGate::Create(home.agent_home());
  Reports reports;
  GateFixture() {
    fs::create_directories(home.agent_home() / "logs");
    Append(host->LogPath(), "");
    gate->SetHost(host);
    gate->SetPollEvery(40ms);
    gate->SetRefusedReporter([this](std::string_view cause) { reports.Add(cause); });
  }
  ~GateFixture() { gate->Close(); }
};

TEST(IMModuleGate, FirstWriteOutrunsTheGenerationOnDiskAndIsExact) {
  IMOff off;
  GateFixture f;
  f.home.Write("desktop/managed_im_gate.json",
               R"({"schema":1,"module":"im","enabled":true,"generation":41})");
  auto env = f.gate->DaemonEnvWithIMModuleGateIf({}, {"PATH=/bin", "zolt_managed_im_gate_file=/elsewhere"});
  EXPECT_EQ(Slurp(f.gate->path()), R"({"schema":1,"module":"im","enabled":false,"generation":42})");
  struct ::stat st {};
  ASSERT_EQ(::stat(f.gate->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(env, (spawnenv::EnvList{"PATH=/bin", "ZOLT_MANAGED_IM_GATE_FILE=" + f.gate->path().string()}));
}

TEST(IMModuleGate, UngovernedSpawnKeepsAForeignGateAndDropsItsOwn) {
  GateFixture f;
  testsupport::ScopedEnv home("HOME", f.home.home().string());
  const struct {
    const char* name;
    std::string value;
    bool kept;
  } cases[] = {
      {"foreign file", "/srv/other_gate.json", true},
      {"own file by relative path", ".zolt/agent/desktop/managed_im_gate.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = f.gate->DaemonEnvWithIMModuleGateIf({}, {"ZOLT_MANAGED_IM_GATE_FILE=" + c.value});
    EXPECT_EQ(env.size(), c.kept ? 1u : 0u);
    EXPECT_FALSE(fs::exists(f.gate->path()));
  }
}

// Writes `content` over `path` twice in a row, with the same time, as an
// outside editor saving the same text twice.
void EditTwice(const fs::path& path, std::string_view content) {
  for (int i = 0; i < 2; ++i) {
    std::ofstream out(path, std::ios::trunc);
    out << content;
    out.close();
    const std::array<timespec, 2> times{timespec{1, 0}, timespec{1, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times.data(), 0);
  }
}

// Puts `make` (which creates an entry at its argument) in place of `path` in
// one step, so a watch never sees the path missing in between.
void SwapIn(const fs::path& path, const std::function<void(const fs::path&)>& make) {
  const fs::path side = path.string() + ".swap";
  make(side);
  ASSERT_EQ(::renameat2(AT_FDCWD, side.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
  fs::remove_all(side);
}

TEST(IMModuleGate, OutsideEditsAreReportedOnceAndHealed) {
  IMOff off;
  GateFixture f;
  f.gate->SetPollEvery(300ms);
  f.gate->DaemonEnvWithIMModuleGateIf({}, {});
  EditTwice(f.gate->path(), R"({"schema":1,"module":"im","enabled":true,"generation":900})");
  ASSERT_TRUE(Eventually([&] { return Slurp(f.gate->path()).find("\"enabled\":false") != std::string::npos; }));
  EXPECT_EQ(f.reports.Count("lock_file_tampered"), 1);
  // Healed with the current policy and the next generation, never the
  // outside content.
  EXPECT_EQ(Slurp(f.gate->path()), R"({"schema":1,"module":"im","enabled":false,"generation":901})");

  const struct {
    const char* name;
    std::function<void(const fs::path&)> tamper;
  } cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"symlink", [](const fs::path& p) { SwapIn(p, [](const fs::path& s) { fs::create_symlink("/dev/null", s); }); }},
      {"fifo", [](const fs::path& p) { SwapIn(p, [](const fs::path& s) { ::mkfifo(s.c_str(), 0600); }); }},
      {"directory", [](const fs::path& p) { SwapIn(p, [](const fs::path& s) { fs::create_directories(s / "in"); }); }},
  };
  int expected = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper(f.gate->path());
    ASSERT_TRUE(Eventually([&] {
      return fs::is_regular_file(fs::symlink_status(f.gate->path())) &&
             Slurp(f.gate->path()).find("\"enabled\":false") != std::string::npos;
    }));
    EXPECT_EQ(f.reports.Count("lock_file_tampered"), ++expected);
  }
}

TEST(IMModuleGate, ConfirmationWantsTheEngineWordForThisGeneration) {
  const struct {
    const char* name;
    std::string log_after_spawn;
    int unconfirmed;
  } cases[] = {
      {"silent engine", "zolt gateway: starting\n", 1},
      {"older generation", "zolt gateway: channels: im module gate applied gen=1 state=off\n", 1},
      {"echoed with a prefix", "echo: zolt gateway: channels: im module gate applied gen=99 state=off\n", 1},
      {"this generation", "zolt gateway: channels: im module gate armed gen=1 state=off\n"
                          "zolt gateway: channels: im module gate applied gen=2 state=off\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IMOff off;
    GateFixture f;
    f.home.Write("desktop/managed_im_gate.json", R"({"schema":1,"module":"im","generation":1})");
    Append(f.host->LogPath(), "\n--- sidecar spawn at unix=1 run=a ---\n" + c.log_after_spawn);
    f.host->SetChild(0);
    f.gate->DaemonEnvWithIMModuleGateIf({}, {});
    // Four serving ticks at 40 ms, with room to spare.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(f.reports.Count("kernel_unconfirmed"), c.unconfirmed);
  }
}

TEST(IMGateKernelLog, FoldCountsOnlyWholeAnchoredLines) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string state;
    std::uint64_t generation;
    bool unarmed;
    bool started;
  } cases[] = {
      {"applied", {"zolt gateway: channels: im module gate applied gen=7 state=off\n"}, "off", 7, false, false},
      {"separator resets", {"zolt gateway: channels: im module gate applied gen=7 state=off\n",
                            "--- sidecar spawn at unix=5 run=x ---\n"}, "", 0, false, false},
      {"generation overflow", {"zolt gateway: channels: im module gate applied gen=18446744073709551616 state=off\n"},
       "", 0, false, false},
      {"unarmed", {"zolt gateway: channels: im module gate unarmed  \n"}, "", 0, true, false},
      {"coloured level", {"\x1b[32mINFO\x1b[0m channels: started channel=slack\n"}, "", 0, false, true},
      {"one word before the level", {"12:00:00 INFO channels: started channel=qq\n"}, "", 0, false, true},
      {"two words before the level", {"2024-01-01 12:00:00 INFO channels: started channel=qq\n"}, "", 0, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IMGateKernelLog reading;
    for (const auto& line : c.lines) reading.Fold(line);
    EXPECT_EQ(reading.state, c.state);
    EXPECT_EQ(reading.generation, c.generation);
    EXPECT_EQ(reading.unarmed, c.unarmed);
    EXPECT_EQ(reading.started, c.started);
  }
}

TEST(IMGateChildOutput, StartsAtTheSpawnOffsetOnlyRightAfterASeparator) {
  TempHome home;
  const fs::path log = home.Write("sidecar.log", "old: zolt gateway: channels: im module gate unarmed\n"
                                                 "\n--- sidecar spawn at unix=1 run=a ---\n");
  const auto offset = static_cast<std::int64_t>(fs::file_size(log));
  Append(log, "zolt gateway: channels: im module gate unarmed\npartial");
  auto child = std::make_shared<int>(1);
  IMGateChildOutput follower;
  EXPECT_EQ(follower.Follow(child, offset, log), 54);
  EXPECT_TRUE(follower.reading().unarmed);
  // A cut offset (not after a separator) reads from the start.
  IMGateChildOutput cut;
  cut.Follow(child, offset - 3, log);
  EXPECT_TRUE(cut.reading().unarmed);
  // Another child is not followed.
  EXPECT_EQ(follower.Follow(std::make_shared<int>(2), 0, log), 0);
}

TEST(IMModuleGate, UnarmedEngineWithChannelsIsRestartedOnce) {
  GateFixture f;
  f.host->SetChild(0);
  Append(f.host->LogPath(), "zolt gateway: channels: im module gate unarmed\n"
                            "\x1b[32mINFO\x1b[0m channels: started channel=slack\n");
  f.gate->DaemonEnvWithIMModuleGateIf({}, {});  // Not governed: spawned unarmed.
  IMOff off;
  f.gate->PolicyChanged();
  f.gate->PolicyChanged();
  ASSERT_TRUE(Eventually([&] { return f.host->restarts() == 1; }));
  std::this_thread::sleep_for(300ms);
  f.gate->PolicyChanged();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.host->restarts(), 1);
  EXPECT_EQ(Slurp(f.gate->path()), R"({"schema":1,"module":"im","enabled":false,"generation":1})");
  EXPECT_EQ(f.reports.Count("kernel_unarmed"), 0);
}

// --- Swarm consent ---

struct ConsentFixture {
  TempHome home;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(home.agent_home() / "sidecar.log");
  std::shared_ptr<SwarmConsentLock> leg = SwarmConsentLock::Create(home.agent_home());
  Reports reports;
  std::mutex mu;
  SwarmConsentLocks policy{.governance_present = true, .off = {{"share_outflow", "managed"}}};
  ConsentFixture() {
    leg->SetHost(host);
    leg->SetTimings(40ms, {0ms, 50ms, 100ms});
    leg->SetLockReader([this] {
      const std::lock_guard lock(mu);
      return policy;
    });
    leg->SetRefusedReporter(
        [this](std::string_view cause, const std::vector<std::string>& fields) { reports.Add(cause, fields); });
  }
  ~ConsentFixture() { leg->Close(); }
};

TEST(SwarmConsentLock, MergesTheInheritedFileAndNamesItsOwn) {
  ConsentFixture f;
  const fs::path inherited = f.home.Write("inherited.toml", "source = \" X \"\n[locked]\naccept_tasks = true\n");
  auto env = f.leg->DaemonEnvWithSwarmConsentLockIf({}, {"ZOLT_MANAGED_CONSENT_FILE=" + inherited.string()});
  EXPECT_EQ(env, spawnenv::EnvList{"ZOLT_MANAGED_CONSENT_FILE=" + f.leg->path().string()});
  auto doc = toml::parse_file(f.leg->path().string());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc["source"].value<std::string>(), "X \u00b7 desktop managed policy");
  const auto* locked = doc["locked"].as_table();
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->size(), 2u);
  EXPECT_EQ((*locked)["accept_tasks"].value<bool>(), true);
  EXPECT_EQ((*locked)["share_outflow"].value<bool>(), false);
  struct ::stat st {};
  ASSERT_EQ(::stat(f.leg->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SwarmConsentLock, InheritedFileIsBoundedToOneMebibyte) {
  const struct {
    const char* name;
    std::size_t padding_to;
    bool merged;
  } cases[] = {{"exactly 1 MiB", 1048576, true}, {"one byte more", 1048577, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsentFixture f;
    std::string text = "[locked]\naccept_tasks = true\n#";
    text.resize(c.padding_to, 'p');
    const fs::path inherited = f.home.Write("inherited.toml", text);
    f.leg->DaemonEnvWithSwarmConsentLockIf({}, {"ZOLT_MANAGED_CONSENT_FILE=" + inherited.string()});
    auto doc = toml::parse_file(f.leg->path().string());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc["locked"]["share_outflow"].value<bool>(), false);
    EXPECT_EQ(doc["locked"]["accept_tasks"].value<bool>().has_value(), c.merged);
  }
}

TEST(SwarmConsentLock, ReloadTouchesSwarmConfigAndAsksTheVerifier) {
  const struct {
    const char* name;
    int fail_first;  // Verifier answers with an error this many times.
    int unconfirmed;
  } cases[] = {{"confirmed at once", 0, 0}, {"confirmed at the second attempt", 1, 0}, {"never", 99, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the fixture: its end waits for the tasks that use them.
    std::atomic<int> asked{0};
    std::vector<std::string> expected_fields;
    ConsentFixture f;
    f.leg->SetLockVerifier([&](const std::vector<std::string>& fields) -> Result<void> {
      expected_fields = fields;
      if (asked.fetch_add(1) < c.fail_first) return Fail("kernel does not report share_outflow as locked");
      return Ok();
    });
    f.leg->DaemonEnvWithSwarmConsentLockIf({}, {});
    const fs::path config = SwarmConfigPath(f.home.agent_home());
    ASSERT_FALSE(fs::exists(config));
    f.leg->PolicyChanged();
    ASSERT_TRUE(Eventually([&] { return asked.load() >= std::min(c.fail_first + 1, 3); }));
    std::this_thread::sleep_for(400ms);
    struct ::stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(expected_fields, std::vector<std::string>{"share_outflow"});
    EXPECT_EQ(f.reports.Count("kernel_unconfirmed"), c.unconfirmed);
  }
}

TEST(SwarmConsentLock, OutsideEditIsReportedOnceAndHealed) {
  ConsentFixture f;
  f.leg->SetTimings(300ms, {0ms});
  f.leg->DaemonEnvWithSwarmConsentLockIf({}, {});
  const std::string desktop = Slurp(f.leg->path());
  EditTwice(f.leg->path(), "[locked]\n");
  ASSERT_TRUE(Eventually([&] { return Slurp(f.leg->path()) == desktop; }));
  EXPECT_EQ(f.reports.Count("lock_file_tampered"), 1);
  EXPECT_EQ(f.reports.FieldsOf("lock_file_tampered"), std::vector<std::string>{"share_outflow"});
}

TEST(SwarmConsentLock, AdoptedEngineGapsAreReported) {
  const struct {
    const char* name;
    ConsentOff off;
    KernelSwarmConsent reading;
    std::string cause;
    std::vector<std::string> fields;
  } cases[] = {
      {"unenforced", {{"share_outflow", "managed"}},
       {.values = {{"share_outflow", true}}, .locked = {{"share_outflow", false}}}, "adopted_unenforced",
       {"share_outflow"}},
      {"stale", {{"dispatch_tasks", "managed"}},
       {.values = {{"accept_tasks", false}, {"dispatch_tasks", false}},
        .locked = {{"accept_tasks", true}, {"dispatch_tasks", true}},
        .source = "desktop managed policy"},
       "adopted_stale_lock", {"accept_tasks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsentFixture f;
    f.policy.off = c.off;
    f.leg->SetKernelReader([&]() -> Result<KernelSwarmConsent> { return c.reading; });
    f.leg->DaemonAdopted(1);
    ASSERT_TRUE(Eventually([&] { return f.reports.Count(c.cause) == 1; }));
    EXPECT_EQ(f.reports.FieldsOf(c.cause), c.fields);
    EXPECT_FALSE(fs::exists(f.leg->path()));  // Nothing is written for an adopted engine.
  }
}

TEST(SwarmConsentLock, AdoptedGapsIgnoreLocksHeldTrueAndUnlabelledSources) {
  const KernelSwarmConsent reading{.values = {{"accept_tasks", false}, {"share_outflow", true}},
                                   .locked = {{"accept_tasks", true}, {"share_outflow", true}},
                                   .source = "corp"};
  const AdoptedGaps gaps = AdoptedSwarmConsentGaps({{"share_outflow", "managed"}}, reading);
  EXPECT_EQ(gaps.unenforced, std::vector<std::string>{"share_outflow"});
  EXPECT_TRUE(gaps.stale.empty());
}

}  // namespace
}  // namespace zolt::sidecar::lockfiles
