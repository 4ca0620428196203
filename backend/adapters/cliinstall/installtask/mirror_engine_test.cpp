#include "backend/adapters/cliinstall/installtask/mirror_engine.h"

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/installtask/mirror_lane_testing.h"
#include "backend/primitives/netproxy/transport.h"
#include "testsupport/scoped_env.h"

namespace zolt::cliinstall::installtask {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAsset = "officecli-linux-x64";
constexpr std::string_view kTag = "rel-2026.1";
constexpr std::string_view kLane = "/downloads/office-cli";

class MirrorEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempHome>();
    tmp_ = home_->root() / "tmp";
    fs::create_directories(tmp_);
    env_.Set("TMPDIR", tmp_.string());
    lanes_ = std::make_unique<MirrorLanes>(home_->root() / "mirror");
    contract_ = lanes::OfficeLaneContract().WithApprovedOriginsForTest(lanes_->Origins());
    lanes_->Publish(contract_, LaneRelease{std::string(kTag), {{std::string(kAsset), Payload()}}});
  }

  static std::string Payload() { return std::string(300 * 1024, 'o') + "officecli payload\n"; }

  MirrorEngine Engine(std::chrono::nanoseconds idle = 30s) const {
    Result<std::map<std::string, mirrorlane::Origin>> origins = mirrorlane::TestOrigins(contract_.ApprovedOrigins());
    EXPECT_TRUE(origins.has_value()) << origins.error().Text();
    return MirrorEngine(contract_, *origins, mirrorlane::OwnerTransport(std::make_shared<netproxy::Transport>()),
                        MirrorTimeouts{15s, 30s, idle, 5min}, SystemTempArchiveFactory());
  }

  Result<MirrorTransaction> Run(std::string_view cdn, bool download, std::chrono::nanoseconds idle = 30s) const {
    return Engine(idle).Attempt(ctx::Context::Background(), cdn, kAsset, download);
  }

  // The temporary archives left in $TMPDIR.
  int TempArchives() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      n += entry.path().filename().string().starts_with(kMirrorArchiveTempPrefix);
    }
    return n;
  }

  fs::path LaneFile(std::string_view relative) const {
    return lanes_->root() / "downloads" / "office-cli" / std::string(relative);
  }
  std::string ArchivePath() const { return fmt::format("{}/releases/{}/{}", kLane, kTag, kAsset); }

  std::unique_ptr<testsupport::TempHome> home_;
  fs::path tmp_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<MirrorLanes> lanes_;
  lanes::LaneContract contract_ = lanes::OfficeLaneContract();
};

TEST_F(MirrorEngineTest, DownloadsTheArchiveAndHandsTheTemporaryFileOver) {
  Result<MirrorTransaction> tx = Run("global", true);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(tx->tag, kTag);
  EXPECT_EQ(tx->asset, kAsset);
  EXPECT_EQ(tx->size, static_cast<int64_t>(Payload().size()));
  EXPECT_EQ(tx->sha256, sha256::Sha256Hex(Payload()));
  EXPECT_EQ(tx->source_used, "officecli_mirror/global");
  ASSERT_EQ(fs::path(tx->archive_path).parent_path(), tmp_);
  EXPECT_EQ(ReadFile(tx->archive_path), Payload());
  EXPECT_EQ(fs::status(tx->archive_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(tx->archive_path);

  // Every request asked for a fresh copy with the file's own Accept value.
  std::map<std::string, std::string> accept;
  for (const nlohmann::json& r : lanes_->Requests()) {
    EXPECT_EQ(r["cache_control"], "no-cache");
    EXPECT_EQ(r["listener"], "global");
    accept[r["target"]] = r["accept"];
  }
  EXPECT_EQ(accept[std::string(kLane) + "/metadata.json"], "application/json");
  EXPECT_EQ(accept[fmt::format("{}/releases/{}/_complete", kLane, kTag)], "application/json");
  EXPECT_EQ(accept[fmt::format("{}/releases/{}/SHA256SUMS", kLane, kTag)], "text/plain");
  EXPECT_EQ(accept[ArchivePath()], "*/*");
}

TEST_F(MirrorEngineTest, MetadataOnlyTransactionMakesNoTemporaryFile) {
  Result<MirrorTransaction> tx = Run("cn", false);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_TRUE(tx->archive_path.empty());
  EXPECT_EQ(tx->source_used, "officecli_mirror/cn");
  EXPECT_EQ(TempArchives(), 0);
  for (const nlohmann::json& r : lanes_->Requests()) EXPECT_NE(r["target"], ArchivePath());
}

TEST_F(MirrorEngineTest, LaneFileFaultsFailWithTheirTexts) {
  const std::string metadata = std::string(kLane) + "/metadata.json";
  const std::string original = ReadFile(LaneFile("metadata.json"));
  struct Case {
    std::string name;
    std::function<void()> prepare;
    nlohmann::json knobs;
    bool download;
    std::string want_error;  // Empty: the transaction succeeds.
    std::chrono::nanoseconds idle = 30s;  // Short only where a stall must trip it.
  };
  const auto pad_metadata = [&](size_t size) {
    return [&, size] { WriteFile(LaneFile("metadata.json"), original + std::string(size - original.size(), ' ')); };
  };
  const auto append_byte = [&] { WriteFile(LaneFile(fmt::format("releases/{}/{}", kTag, kAsset)), Payload() + "x"); };
  const std::vector<Case> cases = {
      {"metadata of exactly 8 MiB", pad_metadata(8 << 20), {}, false, ""},
      {"metadata one byte over without a length", pad_metadata((8 << 20) + 1),
       {{"* " + metadata, {{"no_length", true}}}}, false, "chunked body exceeds 8388608"},
      {"304", nullptr, {{"* " + metadata, {{"status", 304}}}}, false, "metadata: HTTP 304"},
      {"206 archive", nullptr, {{"* " + ArchivePath(), {{"status", 206}}}}, true, "HTTP 206"},
      {"bad marker", nullptr,
       {{"* " + fmt::format("{}/releases/{}/_complete", kLane, kTag), {{"body", R"({"lane":"office-cli"})"}}}}, false,
       "marker identity or promotedAt invalid"},
      {"sums without the asset", nullptr,
       {{"* " + fmt::format("{}/releases/{}/SHA256SUMS", kLane, kTag), {{"body", "\n"}}}}, false, "missing"},
      {"archive one byte longer, no length", append_byte, {{"* " + ArchivePath(), {{"no_length", true}}}}, true,
       fmt::format("archive actual size {}: want {}", Payload().size() + 1, Payload().size())},
      {"archive one byte longer, with length", append_byte, {}, true, "archive Content-Length exceeds boundary"},
      {"archive with a wrong digest",
       [&] {
         std::string bad = Payload();
         bad[0] = 'X';
         WriteFile(LaneFile(fmt::format("releases/{}/{}", kTag, kAsset)), bad);
       },
       {}, true, "actual archive bytes disagree with metadata"},
      {"archive stalled past the idle limit", nullptr, {{"* " + ArchivePath(), {{"stall_after", 1000}}}}, true,
       "archive idle timeout", 700ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lanes_->Publish(contract_, LaneRelease{std::string(kTag), {{std::string(kAsset), Payload()}}});
    if (c.prepare) c.prepare();
    lanes_->SetBehaviour(c.knobs.is_null() ? nlohmann::json::object() : c.knobs);
    Result<MirrorTransaction> tx = Run("global", c.download, c.idle);
    if (c.want_error.empty()) {
      EXPECT_TRUE(tx.has_value()) << tx.error().Text();
    } else {
      ASSERT_FALSE(tx.has_value());
      EXPECT_NE(tx.error().Text().find(c.want_error), std::string::npos) << tx.error().Text();
    }
    EXPECT_EQ(TempArchives(), 0);
  }
}

TEST_F(MirrorEngineTest, ContentLengthOverTheCapIsRefusedBeforeTheBody) {
  const size_t size = 64 << 20;
  WriteFile(LaneFile("metadata.json"), std::string(size, ' '));
  Result<MirrorTransaction> tx = Run("global", false);
  ASSERT_FALSE(tx.has_value());
  EXPECT_NE(tx.error().Text().find(fmt::format("Content-Length {} exceeds 8388608", size)), std::string::npos)
      << tx.error().Text();
  // The stand-in logs the request once the dropped connection stops its writes.
  std::optional<int64_t> sent;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    for (const nlohmann::json& r : lanes_->Requests()) {
      if (r["target"] == std::string(kLane) + "/metadata.json") sent = r["bytes"].get<int64_t>();
    }
    if (!sent) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sent.has_value());
  EXPECT_LT(*sent, static_cast<int64_t>(size));
}

TEST_F(MirrorEngineTest, RedirectsStayInTheLaneAndStopAfterThree) {
  const std::string metadata = std::string(kLane) + "/metadata.json";
  const std::map<std::string, std::string> origins = lanes_->Origins();
  const std::string cn_port = origins.at("cn").substr(origins.at("cn").rfind(':') + 1, 5);
  const auto chain = [&](int hops) {
    nlohmann::json knobs = nlohmann::json::object();
    std::string from = metadata;
    for (int i = 1; i <= hops; ++i) {
      const std::string to = fmt::format("{}/hop{}", kLane, i);
      knobs["* " + from] = {{"status", 302}, {"location", to}};
      from = to;
    }
    fs::copy_file(LaneFile("metadata.json"), LaneFile(fmt::format("hop{}", hops)), fs::copy_options::overwrite_existing);
    return knobs;
  };
  struct Case {
    std::string name;
    nlohmann::json knobs;
    std::string want_error;
  };
  const std::string port_of_cn = lanes_->Origins().at("cn");
  const std::vector<Case> cases = {
      {"three in-lane redirects", chain(3), ""},
      {"a fourth redirect", chain(4), "too many redirects"},
      {"to another lane", {{"* " + metadata, {{"status", 301}, {"location", "/downloads/lark-cli/metadata.json"}}}},
       "request escaped lane prefix"},
      {"to another host",
       {{"* " + metadata,
         {{"status", 302},
          {"location", fmt::format("http://localhost:{}/downloads/office-cli/hop3",
                                   lanes_->Origins().at("global").substr(17, 5))}}}},
       "request escaped approved origin"},
      {"to another port", {{"* " + metadata, {{"status", 307}, {"location", port_of_cn + "/office-cli/hop3"}}}},
       "request escaped approved origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lanes_->SetBehaviour(c.knobs);
    Result<MirrorTransaction> tx = Run("global", false);
    if (c.want_error.empty()) {
      EXPECT_TRUE(tx.has_value()) << tx.error().Text();
    } else {
      ASSERT_FALSE(tx.has_value());
      EXPECT_NE(tx.error().Text().find(c.want_error), std::string::npos) << tx.error().Text();
    }
  }
}

TEST_F(MirrorEngineTest, UnknownCDNAndVersionTemplatesOfTheLarkLane) {
  Result<MirrorTransaction> none = Run("eu", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), mirrorlane::ErrZeroOrigin));

  const lanes::LaneContract lark = lanes::LarkAuditLaneContract().WithApprovedOriginsForTest(lanes_->Origins());
  lanes_->Publish(lark, LaneRelease{"v1.2.3", {}});
  const MirrorEngine engine(lark, *mirrorlane::TestOrigins(lark.ApprovedOrigins()),
                            mirrorlane::OwnerTransport(std::make_shared<netproxy::Transport>()),
                            MirrorTimeouts{15s, 30s, 30s, 5min}, SystemTempArchiveFactory());
  Result<MirrorTransaction> tx =
      engine.Attempt(ctx::Context::Background(), "cn", "lark-cli-{version}-windows-amd64.zip", false);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(tx->asset, "lark-cli-1.2.3-windows-amd64.zip");
  Result<MirrorTransaction> outside = engine.Attempt(ctx::Context::Background(), "cn", "lark-cli-{version}-plan9.zip", false);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Text(), "selected asset \"lark-cli-1.2.3-plan9.zip\" outside lane contract");
}

}  // namespace
}  // namespace zolt::cliinstall::installtask
