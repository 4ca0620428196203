// The brand object against real loopback servers. Loopback is never a public
// host, so the public path is reached through the test-only exemption of one
// server address; every other loopback address keeps its checks, which a
// second listener that must never see a connection proves.

#include "backend/modules/brandasset/brand_asset_api.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/nethost/nethost.h"
#include "backend/modules/managed-settings/api/managed_settings_api.h"
#include "backend/modules/managed-settings/impl/managed_settings_testing.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/brandcache/brandcache.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::brandasset {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::Reply;
using testsupport::Route;

const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"/>)";

std::string PngOfSize(std::size_t size) { return kPng + std::string(size - kPng.size(), 'p'); }

// A listening socket nobody answers on: it only tells whether anyone connected.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t size = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "silent listener not set up";
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }
  bool Connected() const {
    pollfd waiting{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 private:
  sys::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

class BrandFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    exempt_ = fmt::format("127.0.0.1:{}", server_.port());
  }
  BrandAssetAPI Api() { return BrandAssetAPI({.settings = nullptr, .exempt_address_for_test = exempt_}); }
  void Serve(std::string path, std::string type, std::string body, int status = 200) {
    server_.AddRoute({.path = std::move(path),
                      .reply = {.status = status, .headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)}});
  }
  void Redirect(std::string path, std::string target) {
    server_.AddRoute({.path = std::move(path), .reply = {.status = 302, .headers = {{"Location", std::move(target)}}}});
  }

  testsupport::LoopbackServer server_;
  std::string exempt_;
};

TEST_F(BrandFetch, AnswersAndRefusals) {
  Serve("/exact.png", "image/png", PngOfSize(kMaxAssetBytes));
  Serve("/over.png", "image/png", PngOfSize(kMaxAssetBytes + 1));
  // Chunked: the size shows only while reading.
  server_.AddRoute({.path = "/over-undeclared.png", .stream = [](const testsupport::HttpRequest&, testsupport::BodyStream& out) {
                      out.Begin(200, {{"Content-Type", "image/png"}});
                      const std::string body = PngOfSize(kMaxAssetBytes + 1);
                      for (std::size_t at = 0; at < body.size(); at += 256 * 1024) {
                        if (!out.Write(std::string_view(body).substr(at, 256 * 1024))) return;
                      }
                    }});
  Serve("/bytes.png", "application/octet-stream", kPng);
  Serve("/plain.svg", "text/plain", kSvg);
  Serve("/real.svg", "image/svg+xml; charset=utf-8", "<?xml version=\"1.0\"?><!-- logo -->" + kSvg);
  Serve("/missing.png", "text/plain", "no", 404);
  Serve("/empty.png", "image/png", "");

  const std::string svg = "<?xml version=\"1.0\"?><!-- logo -->" + kSvg;
  const struct {
    const char* path;
    std::string want_type;  // Empty: refused with `want`.
    std::string want;       // The picture's bytes, or the error.
  } cases[] = {
      {"/exact.png", "image/png", PngOfSize(kMaxAssetBytes)},
      {"/over.png", "", "[brand] 品牌资源过大（上限 2097152 字节）"},
      {"/over-undeclared.png", "", "[brand] 品牌资源过大（上限 2097152 字节）"},
      {"/bytes.png", "image/png", kPng},
      {"/plain.svg", "", "[brand] 品牌资源不是受支持的图片格式"},
      {"/real.svg", "image/svg+xml", svg},
      {"/missing.png", "", "[brand] 品牌资源下载失败（HTTP 404）"},
      {"/empty.png", "", "[brand] 品牌资源内容为空"},
  };
  BrandAssetAPI api = Api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = api.FetchBrandAssetDataURL("  " + server_.url(c.path) + " ");
    if (c.want_type.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "data:" + c.want_type + ";base64," + base64::Encode(c.want));
  }
  EXPECT_EQ(server_.requests().at(0).Header("Accept"), "image/*");
}

TEST_F(BrandFetch, RedirectsAreCountedAndEveryHopIsChecked) {
  Serve("/final.png", "image/png", kPng);
  Redirect("/r1", server_.url("/r2"));
  Redirect("/r2", server_.url("/r3"));
  Redirect("/r3", server_.url("/final.png"));
  SilentListener other;
  Redirect("/away", fmt::format("http://127.0.0.1:{}/final.png", other.port()));
  Redirect("/to-localhost", fmt::format("http://localhost:{}/final.png", server_.port()));
  BrandAssetAPI api = Api();

  // Two redirects are followed.
  Result<std::string> two = api.FetchBrandAssetDataURL(server_.url("/r2"));
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, "data:image/png;base64," + base64::Encode(kPng));
  ASSERT_EQ(server_.requests().size(), 3u);

  // The third is refused before it is made.
  Result<std::string> three = api.FetchBrandAssetDataURL(server_.url("/r1"));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Text(), "[brand] 品牌资源下载失败");
  ASSERT_EQ(three.error().node().Unwrap().size(), 1u);
  EXPECT_NE(three.error().node().Unwrap()[0].Text().find("too many redirects"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), 6u) << "r1, r2 and r3, never the final picture";

  // Another port of the same loopback address is not the exempted one.
  Result<std::string> away = api.FetchBrandAssetDataURL(server_.url("/away"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().Text(), "target host is not a public address (SSRF guard)");
  Result<std::string> named = api.FetchBrandAssetDataURL(server_.url("/to-localhost"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Text(), "target host is not a public address (SSRF guard)");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(other.Connected());
  EXPECT_EQ(server_.requests().size(), 8u);
}

TEST_F(BrandFetch, ReferencesRefusedBeforeAnyConnection) {
  SilentListener other;
  const std::string other_http = fmt::format("http://127.0.0.1:{}/a.png", other.port());
  const struct {
    std::string reference;
    std::string error;
  } cases[] = {
      {"   ", "[brand] 缺少品牌资源地址"},
      {"https://cdn.example.com/" + std::string(2048, 'a'), "[brand] 品牌资源地址过长"},
      {"ftp://cdn.example.com/a.png", "[brand] 品牌资源地址无效"},
      {"not a url at all", "[brand] 品牌资源地址无效"},
      {"https://user:pw@cdn.example.com/a.png", "[brand] 品牌资源地址不得包含身份信息"},
      {other_http, "[brand] 非绑定 hub 的品牌资源仅支持 https"},
      {fmt::format("https://127.0.0.1:{}/a.png", other.port()), "target host is not a public address (SSRF guard)"},
      {fmt::format("https://localhost:{}/a.png", other.port()), "target host is not a public address (SSRF guard)"},
      {fmt::format("https://brand.localhost:{}/a.png", other.port()), "target host is not a public address (SSRF guard)"},
      {"https://10.1.2.3/a.png", "target host is not a public address (SSRF guard)"},
      {"https://169.254.169.254/latest", "target host is not a public address (SSRF guard)"},
      {"https://[::1]/a.png", "target host is not a public address (SSRF guard)"},
  };
  BrandAssetAPI api = Api();
  for (const auto& c : cases) {
    Result<std::string> got = api.FetchBrandAssetDataURL(c.reference);
    ASSERT_FALSE(got) << c.reference;
    EXPECT_EQ(got.error().Text(), c.error) << c.reference;
  }
  Result<PublicBranding> branding = api.FetchPublicBranding("https://127.0.0.1/");
  ASSERT_FALSE(branding);
  EXPECT_EQ(branding.error().Text(), "target host is not a public address (SSRF guard)");
  branding = api.FetchPublicBranding("hub.example.com");
  ASSERT_FALSE(branding);
  EXPECT_EQ(branding.error().Text(), "[brand] 品牌读取地址无效");
  EXPECT_FALSE(other.Connected());
  EXPECT_TRUE(server_.requests().empty());
}

// A managed settings file that binds the installation to a hub.
struct Managed {
  testsupport::TempHome home;
  fs::path file = home.root() / "etc" / "managed-settings.json";
  managedsettings::ManagedSettings policy{managedsettings::ManagedSettings::Options{.default_path = file}};
  std::shared_ptr<managedsettings::ManagedSettingsAPI> settings =
      std::make_shared<managedsettings::ManagedSettingsAPI>(policy, home.agent_home());

  void Set(const nlohmann::json& values) { managedsettings::WriteFileForTest(file, values.dump()); }
  void Bind(const std::string& hub, const nlohmann::json& branding = nlohmann::json::object()) {
    nlohmann::json values{{"identityProfile", {{"providerId", "corp"}, {"bindingSource", hub}}}};
    if (!branding.empty()) values["brandingProfile"] = branding;
    Set(values);
  }
};

TEST_F(BrandFetch, TheBoundHubIsReachedOnItsOwnOriginOnly) {
  Managed managed;
  managed.Bind(server_.url("/"));
  Serve("/logo.png", "image/png", kPng);
  server_.AddRoute({.path = "/v1/branding",
                    .reply = {.headers = {{"Content-Type", "application/json"}},
                              .body = R"({"data":{"product_name_zh":" 智 ","product_name_en":"Acme ",)"
                                      R"("login_subtitle_zh":"标语","login_subtitle_en":" Build "}})"}});
  BrandAssetAPI api({.settings = managed.settings});

  Result<std::string> logo = api.FetchBrandAssetDataURL(server_.url("/logo.png"));
  ASSERT_TRUE(logo) << logo.error().Text();
  EXPECT_EQ(*logo, "data:image/png;base64," + base64::Encode(kPng));
  Result<PublicBranding> branding = api.FetchPublicBranding(" " + server_.url("//") + " ");
  ASSERT_TRUE(branding) << branding.error().Text();
  EXPECT_EQ(*branding, (PublicBranding{"智", "Acme", "标语", "Build"}));
  EXPECT_EQ(server_.requests().back().target, "/v1/branding");
  EXPECT_EQ(server_.requests().back().Header("Accept"), "application/json");
  EXPECT_EQ(nlohmann::json(*branding),
            nlohmann::json::parse(R"({"appNameZh":"智","appNameEn":"Acme","taglineZh":"标语","taglineEn":"Build"})"));

  SilentListener other;
  Result<std::string> other_port = api.FetchBrandAssetDataURL(fmt::format("http://127.0.0.1:{}/a.png", other.port()));
  ASSERT_FALSE(other_port);
  EXPECT_EQ(other_port.error().Text(), "[brand] 非绑定 hub 的品牌资源仅支持 https");
  Result<std::string> other_scheme = api.FetchBrandAssetDataURL(fmt::format("https://127.0.0.1:{}/a.png", server_.port()));
  ASSERT_FALSE(other_scheme);
  EXPECT_EQ(other_scheme.error().Text(), "target host is not a public address (SSRF guard)");
  EXPECT_FALSE(other.Connected());

  // Failed public branding reads.
  server_.AddRoute({.path = "/v1/branding", .reply = {.status = 503, .body = "down"}});
  branding = api.FetchPublicBranding(server_.url());
  ASSERT_FALSE(branding);
  EXPECT_EQ(branding.error().Text(), "[brand] 品牌读取失败（HTTP 503）");
  for (const char* body : {"{\"data\":", "[1]", R"({"data":{"product_name_en":7}})", R"({"data":"x"})"}) {
    server_.AddRoute({.path = "/v1/branding", .reply = {.body = body}});
    branding = api.FetchPublicBranding(server_.url());
    ASSERT_FALSE(branding) << body;
    EXPECT_EQ(branding.error().Text(), "[brand] 品牌读取结果无法解析") << body;
  }
}

TEST(LaunchBrandHub, Table) {
  const struct {
    nlohmann::json values;
    const char* want;
  } cases[] = {
      {nlohmann::json::object(), "none"},
      {{{"identityProfile", {{"bindingSource", "https://hub.example.com"}}}}, "none"},  // The built-in provider.
      {{{"identityProfile", {{"providerId", "corp"}, {"bindingSource", " HTTPS://hub.example.com// "}}}},
       "HTTPS://hub.example.com"},
      {{{"identityProfile", {{"providerId", "corp"}, {"bindingSource", "hub.example.com"}}}}, "none"},
  };
  for (const auto& c : cases) {
    Managed managed;
    managed.Set(c.values);
    EXPECT_EQ(LaunchBrandHub(managed.settings.get()), c.want) << c.values;
  }
  EXPECT_EQ(LaunchBrandHub(nullptr), "none");
}

class LaunchBrand : public BrandFetch {
 protected:
  brandcache::Snapshot Cached() { return brandcache::Read(managed_.home.agent_home()); }
  std::size_t Requests(std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.Path() == path ? 1 : 0;
    return count;
  }
  Managed managed_;
};

TEST_F(LaunchBrand, AManagedNameSkipsTheHubsNamesAndTheLockupComesFromTheHub) {
  const std::string hub = server_.url();
  managed_.Bind(hub + "/", {{"appName", " Acme Desk "}});
  Serve("/v1/branding/assets/lockup", "image/png", kPng);
  BrandAssetAPI({.settings = managed_.settings}).RefreshLaunchBrand(managed_.home.agent_home());

  EXPECT_EQ(Requests("/v1/branding"), 0u);
  EXPECT_EQ(Cached(), (brandcache::Snapshot{.product_name = "Acme Desk",
                                            .lockup_data_url = "data:image/png;base64," + base64::Encode(kPng),
                                            .lockup_from = hub + "/v1/branding/assets/lockup",
                                            .hub = hub}));
}

TEST_F(LaunchBrand, FailedFetchesKeepOnlyWhatCameFromTheSameSource) {
  const std::string hub = server_.url();
  managed_.Bind(hub);
  const std::string lockup_ref = hub + "/v1/branding/assets/lockup";
  const std::string old_lockup = "data:image/png;base64," + base64::Encode("old");
  const brandcache::Snapshot previous{.product_name_zh = "旧", .product_name_en = "Old", .lockup_data_url = old_lockup,
                                      .names_from = hub, .lockup_from = lockup_ref, .hub = hub};
  ASSERT_TRUE(brandcache::Write(managed_.home.agent_home(), previous));
  server_.AddRoute({.path = "/v1/", .prefix = true, .reply = {.status = 500}});

  BrandAssetAPI api({.settings = managed_.settings});
  api.RefreshLaunchBrand(managed_.home.agent_home());
  EXPECT_EQ(Requests("/v1/branding"), 1u);
  EXPECT_EQ(Cached(), previous);

  // From another source, nothing old is kept: names and lockup came from
  // the earlier hub, the lockup now has a reference of its own.
  ASSERT_TRUE(brandcache::Write(managed_.home.agent_home(),
                                {.product_name_en = "Old", .lockup_data_url = old_lockup,
                                 .names_from = "https://other.example.com", .lockup_from = lockup_ref, .hub = hub}));
  managed_.Bind(hub, {{"lockupRef", hub + "/custom.png"}, {"appName", "Named"}});
  api.RefreshLaunchBrand(managed_.home.agent_home());
  EXPECT_EQ(Cached(), (brandcache::Snapshot{.product_name = "Named", .hub = hub}));
}

TEST_F(LaunchBrand, NothingManagedRemovesTheCachedBrand) {
  ASSERT_TRUE(brandcache::Write(managed_.home.agent_home(), {.product_name = "Old", .hub = "none"}));
  ASSERT_TRUE(fs::exists(brandcache::Path(managed_.home.agent_home())));
  BrandAssetAPI({.settings = managed_.settings}).RefreshLaunchBrand(managed_.home.agent_home());
  EXPECT_FALSE(fs::exists(brandcache::Path(managed_.home.agent_home())));
  EXPECT_TRUE(server_.requests().empty());
}

TEST(NewBrandAssetAPIRefreshingLaunchBrand, InstallsTheHubAndRefreshesOnce) {
  testsupport::LoopbackServer server;
  ASSERT_TRUE(server.Start());
  server.AddRoute({.path = "/v1/branding",
                   .reply = {.body = R"({"data":{"product_name_zh":"智","product_name_en":"Acme"}})"}});
  // Static: the refresh task may still be unwinding when the test ends.
  static Managed managed;
  managed.Bind(server.url());

  EXPECT_EQ(NewBrandAssetAPIRefreshingLaunchBrand(nullptr, managed.home.agent_home())->FetchBrandAssetDataURL("").error().Text(),
            "[brand] 缺少品牌资源地址");
  EXPECT_FALSE(fs::exists(brandcache::Path(managed.home.agent_home())));

  auto api = NewBrandAssetAPIRefreshingLaunchBrand(managed.settings, managed.home.agent_home());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(brandcache::CurrentHub(), server.url());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(brandcache::Path(managed.home.agent_home())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const brandcache::Snapshot cached = brandcache::Read(managed.home.agent_home());
  EXPECT_EQ(cached.product_name_en, "Acme");
  EXPECT_EQ(cached.hub, server.url());
  EXPECT_TRUE(brandcache::SameHub(cached));
  // The lockup was asked for once at the hub's default place.
  EXPECT_EQ(server.requests().size(), 2u);
  managed.Set(nlohmann::json::object());
  EXPECT_EQ(brandcache::CurrentHub(), "none");
  brandcache::SetCurrentHub({});
}

}  // namespace
}  // namespace zolt::brandasset
