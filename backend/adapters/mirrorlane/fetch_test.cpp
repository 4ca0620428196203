#include "backend/adapters/mirrorlane/fetch.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "backend/primitives/netproxy/transport.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::mirrorlane {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;
using testsupport::Reply;
using testsupport::Route;

constexpr std::string_view kLane = "ffmpeg";
const std::string kBody = "0123456789abcdefghij";  // 20 bytes of asset.

struct LaneWorld {
  LaneWorld() {
    EXPECT_TRUE(server.Start().has_value());
    origin = TestOrigins({{"t", server.url("/downloads")}})->at("t");
  }
  netproxy::Client LaneClient(int redirects = 3) const {
    return *Client(OwnerTransport(std::make_shared<netproxy::Transport>()), origin, kLane, redirects);
  }
  std::string URL(std::string_view name) const { return server.url("/downloads/ffmpeg/1/" + std::string(name)); }

  LoopbackServer server;
  Origin origin;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FetchSumsTest, FindsTheAssetLineOrFailsWithItsKind) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    Reply reply;
    bool chunked;
    std::string want;  // The digest, or the error text.
  };
  const std::vector<Case> cases = {
      {"two spaces and star", {.body = "x  other\n" + digest + "  *a.zip\r\n"}, false, digest},
      {"one space is no separator", {.body = digest + " *a.zip\n"}, false, "integrity: asset a.zip not found in checksum doc"},
      {"short digest", {.body = std::string(63, 'b') + "  a.zip\n"}, false,
       "integrity: checksum doc carries a non-sha256 digest for a.zip"},
      {"not found status", {.status = 404, .body = "no"}, false, "network: checksum doc {url}: HTTP 404"},
      {"declared too long", {.body = std::string(101, 'x')}, false, "integrity: checksum doc Content-Length 101 exceeds 100"},
      {"streamed too long", {.body = std::string(101, 'x')}, true, "integrity: checksum doc exceeds 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneWorld world;
    if (c.chunked) {
      world.server.AddRoute({.path = "/downloads/ffmpeg/1/SHA256SUMS", .stream = [&](const HttpRequest&, auto& out) {
                               out.Begin(200, {});
                               out.Write(c.reply.body);
                             }});
    } else {
      world.server.AddRoute({.path = "/downloads/ffmpeg/1/SHA256SUMS", .reply = c.reply});
    }
    const std::string url = world.URL("SHA256SUMS");
    Result<std::string> got = FetchSums(ctx::Context::Background(), world.LaneClient(), url, "a.zip",
                                        std::chrono::seconds(30), 100);
    std::string want = c.want;
    if (const size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    if (got) {
      EXPECT_EQ(*got, want);
    } else {
      EXPECT_EQ(got.error().Text(), want);
    }
    const std::vector<HttpRequest> seen = world.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Accept"), "text/plain");
    EXPECT_EQ(seen[0].Header("Cache-Control"), "no-cache");
  }
}

TEST(StreamToPartTest, ResumesOnlyWhatTheServerConfirms) {
  struct Case {
    std::string name;
    std::string part;  // Bytes on disk before the call ("" none).
    std::function<Reply(const HttpRequest&)> answer;
    bool chunked = false;
    int64_t cap = 1000;
    std::string want_error;  // "" success.
    bool part_left = true;
    std::string want_range;
  };
  auto ranged = [](int64_t start, std::string total) {
    return [start, total](const HttpRequest&) {
      return Reply{.status = 206,
                   .headers = {{"Content-Range", fmt::format("bytes {}-19/{}", start, total)}},
                   .body = kBody.substr(static_cast<size_t>(start))};
    };
  };
  const std::vector<Case> cases = {
      {"fresh", "", [](const HttpRequest&) { return Reply{.body = kBody}; }, false, 1000, "", true, ""},
      {"resumed", kBody.substr(0, 8), ranged(8, "20"), false, 1000, "", true, "bytes=8-"},
      {"206 wrong start", kBody.substr(0, 8), ranged(4, "20"), false, 1000,
       "network: 206 response starts at byte 4, requested 8", true, "bytes=8-"},
      {"416 confirms", kBody,
       [](const HttpRequest&) { return Reply{.status = 416, .headers = {{"Content-Range", "bytes */20"}}}; }, false,
       1000, "", true, "bytes=20-"},
      {"416 does not confirm", kBody.substr(0, 8),
       [](const HttpRequest&) { return Reply{.status = 416, .headers = {{"Content-Range", "bytes */20"}}}; }, false,
       1000,
       "network: 416 response does not confirm the partial is complete (Content-Range \"bytes */20\" vs 8 bytes on "
       "disk); discarded it",
       false, "bytes=8-"},
      {"200 ignores the range", "XXXXXXXX", [](const HttpRequest&) { return Reply{.body = kBody}; }, false, 1000, "",
       true, "bytes=8-"},
      {"declared past the cap", "", [](const HttpRequest&) { return Reply{.body = kBody}; }, false, 10,
       "integrity: download exceeds the size hard cap: Content-Length 20 > 10", false, ""},
      {"streamed past the cap", "", [](const HttpRequest&) { return Reply{.body = kBody}; }, true, 10,
       "integrity: download exceeds the size hard cap: stream passed 10 bytes", true, ""},
      {"server error", "", [](const HttpRequest&) { return Reply{.status = 503, .body = "busy"}; }, false, 1000,
       "network: HTTP 503", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    LaneWorld world;
    if (c.chunked) {
      world.server.AddRoute({.path = "/downloads/ffmpeg/1/a.zip", .stream = [&](const HttpRequest& r, auto& out) {
                               out.Begin(200, {});
                               out.Write(c.answer(r).body);
                             }});
    } else {
      world.server.AddRoute({.path = "/downloads/ffmpeg/1/a.zip", .handler = c.answer});
    }
    const fs::path part = home.root() / "a.part";
    if (!c.part.empty()) std::ofstream(part, std::ios::binary) << c.part;
    ::chmod(part.c_str(), 0644);
    sha256::Sha256 hash;
    Result<int64_t> got = StreamToPart(ctx::Context::Background(), world.LaneClient(), world.URL("a.zip"), part, hash,
                                       std::chrono::seconds(30), c.cap);
    const std::vector<HttpRequest> seen = world.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Range"), c.want_range);
    EXPECT_EQ(seen[0].Header("Accept"), "*/*");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, 20);
      EXPECT_EQ(ReadText(part), kBody);
      EXPECT_EQ(hash.HexDigest(), sha256::Sha256Hex(kBody));
      struct ::stat st {};
      ASSERT_EQ(::stat(part.c_str(), &st), 0);
      // Every part that received bytes is owner-only; a 416 writes nothing.
      if (c.name != "416 confirms") {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
      EXPECT_EQ(FetchErrorKind(got.error()), c.want_error.substr(0, c.want_error.find(':')));
      EXPECT_EQ(fs::exists(part), c.part_left);
    }
  }
}

TEST(ClientTest, StaysInsideTheLaneAcrossRedirects) {
  LaneWorld world;
  const std::string off_lane = world.server.url("/downloads/other/x");
  world.server.AddRoute({.path = "/downloads/ffmpeg/1/off", .reply = {.status = 302, .headers = {{"Location", off_lane}}}});
  world.server.AddRoute({.path = "/downloads/ffmpeg/1/r", .prefix = true, .handler = [](const HttpRequest& r) {
                           const int n = std::stoi(r.Path().substr(r.Path().rfind('r') + 1));
                           return Reply{.status = 302, .headers = {{"Location", fmt::format("/downloads/ffmpeg/1/r{}", n + 1)}}};
                         }});
  const netproxy::Client client = world.LaneClient();
  Result<netproxy::Response> off = client.Get(ctx::Context::Background(), world.URL("off"));
  ASSERT_FALSE(off.has_value());
  EXPECT_NE(off.error().Text().find("request escaped lane prefix"), std::string::npos) << off.error().Text();
  Result<netproxy::Response> loop = client.Get(ctx::Context::Background(), world.URL("r0"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Text().find("too many redirects"), std::string::npos) << loop.error().Text();
  EXPECT_EQ(world.server.requests().size(), 5u);  // off, then r0..r3: the fourth redirect is refused.

  // The transport itself refuses a request that never went through the check.
  Result<netproxy::Response> direct = client.Get(ctx::Context::Background(), off_lane);
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().Text().find("mirrorlane: refusing request outside the approved origin/lane: "),
            std::string::npos);

  EXPECT_EQ(Client(nullptr, world.origin, kLane, 3).error().Text(),
            "mirrorlane: nil transport; pass the lane's round tripper explicitly");
  EXPECT_EQ(Client(std::make_shared<netproxy::Transport>(), world.origin, kLane, 3).error().Text(),
            "mirrorlane: transport has no response header timeout; build it once per owner with OwnerTransport");
  EXPECT_EQ(Client(OwnerTransport(), world.origin, "..", 3).error().Text(), "invalid mirror path segment \"..\"");
}

TEST(LaneChoiceTest, ProductionOriginsAndRegion) {
  Result<std::map<std::string, Origin>> origins = ProductionOrigins();
  ASSERT_TRUE(origins.has_value()) << origins.error().Text();
  EXPECT_EQ(origins->size(), 2u);
  EXPECT_FALSE(origins->at("cn").AllowsHTTP());
  EXPECT_TRUE(origins->at("global").ObjectURL("ffmpeg", {"1", "SHA256SUMS"})->ends_with("/downloads/ffmpeg/1/SHA256SUMS"));
  EXPECT_EQ(CDNForRegion(" cn "), "cn");
  EXPECT_EQ(CDNForRegion("CN"), "cn");
  EXPECT_EQ(CDNForRegion("US"), "global");
  EXPECT_EQ(CDNForRegion(""), "global");
}

TEST(IsTimeoutErrTest, DeadlinesAndNetworkTimeouts) {
  EXPECT_TRUE(IsTimeoutErr(errors::Wrap(ctx::ErrDeadlineExceeded, "acquire")));
  EXPECT_TRUE(IsTimeoutErr(errors::ErrIOTimeout));
  EXPECT_TRUE(IsTimeoutErr(errors::New("GET \"x\": timeout awaiting response headers")));
  EXPECT_FALSE(IsTimeoutErr(ctx::ErrCanceled));
  EXPECT_FALSE(IsTimeoutErr(errors::New("HTTP 500")));
}

}  // namespace
}  // namespace zolt::mirrorlane
