#include "backend/adapters/ffmpegruntime/ffmpegruntime.h"

#include <signal.h>

#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "backend/adapters/mirrorlane/store_lanes_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_home.h"

namespace zolt::ffmpegruntime {
namespace {

namespace fs = std::filesystem;
using mirrorlane::testing::ReadBytes;
using mirrorlane::testing::StoreLanes;
using mirrorlane::testing::ZipBytes;
using mirrorlane::testing::ZipEntry;

constexpr std::string_view kTarget = "aarch64-apple-darwin";

std::string AssetName(const std::string& version) { return fmt::format("ffmpeg-{}-{}.zip", version, kTarget); }

nlohmann::ordered_json ManifestFor(const std::string& version) {
  return {{"schema", 1},
          {"name", "ffmpeg"},
          {"version", version},
          {"target", kTarget},
          {"license", "LGPL-2.1-or-later"},
          {"files", {"bin/ffmpeg", "bin/ffprobe"}}};
}

// `n` bytes that do not compress.
std::string Noise(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A good bundle whose executables say which version they are; `pad` makes
// versions differ in size (and the archive large).
std::vector<ZipEntry> GoodEntries(const std::string& version, size_t pad = 0) {
  return {{"manifest.json", ManifestFor(version).dump()},
          {"bin/"},
          {"bin/ffmpeg", "ffmpeg " + version + Noise(pad), 0755},
          {"bin/ffprobe", "ffprobe " + version + Noise(pad), 0755}};
}

Timeouts ShortTimeouts() { return {std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120)}; }

std::unique_ptr<Store> OpenStore(const fs::path& root, const std::map<std::string, std::string>& origins) {
  zolt::Result<std::unique_ptr<Store>> store = New(root.string(), origins, nullptr, "darwin", "arm64", ShortTimeouts());
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  return std::move(*store);
}

std::vector<std::string> StagingDirs(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root / "staging", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) out.push_back(it->path().string());
  }
  return out;
}

class FfmpegStore : public ::testing::Test {
 protected:
  void SetUp() override { lanes_ = std::make_unique<StoreLanes>(home_.root()); }
  std::string PublishBundle(const std::string& version, const std::vector<ZipEntry>& entries, std::string digest = "") {
    return lanes_->Publish("ffmpeg/" + version, AssetName(version), ZipBytes(entries), std::move(digest));
  }
  std::unique_ptr<Store> Open() { return OpenStore(root_, lanes_->Origins()); }

  testsupport::TempHome home_;
  fs::path root_ = home_.root() / "store";
  std::unique_ptr<StoreLanes> lanes_;
};

TEST_F(FfmpegStore, PublishesThePairAndPointerThenReusesThem) {
  PublishBundle("9.0.1-zolt.1", GoodEntries("9.0.1-zolt.1"));
  std::unique_ptr<Store> store = Open();
  zolt::Result<Result> first = store->Ensure(ctx::Context::Background(), {.Version = "9.0.1-zolt.1"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->Committed);
  EXPECT_TRUE(first->Installed());
  EXPECT_EQ(first->SourceUsed, "ffmpeg_mirror/global");
  EXPECT_EQ(first->Ffmpeg, (root_ / "bin" / "ffmpeg").string());
  EXPECT_EQ(first->PostCommitErr, "");
  EXPECT_EQ(ReadBytes(root_ / "bin" / "ffmpeg"), "ffmpeg 9.0.1-zolt.1");
  EXPECT_EQ(fs::status(root_ / "bin" / "ffprobe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The pointer's exact form, digests recomputed here.
  const std::string pointer = ReadBytes(root_ / "active.json");
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(pointer);
  const std::string bundle = ReadBytes(home_.root() / "mirror-root/downloads/ffmpeg/9.0.1-zolt.1" / AssetName("9.0.1-zolt.1"));
  const std::string want = fmt::format(R"({{
  "schema": 1,
  "version": "9.0.1-zolt.1",
  "target": "aarch64-apple-darwin",
  "file": "ffmpeg-9.0.1-zolt.1-aarch64-apple-darwin.zip",
  "sha256": "{}",
  "files": [
    {{
      "name": "ffmpeg",
      "size": 19,
      "sha256": "{}"
    }},
    {{
      "name": "ffprobe",
      "size": 20,
      "sha256": "{}"
    }}
  ],
  "committed_at": "{}"
}}
)",
                                       sha256::Sha256Hex(bundle), sha256::Sha256Hex("ffmpeg 9.0.1-zolt.1"),
                                       sha256::Sha256Hex("ffprobe 9.0.1-zolt.1"), doc.value("committed_at", ""));
  EXPECT_EQ(pointer, want);
  EXPECT_EQ(first->SHA256, sha256::Sha256Hex(bundle));
  EXPECT_TRUE(StagingDirs(root_).empty());

  const size_t requests = lanes_->Requests().size();
  zolt::Result<Result> again = Open()->Ensure(ctx::Context::Background(), {.Version = "9.0.1-zolt.1"});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(again->AlreadyInstalled);
  EXPECT_FALSE(again->Committed);
  EXPECT_EQ(again->SHA256, first->SHA256);
  EXPECT_EQ(lanes_->Requests().size(), requests);

  // A live file replaced by another of the same size still resolves; one of
  // another size does not.
  mirrorlane::testing::WriteBytes(root_ / "bin" / "ffmpeg", std::string(19, 'x'));
  EXPECT_TRUE(store->ResolveInstalled().has_value());
  mirrorlane::testing::WriteBytes(root_ / "bin" / "ffmpeg", std::string(18, 'x'));
  EXPECT_FALSE(store->ResolveInstalled().has_value());
  // This host has no lane, so the default store never resolves here.
  EXPECT_FALSE(ResolveWithAgentDir("").has_value());
  EXPECT_FALSE(ResolveWithAgentDir(home_.root().string()).has_value());
  EXPECT_EQ(BinDir("/a/agent"), "/a/agent/ffmpeg/bin");
}

TEST_F(FfmpegStore, RefusesBadRequestsAndPlatformsWithoutALane) {
  std::unique_ptr<Store> store = Open();
  const struct {
    std::string version;
    std::string want;
  } cases[] = {
      {"bin", "FFMPEG_BAD_REQUEST: version \"bin\" collides with a reserved store name"},
      {"active.json", "FFMPEG_BAD_REQUEST: version \"active.json\" collides with a reserved store name"},
      {"1.0/x", "FFMPEG_BAD_REQUEST: invalid version \"1.0/x\""},
      {std::string(97, '1'), "FFMPEG_BAD_REQUEST: invalid version \"" + std::string(97, '1') + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(store->Ensure(ctx::Context::Background(), {.Version = c.version}).error().Text(), c.want);
  zolt::Result<std::unique_ptr<Store>> linux_store = New(root_.string(), lanes_->Origins(), nullptr, "linux", "amd64", {});
  ASSERT_TRUE(linux_store.has_value());
  zolt::Result<Result> none = (*linux_store)->Ensure(ctx::Context::Background(), {.Version = "9.0.1-zolt.1"});
  EXPECT_EQ(none.error().Text(), "FFMPEG_UNSUPPORTED_PLATFORM: no managed ffmpeg lane for linux/amd64");
  EXPECT_EQ(CodeOf(none.error()), "FFMPEG_UNSUPPORTED_PLATFORM");
  EXPECT_TRUE(lanes_->Requests().empty());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(FfmpegStore, LanesAndFetchFailures) {
  const std::string v = "7.1";
  const std::string path = PublishBundle(v, GoodEntries(v));
  const std::string sums = "/downloads/ffmpeg/" + v + "/SHA256SUMS";
  const delivery::RegionSnapshot cn{.Region = " cn ", .Fresh = true};
  struct Case {
    std::string name;
    nlohmann::json knobs;
    delivery::RegionSnapshot region;
    std::string want;  // "source <id>" or the error text's start.
  };
  const std::vector<Case> cases = {
      {"cn down, global good", {{"cn " + sums, {{"status", 503}}}}, cn, "source global"},
      {"stale region starts global", nlohmann::json::object(), {.Region = "CN", .Fresh = false}, "source global"},
      {"fresh cn region starts cn", nlohmann::json::object(), cn, "source cn"},
      {"off-lane redirect",
       {{"* " + path, {{"status", 302}, {"location", "/downloads/other/x.zip"}}}},
       cn,
       "FFMPEG_ACQUIRE_NETWORK: all ffmpeg mirror transactions failed: cn: FFMPEG_ACQUIRE_NETWORK: acquire "},
      {"network then digest mismatch",
       {{"cn " + sums, {{"status", 500}}}, {"global " + path, {{"body", "other bytes"}}}},
       cn,
       "FFMPEG_VERIFY_INTEGRITY: all ffmpeg mirror transactions failed: cn: FFMPEG_ACQUIRE_NETWORK: network: checksum "
       "doc "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    lanes_->SetBehaviour(c.knobs);
    zolt::Result<Result> got = Open()->Ensure(ctx::Context::Background(), {.Version = v, .Region = c.region});
    if (c.want.starts_with("source ")) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->SourceUsed, "ffmpeg_mirror/" + c.want.substr(7));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      EXPECT_FALSE(fs::exists(root_ / "active.json"));
    }
  }
  // The mismatch row names both lanes in order, the second on integrity.
  lanes_->SetBehaviour({{"cn " + sums, {{"status", 500}}}, {"global " + path, {{"body", "other bytes"}}}});
  fs::remove_all(root_);
  const std::string text = Open()->Ensure(ctx::Context::Background(), {.Version = v, .Region = cn}).error().Text();
  EXPECT_NE(text.find("HTTP 500; global: FFMPEG_VERIFY_INTEGRITY: mirror-consistent sha256 mismatch for " + AssetName(v) +
                      ": SHA256SUMS endorses "),
            std::string::npos)
      << text;
  // Off-lane redirects are never followed.
  for (const nlohmann::json& r : lanes_->Requests()) EXPECT_FALSE(r["target"].get<std::string>().starts_with("/downloads/other"));
}

TEST_F(FfmpegStore, ZipRulesKeepEverythingInsideStaging) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> extra;
    std::string want;
    int64_t inflate_cap = 0;
    std::string nul_patch{};  // A name whose "X" becomes a NUL byte in the archive.
  };
  std::vector<ZipEntry> many;
  for (int i = 0; i < 61; ++i) many.push_back({fmt::format("pad/{}", i), "x"});
  const std::vector<Case> cases = {
      {"symlink", {{"bin/evil", "", 0777, "/etc/passwd"}}, "zip entry \"bin/evil\": symlink entries are forbidden in bundles"},
      {"65 entries", many, "bundle declares 65 entries, above the 64 entry ceiling"},
      {"dot-dot", {{"a/../b", "x"}}, "zip entry \"a/../b\": path traversal ('..' segment)"},
      {"backslash", {{"a\\b", "x"}}, "zip entry \"a\\\\b\": backslash in entry path (zip paths are '/'-separated)"},
      {"absolute", {{"/abs/x", "x"}}, "zip entry \"/abs/x\": absolute entry path"},
      {"reserved pointer", {{"active.json", "{}"}}, "zip entry \"active.json\": reserved store artifact name"},
      {"reserved staging", {{"staging/x", "x"}}, "zip entry \"staging/x\": reserved store artifact name"},
      {"inflate cap", {}, "bundle inflates past 20 bytes", 20},
      {"nul", {{"aXb", "x"}}, "NUL", 0, "aXb"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = fmt::format("z{}", ++n);
    std::vector<ZipEntry> entries = GoodEntries(v);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    std::string bytes = ZipBytes(entries);
    if (!c.nul_patch.empty()) {
      for (size_t at = bytes.find(c.nul_patch); at != std::string::npos; at = bytes.find(c.nul_patch, at + 1)) bytes[at + 1] = '\0';
    }
    lanes_->Publish("ffmpeg/" + v, AssetName(v), bytes);
    std::unique_ptr<Store> store = Open();
    if (c.inflate_cap > 0) store->SetInflateCapForTest(c.inflate_cap);
    zolt::Result<Result> got = store->Ensure(ctx::Context::Background(), {.Version = v});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), "FFMPEG_VERIFY_INTEGRITY");
    if (c.nul_patch.empty()) {
      EXPECT_NE(got.error().Text().find("global: FFMPEG_VERIFY_INTEGRITY: " + c.want), std::string::npos)
          << got.error().Text();
    } else {
      // Either the reader refuses the damaged name or the path rule does.
      const std::string text = got.error().Text();
      EXPECT_TRUE(text.find("NUL byte in entry path") != std::string::npos || text.find("zip open: ") != std::string::npos)
          << text;
    }
    EXPECT_FALSE(fs::exists(root_ / "bin"));
    EXPECT_FALSE(fs::exists(root_ / "active.json"));
    EXPECT_TRUE(StagingDirs(root_).empty());
    EXPECT_FALSE(fs::exists("/abs/x"));
  }
  EXPECT_FALSE(fs::exists(home_.root() / "b"));
}

TEST_F(FfmpegStore, ConcurrentCallsShareOneOperation) {
  const std::string v = "8.0";
  const std::string path = PublishBundle(v, GoodEntries(v));
  lanes_->SetBehaviour({{"* /downloads/ffmpeg/8.0/SHA256SUMS", {{"header_delay_ms", 500}}}});
  std::unique_ptr<Store> store = Open();
  std::vector<zolt::Result<Result>> results(8, Fail("not run"));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = store->Ensure(ctx::Context::Background(), {.Version = v}); });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->Committed);
    EXPECT_EQ(r->SHA256, results[0]->SHA256);
  }
  EXPECT_EQ(lanes_->CountRequests(AssetName(v)), 1u);

  // A waiter whose context ends is released; the operation still commits.
  const std::string v2 = "8.1";
  PublishBundle(v2, GoodEntries(v2, 3));
  lanes_->SetBehaviour({{"* /downloads/ffmpeg/8.1/SHA256SUMS", {{"header_delay_ms", 1500}}}});
  const ctx::Cancelable caller = ctx::WithTimeout(ctx::Context::Background(), std::chrono::milliseconds(100));
  zolt::Result<Result> released = store->Ensure(caller.context, {.Version = v2});
  caller.cancel();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(CodeOf(released.error()), "FFMPEG_WAIT_RELEASED");
  EXPECT_TRUE(errors::Is(released.error(), ErrWaitReleased));
  EXPECT_TRUE(errors::Is(released.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(released.error().Text(),
            "FFMPEG_WAIT_RELEASED: ffmpeg ensure waiter released; operation still running: context deadline exceeded");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!store->ResolveInstalled() || store->ResolveInstalled()->Version != v2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(store->ResolveInstalled().has_value());
  EXPECT_EQ(store->ResolveInstalled()->Version, v2);
  zolt::Result<Result> after = store->Ensure(ctx::Context::Background(), {.Version = v2});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_TRUE(after->Installed());  // Joined the settling operation, or found it live.
  EXPECT_EQ(lanes_->CountRequests(AssetName(v2)), 1u);
}

// args: root, cn origin, global origin, version, crash point ("" none:
// announce "started" and let the test kill the download).
ZOLT_CHILD_ROUTINE(FfmpegEnsureUntilKilled) {
  std::unique_ptr<Store> store = OpenStore(args.at(0), {{"cn", args.at(1)}, {"global", args.at(2)}});
  const std::string point = args.at(4);
  store->SetCrashPointForTest([point](std::string_view at) {
    if (at == point) {
      testsupport::AnnounceForTest(point);
      testsupport::BlockUntilKilled();
    }
  });
  testsupport::AnnounceForTest("started");
  (void)store->Ensure(ctx::Context::Background(), {.Version = args.at(3)});
  return 1;  // The kill comes first.
}

TEST_F(FfmpegStore, EveryInterruptionRecovers) {
  PublishBundle("1.0", GoodEntries("1.0"));
  PublishBundle("2.0", GoodEntries("2.0", 64 * 1024));  // Larger: a half-renamed pair fails the size check.
  struct Case {
    std::string point;        // "" = killed while downloading.
    std::string recover;      // The version the next Ensure asks for.
    bool already;             // Whether it finds that version live.
    std::string live_ffmpeg;  // Bytes of bin/ffmpeg afterwards.
  };
  const std::vector<Case> cases = {
      {"", "2.0", false, "ffmpeg 2.0" + Noise(64 * 1024)},
      {"extracted", "2.0", false, "ffmpeg 2.0" + Noise(64 * 1024)},
      {"aside-partial", "1.0", true, "ffmpeg 1.0"},
      {"renamed-first", "1.0", true, "ffmpeg 1.0"},
      {"committed", "2.0", true, "ffmpeg 2.0" + Noise(64 * 1024)},
  };
  const std::string asset2 = "/downloads/ffmpeg/2.0/" + AssetName("2.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point.empty() ? "downloading" : c.point);
    fs::remove_all(root_);
    lanes_->SetBehaviour(nlohmann::json::object());
    ASSERT_TRUE(Open()->Ensure(ctx::Context::Background(), {.Version = "1.0"}).has_value());
    const std::string old_ffprobe = ReadBytes(root_ / "bin" / "ffprobe");
    if (c.point.empty()) lanes_->SetBehaviour({{"* " + asset2, {{"stall_after", 32 * 1024}}}});
    const auto origins = lanes_->Origins();
    zolt::Result<testsupport::ChildProcess> child = testsupport::SpawnChildRoutine(
        "FfmpegEnsureUntilKilled", {root_.string(), origins.at("cn"), origins.at("global"), "2.0", c.point});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    if (c.point.empty()) {
      ASSERT_TRUE(child->WaitAnnouncement("started").has_value());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto part_size = [&]() -> uintmax_t {
        std::error_code ec;
        for (fs::directory_iterator it(root_ / "staging", ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().extension() == ".part") return fs::file_size(it->path(), ec);
        }
        return 0;
      };
      while (part_size() < 32 * 1024 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(part_size(), 32u * 1024);
    } else {
      ASSERT_TRUE(child->WaitAnnouncement(c.point, std::chrono::seconds(60)).has_value());
    }
    ASSERT_TRUE(child->Kill(SIGKILL).has_value());
    EXPECT_EQ(child->Wait()->signal, SIGKILL);
    const std::vector<std::string> left = StagingDirs(root_);
    if (!c.point.empty()) {
      EXPECT_FALSE(left.empty());
    }

    lanes_->SetBehaviour(nlohmann::json::object());
    std::unique_ptr<Store> next = Open();
    next->SetStaleBeforeForTest(fs::file_time_type::clock::now());
    zolt::Result<Result> got = next->Ensure(ctx::Context::Background(), {.Version = c.recover});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->AlreadyInstalled, c.already);
    EXPECT_EQ(ReadBytes(root_ / "bin" / "ffmpeg"), c.live_ffmpeg);
    if (c.recover == "1.0") {
      EXPECT_EQ(ReadBytes(root_ / "bin" / "ffprobe"), old_ffprobe);
    }
    for (const std::string& dir : left) EXPECT_FALSE(fs::exists(dir)) << dir;
    if (c.point.empty()) {
      bool resumed = false;
      for (const nlohmann::json& r : lanes_->Requests()) resumed = resumed || r["range"] == "bytes=32768-";
      EXPECT_TRUE(resumed);
    }
  }
}

}  // namespace
}  // namespace zolt::ffmpegruntime

namespace zolt::ffmpegruntime {
namespace {

TEST_F(FfmpegStore, StaleDownloadsOfOtherAssetsAreSwept) {
  PublishBundle("6.0", GoodEntries("6.0"));
  const fs::path staging = root_ / "staging";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<std::string> names = {"0123456789abcdef.part", "fedcba9876543210.zip", "notes.txt"};
  for (const std::string& name : names) {
    mirrorlane::testing::WriteBytes(staging / name, std::string(1024, 'x'));
    fs::last_write_time(staging / name, old);
  }
  mirrorlane::testing::WriteBytes(staging / "aaaaaaaaaaaaaaaa.part", "fresh: another task's download");
  std::unique_ptr<Store> store = Open();
  ASSERT_TRUE(store->Ensure(ctx::Context::Background(), {.Version = "6.0"}).has_value());
  EXPECT_FALSE(fs::exists(staging / names[0]));
  EXPECT_FALSE(fs::exists(staging / names[1]));
  EXPECT_TRUE(fs::exists(staging / "notes.txt"));
  EXPECT_TRUE(fs::exists(staging / "aaaaaaaaaaaaaaaa.part"));  // Modified after this process started.
}

}  // namespace
}  // namespace zolt::ffmpegruntime
