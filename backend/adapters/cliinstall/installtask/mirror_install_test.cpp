// The embedded lark-cli and officecli profiles installed end to end from two
// loopback CDN listeners registered as their lanes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "backend/adapters/cliinstall/installtask/mirror_engine.h"
#include "backend/adapters/cliinstall/installtask/mirror_lane_testing.h"
#include "backend/primitives/sysproc/command.h"
#include "testsupport/scoped_env.h"

namespace zolt::cliinstall::installtask {
namespace {

using InstallResult = installresult::Result;
constexpr std::string_view kOfficeTag = "v1.0.150";

class MirrorInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempHome>();
    dest_ = home_->root() / "dest";
    tmp_ = home_->root() / "tmp";
    fs::create_directories(tmp_);
    env_.Set("TMPDIR", tmp_.string());
    lanes_ = std::make_unique<MirrorLanes>(home_->root() / "mirror");
    office_ = lanes::OfficeLaneContract().WithApprovedOriginsForTest(lanes_->Origins());
    lark_ = lanes::LarkAuditLaneContract().WithApprovedOriginsForTest(lanes_->Origins());
    SetMirrorLaneForTest("officecli", office_);
    SetMirrorLaneForTest("lark-cli", lark_);

    const std::string tool = ReadFile(ZOLT_OFFICECLI_STANDIN);
    const fs::path tarball = home_->root() / "lark.tar.gz";
    // The run snapshot names the binary its own way, so the stand-in would not
    // know itself as lark-cli: a script answers for it.
    genstore::testing::WriteTarGz(
        tarball, {{.name = "lark-cli", .data = "#!/bin/sh\necho 'lark-cli version 1.2.3 (stand-in)'\n", .mode = 0755}});
    lark_tarball_ = ReadFile(tarball);
    PublishLark("1.2.3");
    lanes_->Publish(office_, LaneRelease{std::string(kOfficeTag),
                                         {{"officecli-linux-x64", tool}, {"officecli-linux-arm64", tool}}});
  }

  void TearDown() override {
    SetMirrorLaneForTest("officecli", std::nullopt);
    SetMirrorLaneForTest("lark-cli", std::nullopt);
  }

  void PublishLark(const std::string& version) const {
    lanes_->Publish(lark_, LaneRelease{"v" + version, {{fmt::format("lark-cli-{}-linux-amd64.tar.gz", version), lark_tarball_},
                                                       {fmt::format("lark-cli-{}-linux-arm64.tar.gz", version), lark_tarball_}}});
  }

  InstallResult Install(std::string_view profile_id, std::string preferred_cdn = "",
                        std::vector<installresult::StageEvent>* events = nullptr,
                        const ctx::Context& context = ctx::Context::Background()) {
    Options opts;
    opts.dest_root = dest_;
    opts.preferred_cdn_id = std::move(preferred_cdn);
    if (events != nullptr) opts.emit = [events](const installresult::StageEvent& e) { events->push_back(e); };
    Result<std::unique_ptr<Task>> task = New(*profiles::LoadEmbeddedProfile(profile_id), std::move(opts));
    EXPECT_TRUE(task.has_value()) << task.error().Text();
    if (!task.has_value()) return {};
    return *(*task)->Run(context).result;
  }

  int ArchiveGets(std::string_view lane) const {
    int n = 0;
    for (const nlohmann::json& r : lanes_->Requests()) {
      const std::string target = r["target"];
      n += target.starts_with(fmt::format("/downloads/{}/releases/", lane)) && !target.ends_with("/_complete") &&
           !target.ends_with("/SHA256SUMS");
    }
    return n;
  }

  int TempArchives(const fs::path& dir) const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      n += entry.path().filename().string().starts_with(kMirrorArchiveTempPrefix);
    }
    return n;
  }

  std::unique_ptr<testsupport::TempHome> home_;
  fs::path dest_;
  fs::path tmp_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<MirrorLanes> lanes_;
  lanes::LaneContract office_ = lanes::OfficeLaneContract();
  lanes::LaneContract lark_ = lanes::LarkAuditLaneContract();
  std::string lark_tarball_;
};

TEST_F(MirrorInstall, LarkCLIFromTheGlobalLaneThenTheFastPathAsksOnlyTheMetadata) {
  const InstallResult first = Install("lark-cli");
  ASSERT_EQ(first.state, "done") << first.code << " " << first.err;
  EXPECT_EQ(first.source_used, "lark_cli_mirror/global");
  EXPECT_EQ(first.version, "1.2.3");
  Result<std::string> printed = sysproc::Command(first.bin_path, {"--version"}).Output();
  ASSERT_TRUE(printed.has_value()) << printed.error().Text();
  EXPECT_EQ(*printed, "lark-cli version 1.2.3 (stand-in)\n");
  EXPECT_EQ(ArchiveGets("lark-cli"), 1);
  EXPECT_EQ(TempArchives(tmp_), 0);
  for (const auto& entry : fs::directory_iterator(dest_ / ".tasks" / "lark-cli" / "staging")) {
    EXPECT_TRUE(entry.path().filename().string().ends_with(".payload")) << entry.path();
  }

  // track_latest: the installed copy is still the lane's latest.
  const InstallResult second = Install("lark-cli");
  ASSERT_EQ(second.state, "done") << second.err;
  EXPECT_EQ(second.generation_id, first.generation_id);
  EXPECT_EQ(ArchiveGets("lark-cli"), 1) << "the fast path downloads nothing";

  // A newer release on the lane is a miss: the walk installs it.
  PublishLark("1.2.4");
  const InstallResult third = Install("lark-cli");
  ASSERT_EQ(third.state, "done") << third.err;
  EXPECT_EQ(third.version, "1.2.4");
  EXPECT_EQ(ArchiveGets("lark-cli"), 2);
  EXPECT_NE(third.generation_id, first.generation_id);
}

TEST_F(MirrorInstall, OfficeCLIFromThePreferredCNLane) {
  const InstallResult r = Install("officecli", "cn");
  ASSERT_EQ(r.state, "done") << r.code << " " << r.err;
  EXPECT_EQ(r.source_used, "officecli_mirror/cn");
  EXPECT_EQ(r.version, "1.0.150");
  for (const nlohmann::json& req : lanes_->Requests()) EXPECT_EQ(req["listener"], "cn");
}

TEST_F(MirrorInstall, ABadMarkerOnCNFallsBackToGlobalWithOneWarning) {
  lanes_->SetBehaviour(
      {{fmt::format("cn /downloads/office-cli/releases/{}/_complete", kOfficeTag), {{"body", "{}"}}}});
  std::vector<installresult::StageEvent> events;
  const InstallResult r = Install("officecli", "cn", &events);
  ASSERT_EQ(r.state, "done") << r.code << " " << r.err;
  EXPECT_EQ(r.source_used, "officecli_mirror/global");
  int warnings = 0;
  for (const installresult::StageEvent& e : events) {
    if (e.tier != "warn") continue;
    ++warnings;
    EXPECT_EQ(e.stage, "acquire");
    EXPECT_EQ(e.message, "Office CLI CDN cn transaction failed: marker identity or promotedAt invalid");
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(MirrorInstall, BothCDNsFailingJoinTheirErrorsInOrder) {
  lanes_->SetBehaviour({{"* /downloads/office-cli/metadata.json", {{"status", 503}}}});
  const InstallResult r = Install("officecli", "cn");
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.code, "SOURCE_ALL_DOWN");
  EXPECT_EQ(r.stage, "acquire");
  EXPECT_NE(r.err.find("all Office CLI CDN transactions failed: cn: metadata: HTTP 503; global: metadata: HTTP 503"),
            std::string::npos)
      << r.err;
}

TEST_F(MirrorInstall, CancellingDuringTheFirstArchiveTriesNoOtherCDN) {
  const std::string archive = fmt::format("/downloads/office-cli/releases/{}/officecli-linux-x64", kOfficeTag);
  lanes_->SetBehaviour({{"cn " + archive, {{"stall_after", 1000}}}});
  const ctx::Cancelable run = ctx::WithCancel(ctx::Context::Background());
  std::thread canceller([&] {
    // The stand-in logs a request once its answer is sent: after the three
    // lane files of cn, the stalled archive request is the next one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && lanes_->Requests().size() < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.cancel();
  });
  const InstallResult r = Install("officecli", "cn", nullptr, run.context);
  canceller.join();
  EXPECT_EQ(r.code, "CANCELLED") << r.err;
  EXPECT_EQ(r.stage, "acquire");
  for (const nlohmann::json& req : lanes_->Requests()) EXPECT_EQ(req["listener"], "cn") << req.dump();
  EXPECT_EQ(TempArchives(tmp_), 0);
}

TEST_F(MirrorInstall, ATemporaryDirectoryOnAnotherFileSystemIsCopiedOwnerOnly) {
  struct stat shm {};
  struct stat work {};
  fs::create_directories(dest_);
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dest_.c_str(), &work) != 0 || shm.st_dev == work.st_dev) {
    GTEST_SKIP() << "no second file system for the temporary directory";
  }
  const fs::path other = fs::path("/dev/shm") / fs::path(home_->root()).filename();
  fs::create_directories(other);
  env_.Set("TMPDIR", other.string());
  std::vector<installresult::StageEvent> events;
  const InstallResult r = Install("officecli", "global", &events);
  EXPECT_EQ(TempArchives(other), 0);
  fs::remove_all(other);
  ASSERT_EQ(r.state, "done") << r.code << " " << r.err;
  const fs::path staging = dest_ / ".tasks" / "officecli" / "staging";
  int payloads = 0;
  for (const auto& entry : fs::directory_iterator(staging)) {
    if (!entry.path().filename().string().ends_with(".payload")) continue;
    ++payloads;
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(payloads, 1);
}

}  // namespace
}  // namespace zolt::cliinstall::installtask
