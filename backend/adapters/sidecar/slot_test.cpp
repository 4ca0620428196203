// The executable slot: digest-checked extraction, reuse, kept versions,
// cleanup and the sentinels, with payloads made by the test.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/applog/capture_testing.h"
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

const std::string kEngineV1 = std::string(50'000, 'a') + "engine v1";
const std::string kChanged = "changed on disk";

ino_t Inode(const fs::path& path) {
  struct ::stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

class SidecarSlot : public applog::CapturedLogTest {
 protected:
  void TearDown() override {
    SetExpectedEngineDigest("");
    CapturedLogTest::TearDown();
  }

  Result<fs::path> Extract(const std::string& payload, const AdjustFunc& adjust = {}) {
    gzip_ = testing::Gzip(payload);
    return ExtractEmbeddedWithAdjust(testing::Bytes(gzip_), "zolt-cli", "gzip", adjust, place_);
  }

  int Decodes() const { return CountOf(sink_.All(), "decoded embedded engine payload"); }
  int Hashes() const { return CountOf(sink_.All(), "hashed engine file"); }

  TempHome home_;
  SlotPlace place_{.root = home_.root() / "slot-root"};
  fs::path slot_dir_ = home_.root() / "slot-root" / PlatformTag();
  fs::path slot_binary_ = slot_dir_ / "zolt-cli";
  std::string gzip_;
};

TEST_F(SidecarSlot, CleanMachineGetsTheSlotBinaryAndBothSentinelsAndKeepsNothing) {
  for (bool integrity : {false, true}) {
    SCOPED_TRACE(integrity ? "release integrity" : "no release integrity");
    TempHome home;
    place_.root = home.root() / "slot-root";
    SetExpectedEngineDigest(integrity ? Sha256Hex(kEngineV1) : "");
    auto extracted = Extract(kEngineV1);
    ASSERT_TRUE(extracted.has_value()) << extracted.error().Text();
    const fs::path slot_dir = place_.root / PlatformTag();
    EXPECT_EQ(*extracted, slot_dir / "zolt-cli");
    EXPECT_EQ(ReadAll(*extracted), kEngineV1);
    EXPECT_EQ(fs::status(*extracted).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(Names(slot_dir),
              (std::vector<std::string>{"zolt-cli", "zolt-cli.embedded.sha256", "zolt-cli.extracted.sha256"}));
    EXPECT_EQ(ReadAll(slot_dir / "zolt-cli.embedded.sha256"), Sha256Hex(kEngineV1) + "\n");
    EXPECT_EQ(ReadExtractedDigestSentinel(slot_dir / "zolt-cli.extracted.sha256"), Sha256Hex(kEngineV1));
    const std::string sentinel = ReadAll(slot_dir / "zolt-cli.extracted.sha256");
    EXPECT_TRUE(sentinel.starts_with(fmt::format(R"({{"digest":"{}","size":{},"mtime":")", Sha256Hex(kEngineV1),
                                                 kEngineV1.size())))
        << sentinel;
    EXPECT_TRUE(sentinel.ends_with("\"}\n")) << sentinel;
    EXPECT_EQ(fs::status(slot_dir / "zolt-cli.extracted.sha256").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(SidecarSlot, ReleaseIntegrityReusesAMatchingSlotWithoutTheSentinelsOrDecompressing) {
  WriteAll(slot_binary_, kEngineV1);
  SetExpectedEngineDigest(Sha256Hex(kEngineV1));
  auto extracted = Extract(kEngineV1);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().Text();
  EXPECT_EQ(Decodes(), 0);
  EXPECT_EQ(Hashes(), 1);
  EXPECT_EQ(ReadAll(slot_dir_ / "zolt-cli.embedded.sha256"), Sha256Hex(kEngineV1) + "\n");
  EXPECT_EQ(ReadExtractedDigestSentinel(slot_dir_ / "zolt-cli.extracted.sha256"), Sha256Hex(kEngineV1));

  // Again in this process: answered from the digest cache, no second pass.
  ASSERT_TRUE(Extract(kEngineV1).has_value());
  EXPECT_EQ(Hashes(), 1);
  EXPECT_EQ(Decodes(), 0);
}

TEST_F(SidecarSlot, AChangedSlotSwitchesToTheKeptVersionWithoutExtracting) {
  WriteAll(slot_binary_, kChanged);
  const fs::path kept = KeptKernelPath(slot_dir_, "zolt-cli", Sha256Hex(kEngineV1));
  WriteAll(kept, kEngineV1);
  SetExpectedEngineDigest(Sha256Hex(kEngineV1));
  auto extracted = Extract(kEngineV1);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().Text();
  EXPECT_EQ(Decodes(), 0);
  EXPECT_EQ(ReadAll(slot_binary_), kEngineV1);
  // The changed binary is kept under its own digest, the only kept version.
  EXPECT_EQ(Names(slot_dir_ / "versions"), std::vector<std::string>{Sha256Hex(kChanged) + "-zolt-cli"});
  EXPECT_NE(sink_.All().find(fmt::format("switched to a kept kernel version without extracting digest={}",
                                         Sha256Hex(kEngineV1).substr(0, 12))),
            std::string::npos);
}

TEST_F(SidecarSlot, AKeptFileThatDoesNotMatchItsNameIsDeletedAndTheEngineExtracted) {
  WriteAll(slot_binary_, kChanged);
  const fs::path kept = KeptKernelPath(slot_dir_, "zolt-cli", Sha256Hex(kEngineV1));
  WriteAll(kept, "not the engine it claims to be");
  SetExpectedEngineDigest(Sha256Hex(kEngineV1));
  auto extracted = Extract(kEngineV1);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().Text();
  EXPECT_EQ(Decodes(), 1);
  EXPECT_EQ(ReadAll(slot_binary_), kEngineV1);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_NE(sink_.All().find("kept kernel does not match its digest; discarding it"), std::string::npos);
  EXPECT_EQ(Names(slot_dir_ / "versions"), std::vector<std::string>{Sha256Hex(kChanged) + "-zolt-cli"});
}

TEST_F(SidecarSlot, APayloadWithTheWrongDigestFailsAndLeavesTheSlotUntouched) {
  WriteAll(slot_binary_, kChanged);
  const std::string zeros(64, '0');
  SetExpectedEngineDigest(zeros);
  auto extracted = Extract(kEngineV1);
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error().Text(),
            fmt::format("embedded zolt-cli digest mismatch: got {} want {}", Sha256Hex(kEngineV1), zeros));
  EXPECT_EQ(ReadAll(slot_binary_), kChanged);
  EXPECT_EQ(Names(slot_dir_), std::vector<std::string>{"zolt-cli"});
}

TEST_F(SidecarSlot, WithoutReleaseIntegrityMatchingSentinelsReuseTheSlotAndANewEngineReplacesIt) {
  ASSERT_TRUE(Extract(kEngineV1).has_value());
  const ino_t first_inode = Inode(slot_binary_);
  ASSERT_TRUE(Extract(kEngineV1).has_value());
  EXPECT_EQ(Inode(slot_binary_), first_inode);  // Not written again.
  EXPECT_EQ(Decodes(), 2);              // Without integrity the payload must be read to learn its digest.

  const std::string v2 = kEngineV1 + " and v2";
  auto replaced = Extract(v2);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(ReadAll(slot_binary_), v2);
  EXPECT_EQ(ReadAll(slot_dir_ / "zolt-cli.embedded.sha256"), Sha256Hex(v2) + "\n");
  EXPECT_EQ(Names(slot_dir_ / "versions"), std::vector<std::string>{Sha256Hex(kEngineV1) + "-zolt-cli"});

  // Switching back needs no write: the kept version is restored.
  const int decodes = Decodes();
  ASSERT_TRUE(Extract(kEngineV1).has_value());
  EXPECT_EQ(ReadAll(slot_binary_), kEngineV1);
  EXPECT_EQ(Decodes(), decodes + 1);
  EXPECT_NE(sink_.All().find("switched to a kept kernel version without extracting"), std::string::npos);
}

TEST_F(SidecarSlot, OnlyTheNewestKeptVersionSurvivesAndNotWhenOlderThanAWeek) {
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    std::vector<std::chrono::hours> ages;
    std::vector<std::string> survivors;
  } cases[] = {
      {"three recent", {1h, 2h, 3h}, {"a-zolt-cli"}},
      {"newest older than a week", {8 * 24h, 9 * 24h}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path dir = home.root() / "slot";
    const std::string names[] = {"a-zolt-cli", "b-zolt-cli", "c-zolt-cli"};
    for (std::size_t i = 0; i < c.ages.size(); ++i) {
      WriteAll(dir / "versions" / names[i], "x");
      fs::last_write_time(dir / "versions" / names[i], now - c.ages[i]);
    }
    fs::create_directories(dir / "versions" / "d-zolt-cli");  // A directory is never a kept version.
    WriteAll(dir / "versions" / "unrelated", "x");
    PruneKeptKernels(dir, "zolt-cli", std::chrono::system_clock::now());
    std::vector<std::string> expected = c.survivors;
    expected.push_back("d-zolt-cli");
    expected.push_back("unrelated");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir / "versions"), expected);
  }
}

TEST_F(SidecarSlot, CleanupRemovesStaleLeftoversAndOnlyOldStagingFiles) {
  const fs::path dir = home_.root() / "cleanup";
  const auto now = fs::file_time_type::clock::now();
  WriteAll(dir / "zolt-cli.stale-1-1", "x");
  WriteAll(dir / "zolt-cli.incoming-1-1", "x");
  fs::last_write_time(dir / "zolt-cli.incoming-1-1", now - 59min);
  WriteAll(dir / "zolt-cli.incoming-1-2", "x");
  fs::last_write_time(dir / "zolt-cli.incoming-1-2", now - 61min);
  fs::create_directories(dir / "zolt-cli.stale-2-2");
  WriteAll(dir / "zolt-cli", "x");
  CleanupStaleSidecarBinaries(dir, "zolt-cli");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"zolt-cli", "zolt-cli.incoming-1-1", "zolt-cli.stale-2-2"}));
}

TEST_F(SidecarSlot, ExtractedSentinelsAreReadWithinTheirLimit) {
  const std::string digest = Sha256Hex("x");
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> digest;
  } cases[] = {
      {"json", fmt::format(R"({{"digest":"{}","size":1,"mtime":"x"}})", digest) + "\n", digest},
      {"older bare line", "  " + digest + "\n", digest},
      {"1024 bytes", digest + std::string(1024 - digest.size(), ' '), digest},
      {"1025 bytes", digest + std::string(1025 - digest.size(), ' '), std::nullopt},
      {"malformed json", "{\"digest\":", std::nullopt},
      {"digest of the wrong type", R"({"digest":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home_.root() / "sentinel";
    WriteAll(path, c.content);
    EXPECT_EQ(ReadExtractedDigestSentinel(path), c.digest);
  }
  EXPECT_EQ(ReadExtractedDigestSentinel(home_.root() / "missing"), std::nullopt);
  fs::create_directories(home_.root() / "a-directory");
  EXPECT_EQ(ReadExtractedDigestSentinel(home_.root() / "a-directory"), std::nullopt);
}

TEST_F(SidecarSlot, DecodingRefusesWhatItCannotRead) {
  const std::string gz = testing::Gzip(kEngineV1);
  const struct {
    const char* name;
    std::string bytes;
    std::string encoding;
    std::string error_prefix;  // Empty: decodes to kEngineV1.
  } cases[] = {
      {"gzip", gz, "gzip", ""},
      {"two members", testing::Gzip(kEngineV1.substr(0, 10)) + testing::Gzip(kEngineV1.substr(10)), "gzip", ""},
      {"raw", kEngineV1, "raw", ""},
      {"empty encoding", kEngineV1, "", ""},
      {"unknown encoding", gz, "brotli", "unsupported embedded sidecar encoding \"brotli\""},
      {"bad header", "plain text that is no gzip", "gzip", "open embedded gzip: gzip: invalid header"},
      {"cut short", gz.substr(0, gz.size() / 2), "gzip", "decode embedded gzip: "},
      {"corrupt body", gz.substr(0, 12) + std::string(64, '\xff'), "gzip", "decode embedded gzip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeEmbeddedBinary(testing::Bytes(c.bytes), c.encoding);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
      EXPECT_EQ(*decoded, kEngineV1);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_TRUE(decoded.error().Text().starts_with(c.error_prefix)) << decoded.error().Text();
    }
  }
}

TEST_F(SidecarSlot, AFreshWriteRemovesOtherArchitecturesAndTheEarlierLayout) {
  const std::string other = PlatformTag().ends_with("amd64") ? "linux-arm64" : "linux-amd64";
  WriteAll(place_.root / other / "zolt-cli", "x");
  WriteAll(place_.root / "managed" / other / "zolt-cli", "x");
  WriteAll(place_.root / "managed" / PlatformTag() / "zolt-cli", "x");
  place_.legacy_slot = home_.root() / "data" / "zolt-desktop" / "sidecar" / PlatformTag();
  WriteAll(place_.legacy_slot / "zolt-cli", "x");
  ASSERT_TRUE(Extract(kEngineV1).has_value());
  EXPECT_FALSE(fs::exists(place_.root / other));
  EXPECT_FALSE(fs::exists(place_.root / "managed" / other));
  EXPECT_TRUE(fs::exists(place_.root / "managed" / PlatformTag() / "zolt-cli"));
  EXPECT_FALSE(fs::exists(place_.legacy_slot));

  // An earlier-layout path that is the slot itself is left alone.
  TempHome home;
  place_ = SlotPlace{.root = home.root() / "same", .legacy_slot = home.root() / "same" / PlatformTag()};
  ASSERT_TRUE(Extract(kEngineV1 + "!").has_value());
  EXPECT_EQ(ReadAll(home.root() / "same" / PlatformTag() / "zolt-cli"), kEngineV1 + "!");
}

TEST_F(SidecarSlot, TheClosedErrorOfTheAdjustmentEndsTheExtraction) {
  auto closed = Extract(kEngineV1, [](const fs::path&) -> Result<void> { return Fail(ErrSupervisorClosed); });
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::Is(closed.error(), ErrSupervisorClosed));
  EXPECT_FALSE(fs::exists(slot_binary_));
  EXPECT_EQ(Names(slot_dir_), std::vector<std::string>{});  // The staging file is gone too.

  auto other = Extract(kEngineV1, [](const fs::path&) -> Result<void> { return Fail(std::string("no signer")); });
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(sink_.All().find("post-extract adjust (fresh write) failed err=\"no signer\""), std::string::npos);
}

TEST_F(SidecarSlot, AFailedReplaceLeavesTheTargetInPlace) {
  const fs::path target = home_.root() / "target";
  WriteAll(target, "old");
  auto replaced = ReplaceBusyBinary(target, home_.root() / "missing-replacement");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(errors::Is(replaced.error(), errors::ErrNotExist));
  EXPECT_EQ(ReadAll(target), "old");
  EXPECT_EQ(Names(home_.root()), (std::vector<std::string>{"home", "target"}));

  WriteAll(home_.root() / "new", "new");
  ASSERT_TRUE(ReplaceBusyBinary(target, home_.root() / "new").has_value());
  EXPECT_EQ(ReadAll(target), "new");
}

TEST_F(SidecarSlot, TheSlotRootFollowsTheAgentHome) {
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", (home_.root() / "config").string());
  env.Set("XDG_DATA_HOME", (home_.root() / "data").string());
  const SlotPlace default_place = SidecarSlotPlace(home_.agent_home().string());
  EXPECT_EQ(default_place.root, home_.root() / "config" / "zolt-desktop" / "sidecar");
  EXPECT_EQ(default_place.legacy_slot, home_.root() / "data" / "zolt-desktop" / "sidecar" / PlatformTag());

  env.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(SidecarSlotPlace(home_.agent_home().string()).root,
            home_.home() / ".config" / "zolt-desktop" / "sidecar");

  const fs::path other_home = home_.root() / "elsewhere" / "agent";
  const SlotPlace other = SidecarSlotPlace(other_home.string());
  EXPECT_EQ(other.root, other_home / "desktop" / "sidecar");
  EXPECT_TRUE(other.legacy_slot.empty());
  place_ = other;
  ASSERT_TRUE(Extract(kEngineV1).has_value());
  EXPECT_EQ(ReadAll(other_home / "desktop" / "sidecar" / PlatformTag() / "zolt-cli"), kEngineV1);
  EXPECT_EQ(fs::status(other_home / "desktop").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace zolt::sidecar
