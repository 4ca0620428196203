#include "shell/launchdoc/launchdoc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "shell/assetserver/asset_server.h"
#include "shell/assetserver/recorder_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::launchdoc {
namespace {

using assetserver::Handler;
using assetserver::RecordingWriter;
using assetserver::Request;
using assetserver::ResponseWriter;

const brandcache::Snapshot kBrand{.product_name = "Zolt </script><b>", .hub = "hub-a"};

// A handler that answers with `type` and writes `parts` one by one.
Handler Parts(std::string type, std::vector<std::string> parts, std::string length = "") {
  return [type, parts, length](ResponseWriter& w, const Request&) {
    w.header().Set("Content-Type", type);
    if (!length.empty()) w.header().Set("Content-Length", length);
    for (const std::string& part : parts) ASSERT_TRUE(w.Write(part).has_value());
  };
}

std::string NonceOf(const std::string& policy) {
  const std::size_t at = policy.find("'nonce-");
  if (at == std::string::npos) return {};
  return policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
}

TEST(NoStore, InsertsTheScriptsOnceBeforeTheFirstHeadEnd) {
  const std::string big(70000, 'x');
  const struct {
    const char* name;
    std::string type;
    std::vector<std::string> parts;
    bool brand;
    bool structure;
    bool inserted;
    std::string policy_has;  // Empty: no policy.
  } cases[] = {
      {"whole", "text/html; charset=utf-8", {"<html><head></head><body></head></body>"}, true, false, true, "script-src"},
      {"split head end", "text/html", {"<html><head><title>t</title></he", "ad><body>x</body>"}, true, true, true, "script-src"},
      {"no head end, short", "text/html", {"<p>a", "b"}, true, false, false, "script-src"},
      {"no head end in 64 KiB", "text/html", {big, "</head>"}, true, false, false, "script-src"},
      {"nothing to insert", "text/html", {"<head></head>"}, false, false, false, "script-src"},
      {"png", "image/png", {"\x89PNG</head>"}, true, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (const std::string& part : c.parts) whole += part;
    const Options options{.start_origin = "http://zolt.localhost",
                          .brand = [&] { return c.brand ? kBrand : brandcache::Snapshot{}; },
                          .structure_enabled = [&] { return c.structure; }};
    RecordingWriter w;
    NoStore(Parts(c.type, c.parts, std::to_string(whole.size())), options)(w, Request{.method = "GET", .uri = "/"});
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(w.headers().Get("Pragma"), "no-cache");
    EXPECT_EQ(w.headers().Get("Expires"), "0");
    const std::string policy = w.headers().Get("Content-Security-Policy");
    if (c.policy_has.empty()) {
      EXPECT_FALSE(w.headers().Has("Content-Security-Policy"));
    } else {
      EXPECT_NE(policy.find(c.policy_has), std::string::npos);
    }
    if (!c.inserted) {
      EXPECT_EQ(w.body(), whole);
      if (!c.brand && !c.structure) {
        EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(whole.size()));
      }
      continue;
    }
    EXPECT_FALSE(w.headers().Has("Content-Length"));
    const std::string nonce = NonceOf(policy);
    ASSERT_EQ(nonce.size(), 32u);
    std::string scripts = "<script nonce=\"" + nonce + "\">window.__ZOLT_LAUNCH_BRAND__=";
    const std::size_t at = w.body().find(scripts);
    ASSERT_NE(at, std::string::npos) << w.body();
    EXPECT_EQ(w.body().find("__ZOLT_LAUNCH_BRAND__", at + scripts.size()), std::string::npos);
    EXPECT_EQ(w.body().find("</head>"), w.body().find("</script></head>") + 9);
    EXPECT_EQ(w.body().find("__ZOLT_LAUNCH_STRUCTURE__") != std::string::npos, c.structure);
    // Taking the scripts out gives back the document.
    std::string rest = w.body();
    const std::size_t end = rest.find("</head>");
    rest.erase(at, end - at);
    EXPECT_EQ(rest, whole);
  }
}

TEST(NoStore, EveryDocumentGetsItsOwnNonce) {
  const Options options{.start_origin = "http://zolt.localhost", .brand = [] { return kBrand; }};
  auto handler = NoStore(Parts("text/html", {"<head></head>"}), options);
  RecordingWriter a, b;
  handler(a, {});
  handler(b, {});
  EXPECT_NE(NonceOf(a.headers().Get("Content-Security-Policy")), NonceOf(b.headers().Get("Content-Security-Policy")));
}

TEST(NoStore, OnlyTheFirstStatusIsWrittenAndThePolicySetOnce) {
  const Options options{.start_origin = "http://zolt.localhost"};
  RecordingWriter w;
  NoStore(
      [](ResponseWriter& rw, const Request&) {
        rw.header().Set("Content-Type", "text/html");
        rw.WriteHeader(404);
        rw.header().Set("Content-Security-Policy", "changed");
        rw.WriteHeader(200);
      },
      options)(w, {});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().All().at("Content-Security-Policy").size(), 1u);
}

TEST(RenderLaunchBrandScript, EscapesWhatCouldEndTheScript) {
  EXPECT_EQ(RenderLaunchBrandScript(brandcache::Snapshot{}, "n"), "");
  EXPECT_EQ(RenderLaunchBrandScript({.product_name = "A</script>&\u2028", .names_from = "x", .hub = "h"}, "n"),
            "<script nonce=\"n\">window.__ZOLT_LAUNCH_BRAND__={\"productName\":\"A\\u003c/script\\u003e\\u0026\\u2028\","
            "\"productNameZh\":\"\",\"productNameEn\":\"\",\"lockupDataUrl\":\"\"};</script>");
  EXPECT_EQ(RenderLaunchStructureScript(false, "n"), "");
  const std::string structure = RenderLaunchStructureScript(true, "n");
  EXPECT_TRUE(structure.starts_with("<script nonce=\"n\">window.__ZOLT_LAUNCH_STRUCTURE__={\"enabled\":true,\"markup\":\"\\u003cstyle\\u003e"));
  EXPECT_EQ(structure.find("</", 20), structure.rfind("</script>"));
}

TEST(ContentSecurityPolicy, KeepsTheDirectiveOrderAndAddsTheNonce) {
  const std::string policy = ContentSecurityPolicy("http://zolt.localhost", "abc");
  EXPECT_TRUE(policy.starts_with(
      "script-src 'self' pavix: http://zolt.localhost 'nonce-abc' 'unsafe-inline' 'unsafe-eval'; connect-src 'self' pavix: "
      "http://zolt.localhost https: wss:"));
  EXPECT_TRUE(policy.ends_with("object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"));
  const char* order[] = {"script-src", "connect-src", "default-src", "img-src",  "style-src", "font-src",       "media-src",
                         "frame-src",  "worker-src",  "object-src",  "base-uri", "form-action", "frame-ancestors"};
  std::size_t last = 0;
  for (const char* directive : order) {
    const std::size_t at = policy.find(std::string(directive) + " ");
    ASSERT_NE(at, std::string::npos) << directive;
    EXPECT_GE(at, last) << directive;
    last = at;
  }
}

TEST(LaunchBrand, OnlyABrandOfTheCurrentHub) {
  testsupport::TempHome home;
  ASSERT_TRUE(brandcache::Write(home.agent_home(), kBrand).has_value());
  const struct {
    const char* name;
    std::string current;
    bool shown;
  } cases[] = {{"same hub", "hub-a", true}, {"other hub", "hub-b", false}, {"no hub", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brandcache::SetCurrentHub([&] { return c.current; });
    EXPECT_EQ(LaunchBrand(home.agent_home()).Empty(), !c.shown);
  }
  brandcache::SetCurrentHub({});
}

TEST(FirstRequestMiddleware, MarksOnceAndHeadersReachTheAssetServerReplies) {
  std::atomic<int> marks = 0;
  auto middleware = FirstRequestMiddleware({.start_origin = "http://zolt.localhost",
                                            .brand = [] { return kBrand; },
                                            .mark_first_request = [&] { ++marks; }});
  auto server = assetserver::AssetServer::New(
                    "", {.assets = assetserver::Files{{"index.html", "<html><head><title>x</title></head></html>"},
                                                      {"logo.png", "\x89PNG\r\n\x1a\nbytes"}},
                         .middleware = middleware},
                    false, applog::For("shell"), {"/*ipc*/", "/*rt*/"})
                    .value();
  RecordingWriter page, png;
  server->ServeHTTP(page, {.method = "GET", .uri = "/"});
  server->ServeHTTP(png, {.method = "GET", .uri = "/logo.png"});
  EXPECT_EQ(marks.load(), 1);
  EXPECT_EQ(page.headers().Get("Cache-Control"), "no-store, max-age=0");
  EXPECT_NE(page.headers().Get("Content-Security-Policy").find("'nonce-"), std::string::npos);
  EXPECT_EQ(page.headers().Get("Content-Length"), std::to_string(page.body().size()));
  EXPECT_NE(page.body().find("<head><script src=\"/pavix/ipc.js\"></script><script src=\"/pavix/runtime.js\"></script><title>x</title><script nonce="),
            std::string::npos)
      << page.body();
  EXPECT_EQ(png.body(), "\x89PNG\r\n\x1a\nbytes");
  EXPECT_EQ(png.headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(png.headers().Get("Pragma"), "no-cache");
  EXPECT_FALSE(png.headers().Has("Content-Security-Policy"));
}

}  // namespace
}  // namespace zolt::launchdoc
