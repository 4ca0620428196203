// The `--prewarm-sidecar` mode, run as the real program (and as programs
// carrying a release payload or a wrongly fixed digest) in a temporary home.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/prewarm.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/primitives/sysproc/command.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CountOf;
using testing::Names;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::WriteAll;
using testsupport::TempHome;

struct ModeRun {
  int exit_code = -1;
  std::string err;  // Standard error, debug log lines included.

  int Decodes() const { return CountOf(err, "decoded embedded engine payload"); }
  int Hashes() const { return CountOf(err, "hashed engine file"); }
};

// A home that is the default agent home of its own HOME, with its own XDG
// directories; the program runs with debug logging so that its unpacking and
// hashing show.
class SidecarPrewarm : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", (home_.root() / "config").string());
    env_.Set("XDG_DATA_HOME", (home_.root() / "data").string());
    env_.Set("ZOLT_LOG_LEVEL", "debug");
    env_.Set("ZOLT_CLI_BIN", std::nullopt);
  }

  static ModeRun RunMode(const std::string& program, std::vector<std::string> args = {"--prewarm-sidecar"}) {
    sysproc::Cmd cmd = sysproc::Command(program, std::move(args));
    ModeRun run;
    std::string out;
    cmd.stdout_stream = sysproc::Stdio::Capture(&out);
    cmd.stderr_stream = sysproc::Stdio::Capture(&run.err);
    auto status = cmd.Run();
    EXPECT_TRUE(status.has_value());
    if (status && status->code) run.exit_code = *status->code;
    run.err = out + run.err;
    return run;
  }

  static std::string Digest(const fs::path& path) {
    auto digest = BinaryFileDigest(path);
    EXPECT_TRUE(digest.has_value());
    return digest.value_or("");
  }

  ScopedEnv env_;
  TempHome home_;
  fs::path slot_dir_ = home_.root() / "config" / "zolt-desktop" / "sidecar" / PlatformTag();
  fs::path slot_binary_ = slot_dir_ / "zolt-cli";
  std::string engine_digest_ = Digest(ZOLT_CARRIED_ENGINE);
};

TEST_F(SidecarPrewarm, ZoltUnpacksTheEngineIntoItsSlotWithBothSentinels) {
  const ModeRun run = RunMode(ZOLT_EXE);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("zolt: sidecar prewarm"), std::string::npos) << run.err;
  EXPECT_EQ(Digest(slot_binary_), engine_digest_);
  EXPECT_EQ(Names(slot_dir_),
            (std::vector<std::string>{"zolt-cli", "zolt-cli.embedded.sha256", "zolt-cli.extracted.sha256"}));
  EXPECT_EQ(ReadAll(slot_dir_ / "zolt-cli.embedded.sha256"), engine_digest_ + "\n");
  EXPECT_EQ(ReadExtractedDigestSentinel(slot_dir_ / "zolt-cli.extracted.sha256"), engine_digest_);
  // The unpacked engine runs.
  sysproc::Cmd version = sysproc::Command(slot_binary_.string(), {"--version"});
  EXPECT_EQ(version.Output().value_or(""), "zolt-cli " ZOLT_ENGINE_VERSION "\n");

  // Another agent home keeps its slot inside itself.
  const fs::path other = home_.root() / "other-agent";
  ScopedEnv agent_env;
  agent_env.Set("ZOLT_AGENT_DIR", other.string());
  EXPECT_EQ(RunMode(ZOLT_EXE).exit_code, 0);
  EXPECT_EQ(Digest(other / "desktop" / "sidecar" / PlatformTag() / "zolt-cli"), engine_digest_);
}

TEST_F(SidecarPrewarm, AWarmSlotIsReusedWithoutDecompressingOrHashing) {
  // The program as built here (no fixed digest) and a release build.
  for (const char* program : {ZOLT_EXE, SIDECAR_PREWARM_RELEASE}) {
    SCOPED_TRACE(program);
    fs::remove_all(slot_dir_);
    const ModeRun first = RunMode(program);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.Decodes(), 1);
    struct ::stat before {};
    ASSERT_EQ(::stat(slot_binary_.c_str(), &before), 0);

    const ModeRun second = RunMode(program);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.Decodes(), 0) << second.err;
    EXPECT_EQ(second.Hashes(), 0) << second.err;
    struct ::stat after {};
    ASSERT_EQ(::stat(slot_binary_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadAll(slot_dir_ / "zolt-cli.embedded.sha256"), engine_digest_ + "\n");

    // The same size but a later modification: no longer the file the
    // sentinel describes, so it is checked again (and found good).
    const struct ::timespec later[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                        {.tv_sec = before.st_mtim.tv_sec + 10, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, slot_binary_.c_str(), later, 0), 0);
    const ModeRun touched = RunMode(program);
    ASSERT_EQ(touched.exit_code, 0) << touched.err;
    EXPECT_EQ(touched.Hashes(), 1) << touched.err;
    EXPECT_EQ(Digest(slot_binary_), engine_digest_);
  }
}

TEST_F(SidecarPrewarm, ACorruptSlotIsRestoredFromAMatchingKeptVersionWithoutDecompressing) {
  ASSERT_EQ(RunMode(SIDECAR_PREWARM_RELEASE).exit_code, 0);
  const fs::path kept = KeptKernelPath(slot_dir_, "zolt-cli", engine_digest_);
  fs::create_directories(kept.parent_path());
  fs::copy_file(slot_binary_, kept);
  WriteAll(slot_binary_, "corrupted");

  const ModeRun run = RunMode(SIDECAR_PREWARM_RELEASE);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.Decodes(), 0) << run.err;
  EXPECT_NE(run.err.find("switched to a kept kernel version without extracting"), std::string::npos) << run.err;
  EXPECT_EQ(Digest(slot_binary_), engine_digest_);
  // The corrupt copy is what is kept now, under its own digest.
  EXPECT_EQ(Names(slot_dir_ / "versions"), std::vector<std::string>{Sha256Hex("corrupted") + "-zolt-cli"});
}

TEST_F(SidecarPrewarm, ABadKeptFileIsDeletedAndTheEngineUnpacked) {
  const fs::path kept = KeptKernelPath(slot_dir_, "zolt-cli", engine_digest_);
  WriteAll(kept, "pretends to be the engine");
  WriteAll(slot_binary_, "corrupted");

  const ModeRun run = RunMode(SIDECAR_PREWARM_RELEASE);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("kept kernel does not match its digest; discarding it"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(run.Decodes(), 1);
  EXPECT_EQ(Digest(slot_binary_), engine_digest_);
}

TEST_F(SidecarPrewarm, APayloadDigestMismatchFailsAndLeavesTheSlotUntouched) {
  WriteAll(slot_binary_, "an earlier engine");
  const ModeRun run = RunMode(SIDECAR_PREWARM_MISMATCH);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find(fmt::format("zolt: sidecar prewarm failed, first launch will extract instead: embedded "
                                     "zolt-cli digest mismatch: got {} want {}\n",
                                     engine_digest_, std::string(64, '0'))),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadAll(slot_binary_), "an earlier engine");
  EXPECT_EQ(Names(slot_dir_), std::vector<std::string>{"zolt-cli"});
}

TEST_F(SidecarPrewarm, TheModeIsOnlyTheFirstArgument) {
  const ModeRun version = RunMode(ZOLT_EXE, {"--version", "--prewarm-sidecar"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_FALSE(fs::exists(slot_dir_));
  // Another mode first: that mode answers, and nothing is unpacked.
  const ModeRun other = RunMode(ZOLT_EXE, {"--managed-package", "--prewarm-sidecar"});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_NE(other.err.find("unknown_command: --prewarm-sidecar"), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(slot_dir_));

  const std::vector<std::string> later = {"--x", "--prewarm-sidecar"};
  EXPECT_FALSE(RunPrewarmCommand(later, home_.agent_home().string(), stderr).handled);
  EXPECT_FALSE(RunPrewarmCommand({}, home_.agent_home().string(), stderr).handled);
}

// What a run of the mode wrote to its error output.
std::string ErrorOutput(const std::function<Result<std::string>()>& locate, std::chrono::nanoseconds limit,
                        PrewarmOutcome& outcome) {
  std::FILE* err = std::tmpfile();
  outcome = RunPrewarm(locate, limit, err);
  std::rewind(err);
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, err) != nullptr) text += buffer;
  std::fclose(err);
  return text;
}

TEST_F(SidecarPrewarm, FailureAndTheTimeLimitAreReportedAndStillExitZero) {
  PrewarmOutcome outcome;
  EXPECT_EQ(ErrorOutput([] { return Result<std::string>("/slot/zolt-cli"); }, 60s, outcome), "");
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.exit_code, 0);

  EXPECT_EQ(ErrorOutput([] { return Result<std::string>(Fail(std::string("disk full"))); }, 60s, outcome),
            "zolt: sidecar prewarm failed, first launch will extract instead: disk full\n");
  EXPECT_EQ(outcome.exit_code, 0);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EXPECT_EQ(ErrorOutput(
                [released] {
                  released.wait();
                  return Result<std::string>("late");
                },
                10ms, outcome),
            "zolt: sidecar prewarm exceeded 10ms, leaving it to first launch\n");
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(outcome.exit_code, 0);
  release.set_value();
}

}  // namespace
}  // namespace zolt::sidecar
