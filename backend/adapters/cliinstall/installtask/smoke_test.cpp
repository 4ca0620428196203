#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/installtask/installtask_testing.h"
#include "testsupport/scoped_env.h"

namespace zolt::cliinstall::installtask {
namespace {

using installresult::CodedError;

// Smoke runs straight against the OfficeCLI stand-in, with its knobs in the
// test's own HOME.
class SmokeRuns : public ::testing::Test {
 protected:
  void SetUp() override { home_ = std::make_unique<testsupport::TempHome>(); }

  fs::path StandinState() const { return home_->home() / ".officecli-standin"; }
  void SetKnobs(const nlohmann::json& knobs) const { WriteFile(StandinState() / "knobs.json", knobs.dump()); }
  std::vector<nlohmann::json> Calls() const { return JSONLines(StandinState() / "calls.jsonl"); }

  std::unique_ptr<Task> MakeTask(profiles::Profile profile) {
    Options o;
    o.dest_root = home_->root() / "dest";
    zolt::Result<std::unique_ptr<Task>> task = New(std::move(profile), o);
    EXPECT_TRUE(task.has_value()) << task.error().Text();
    return std::move(*task);
  }

  // The direct profile's smoke commands; its source is never reached here.
  static profiles::Profile Office() { return DirectProfile(9); }

  std::unique_ptr<testsupport::TempHome> home_;
};

TEST_F(SmokeRuns, EmbeddedOfficeVectorsPassOnTheStandin) {
  std::unique_ptr<Task> task = MakeTask(Office());
  const ctx::Context bg = ctx::Context::Background();
  zolt::Result<void> quick =
      task->RunSmokeExpect(bg, ZOLT_OFFICECLI_STANDIN, task->profile().smoke.quick, task->profile().smoke.expect_match);
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  zolt::Result<void> full = task->RunFullSmokeBin(bg, ZOLT_OFFICECLI_STANDIN);
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  std::vector<std::string> commands;
  for (const nlohmann::json& call : Calls()) commands.push_back(call["args"][0]);
  EXPECT_EQ(commands, (std::vector<std::string>{"--version", "help", "create", "add", "get", "close", "create", "view",
                                                "close", "close", "close"}))
      << "the two releases run last, and find their documents closed already";
}

TEST_F(SmokeRuns, FailingVectorRunsReleasesAndEndsResidentProcesses) {
  SetKnobs({{"fail", "view"}, {"daemon", true}});
  std::unique_ptr<Task> task = MakeTask(Office());
  zolt::Result<void> full = task->RunFullSmokeBin(ctx::Context::Background(), ZOLT_OFFICECLI_STANDIN);
  ASSERT_FALSE(full.has_value());
  const CodedError* coded = errors::As<CodedError>(full.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, "SMOKE_FAIL");
  EXPECT_EQ(coded->stage, "validate");

  const std::vector<nlohmann::json> calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  const auto& last = calls[calls.size() - 1];
  const auto& before_last = calls[calls.size() - 2];
  const auto& view = calls[calls.size() - 3];
  EXPECT_EQ(view["args"][0], "view");
  EXPECT_EQ(before_last["args"][0], "close");
  EXPECT_TRUE(before_last["args"][1].get<std::string>().ends_with("smoke.pptx")) << "the newest release runs first";
  EXPECT_EQ(last["args"][0], "close");
  EXPECT_TRUE(last["args"][1].get<std::string>().ends_with("smoke.docx"));
  EXPECT_EQ(view.value("daemon_alive", false), true) << "the resident process lives while the run goes on";
  EXPECT_EQ(last.value("daemon_alive", false), true) << "and through the releases";

  const nlohmann::json daemon = nlohmann::json::parse(ReadFile(StandinState() / "daemon.json"));
  const pid_t pid = daemon["pid"].get<pid_t>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the run's end ends what its commands left running";
  const std::string smoke_dir = fs::path(before_last["args"][1].get<std::string>()).parent_path().string();
  EXPECT_FALSE(fs::exists(smoke_dir)) << "the smoke directory is removed";
}

TEST_F(SmokeRuns, OutputBoundsAndTimeouts) {
  // The hang gets a short timeout; every other case keeps the default, so a
  // loaded machine never turns them into timeouts.
  profiles::Profile short_timeout = Office();
  short_timeout.smoke.timeout = std::chrono::milliseconds(500);
  std::unique_ptr<Task> hanging = MakeTask(short_timeout);
  std::unique_ptr<Task> task = MakeTask(Office());
  const ctx::Context bg = ctx::Context::Background();

  SetKnobs({{"fail", "help"}, {"noise_bytes", 10'000}});
  zolt::Result<void> noisy = task->RunSmokeExpect(bg, ZOLT_OFFICECLI_STANDIN, {"help", "word"}, {});
  ASSERT_FALSE(noisy.has_value());
  const std::string text = noisy.error().Text();
  EXPECT_TRUE(text.ends_with(": " + std::string(512, 'n') + "… (truncated)")) << text.substr(0, 200);
  EXPECT_NE(text.find("exit status 1"), std::string::npos) << text.substr(0, 200);

  SetKnobs({{"hang", "help"}});
  const auto started = std::chrono::steady_clock::now();
  zolt::Result<void> hung = hanging->RunSmokeExpect(bg, ZOLT_OFFICECLI_STANDIN, {"help", "word"}, {});
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(errors::As<CodedError>(hung.error())->code, "SMOKE_FAIL");
  EXPECT_EQ(hung.error().Text(), fmt::format("validate SMOKE_FAIL: smoke {} [help word] timed out", ZOLT_OFFICECLI_STANDIN));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  SetKnobs(nlohmann::json::object());
  zolt::Result<profiles::RegexpYAML> other = profiles::RegexpYAML::Compile("^nothing like it");
  zolt::Result<void> mismatch = task->RunSmokeExpect(bg, ZOLT_OFFICECLI_STANDIN, {"--version"}, *other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(),
            "validate SMOKE_FAIL: smoke output did not match \"^nothing like it\": 1.0.149 (stand-in)\n");

  zolt::Result<void> empty = task->RunSmokeExpect(bg, "/bin/true", {}, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "smoke argv empty for /bin/true");
  EXPECT_EQ(errors::As<CodedError>(empty.error()), nullptr);

  ctx::Cancelable cancelled = ctx::WithCancel(bg);
  cancelled.cancel();
  zolt::Result<void> stopped = task->RunSmokeExpect(cancelled.context, ZOLT_OFFICECLI_STANDIN, {"--version"}, {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(errors::As<CodedError>(stopped.error())->code, "CANCELLED");
}

TEST_F(SmokeRuns, EnvironmentMergingAndHelpers) {
  EXPECT_EQ(MergeEnv({"A=1"}, {}), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(MergeEnv({"B=base", "A=1"}, {{"Z", "z"}, {"B", "extra"}}),
            (std::vector<std::string>{"B=base", "A=1", "B=extra", "Z=z"}));
  EXPECT_EQ(DestRuntimeDir("/root", ""), "/root/runtimes");
  EXPECT_EQ(DestRuntimeDir("/root", "rt"), "/root/rt");

  // Duplicates reach the child once, the last occurrence winning.
  profiles::Profile p = Office();
  p.env = {{"ZOLT_SMOKE_VALUE", "profile"}};
  p.smoke.quick = {"-c", "printf '%s|' \"$ZOLT_SMOKE_VALUE\"; env | grep -c '^ZOLT_SMOKE_VALUE='"};
  Options o;
  o.dest_root = home_->root() / "dest";
  o.child_env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ZOLT_SMOKE_VALUE=base"};
  std::unique_ptr<Task> task = std::move(*New(p, o));
  zolt::Result<profiles::RegexpYAML> want = profiles::RegexpYAML::Compile("^profile\\|1\\n$");
  zolt::Result<void> ran = task->RunSmokeExpect(ctx::Context::Background(), "/bin/sh", p.smoke.quick, *want);
  EXPECT_TRUE(ran.has_value()) << ran.error().Text();

  EXPECT_EQ(SafeVersionDirSegment("1.2.3"), "1.2.3");
  EXPECT_EQ(SafeVersionDirSegment("COM0"), "COM0");
  for (const std::string bad : {"CON", "con.1", "Aux", "COM1", "lpt9.x", "1.0.0+build", ""}) {
    const std::string got = SafeVersionDirSegment(bad);
    EXPECT_TRUE(got.starts_with("version-")) << bad;
    EXPECT_EQ(got.size(), 20u) << bad;
  }
  EXPECT_TRUE(SafeVersionDirSegment(std::string(81, 'a')).starts_with("version-"));
  EXPECT_TRUE(VersionMeets("v18.19.0", 18));
  EXPECT_TRUE(VersionMeets("18", 18));
  EXPECT_FALSE(VersionMeets("node18", 18));
  EXPECT_FALSE(VersionMeets("v16.20.0", 18));
  EXPECT_TRUE(VersionMeets("anything", 0));
}

}  // namespace
}  // namespace zolt::cliinstall::installtask
