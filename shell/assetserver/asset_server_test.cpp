#include "shell/assetserver/asset_server.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/assetserver/html.h"
#include "shell/assetserver/mimetype.h"
#include "shell/assetserver/recorder_testing.h"

namespace zolt::assetserver {
namespace {

const Files kFrontend = {
    {"frontend/dist/index.html", "<!doctype html><html><head><title>App</title></head><body>hi</body></html>"},
    {"frontend/dist/sub/index.html", "<p>sub page"},
    {"frontend/dist/assets/app.js", "console.log('app');"},
    {"frontend/dist/assets/logo.png", "\x89PNG\r\n\x1a\nrest-of-png"},
    {"frontend/dist/data.bin", "0123456789abcdefghij"},
    {"frontend/dist/notes", "plain words"},
};

const RuntimeAssets kRuntime{"/*ipc*/", "/*runtime*/"};

std::unique_ptr<AssetServer> Server(Options options = {.assets = kFrontend}, std::string bindings = "") {
  return AssetServer::New(bindings, std::move(options), false, applog::For("shell"), kRuntime).value();
}

RecordingWriter Get(const AssetServer& server, std::string uri, std::string method = "GET",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r{.method = std::move(method), .uri = std::move(uri), .host = "zolt.localhost"};
  for (auto& [name, value] : headers) r.header.Set(name, value);
  RecordingWriter w;
  server.ServeHTTP(w, r);
  return w;
}

constexpr std::string_view kScripts = "<head><script src=\"/pavix/ipc.js\"></script><script src=\"/pavix/runtime.js\"></script>";

TEST(AssetServer, AnswersTheRequestTable) {
  const auto server = Server();
  const struct {
    const char* name;
    std::string uri;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body_has;  // Empty: the body must be empty.
    std::string content_type;
  } cases[] = {
      {"root", "/", "GET", {}, 200, std::string(kScripts) + "<title>App</title>", "text/html; charset=utf-8"},
      {"index", "/index.html", "GET", {}, 200, std::string(kScripts), "text/html; charset=utf-8"},
      {"sub directory", "/sub/", "GET", {}, 200, std::string(kScripts) + "</head><body><p>sub page</p>",
       "text/html; charset=utf-8"},
      {"missing directory", "/missing/", "GET", {}, 200, "index.html not found", "text/html; charset=utf-8"},
      {"missing file", "/missing.png", "GET", {}, 404, "", ""},
      {"client route", "/settings", "GET", {}, 404, "", ""},
      {"directory without slash", "/assets", "GET", {}, 500,
       "a directory has been requested without a trailing slash, please add a trailing slash to your request\n",
       "text/plain; charset=utf-8"},
      {"file with slash", "/assets/app.js/", "GET", {}, 500,
       "a file has been requested with a trailing slash, please remove the trailing slash from your request\n",
       "text/plain; charset=utf-8"},
      {"post", "/index.html", "POST", {}, 405, "", ""},
      {"websocket", "/", "GET", {{"Upgrade", "WebSocket"}}, 501, "", ""},
      {"script", "/assets/app.js", "GET", {}, 200, "console.log('app');", "text/javascript; charset=utf-8"},
      {"lower-case get reaches the file handler", "/assets/app.js", "get", {}, 200, "console.log", "text/javascript; charset=utf-8"},
      {"range", "/data.bin", "GET", {{"Range", "bytes=0-9"}}, 206, "0123456789", ""},
      {"unsatisfiable range", "/data.bin", "GET", {{"Range", "bytes=50-60"}}, 416, "invalid range", ""},
      {"runtime script", "/pavix/runtime.js", "GET", {}, 200, "/*runtime*/", "text/javascript; charset=utf-8"},
      {"ipc script", "/pavix/ipc.js", "GET", {}, 200, "/*ipc*/", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingWriter w = Get(*server, c.uri, c.method, c.headers);
    EXPECT_EQ(w.status(), c.status);
    if (c.body_has.empty()) {
      EXPECT_EQ(w.body(), "");
    } else {
      EXPECT_NE(w.body().find(c.body_has), std::string::npos) << w.body();
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(w.headers().Get("Content-Type"), c.content_type);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
    }
  }
  // The scripts come once, before the page's own head content.
  const std::string root = Get(*server, "/").body();
  EXPECT_EQ(root.find("/pavix/ipc.js"), root.rfind("/pavix/ipc.js"));
  EXPECT_EQ(Get(*server, "/data.bin", "GET", {{"Range", "bytes=0-9"}}).headers().Get("Content-Range"), "bytes 0-9/20");
  EXPECT_EQ(Get(*server, "/data.bin", "GET", {{"Range", "bytes=50-60"}}).headers().Get("Content-Range"), "bytes */20");
}

TEST(AssetServer, StartPagePassesThroughWhenTheMiddlewareAnswersOtherThanHtml) {
  const struct {
    const char* name;
    int status;
    std::string type;
  } cases[] = {{"200 text", 200, "text/plain; charset=utf-8"}, {"302", 302, "text/html; charset=utf-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server({.assets = kFrontend, .middleware = [&](Handler) {
                            return Handler([&](ResponseWriter& w, const Request&) {
                              w.header().Set("Content-Type", c.type);
                              w.WriteHeader(c.status);
                              (void)w.Write("<head></head>as is");
                            });
                          }});
    const RecordingWriter w = Get(*server, "/");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), "<head></head>as is");
  }
}

TEST(AssetServer, RuntimeScriptCarriesTheEscapedBindingsFirst) {
  EXPECT_EQ(Server()->runtime_js(), "/*runtime*/");
  const auto server = Server({.assets = kFrontend}, R"({"main":{"App":{"Greet":1}}})");
  EXPECT_EQ(server->runtime_js(),
            "window.pavixbindings='{\\\"main\\\":{\\\"App\\\":{\\\"Greet\\\":1}}}';\n/*runtime*/");
}

TEST(EscapeForScriptString, EscapesWhatCouldEndOrBreakTheString) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(a\b'c"d)", R"(a\\b\'c\"d)"},
      {"</script>", "\\u003C/script\\u003E"},
      {"a&b=c", "a\\u0026b\\u003Dc"},
      {"line\nfeed\x01", "line\\u000Afeed\\u0001"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"h\u00e9llo \U0001F600", "h\u00e9llo \U0001F600"},
      {"\xff", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeForScriptString(c.in), c.out);
  }
}

TEST(AssetServer, ConstructionErrors) {
  const struct {
    const char* name;
    Options options;
    std::string error;
  } cases[] = {
      {"nothing set", {}, "AssetServer options invalid: either Assets, Handler or Middleware must be set"},
      {"no index", {.assets = Files{{"app.js", "x"}}}, "no `index.html` could be found in your Assets fs.FS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = AssetServer::New("", c.options, false, applog::For("shell"), kRuntime);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().Text(), c.error);
  }
}

TEST(FindPathToFile, PrefersTheShallowestThenWalkOrder) {
  const struct {
    const char* name;
    Files files;
    std::string want;  // Empty: not found.
  } cases[] = {
      {"at the root", {{"index.html", ""}, {"a/index.html", ""}}, "."},
      {"shallower wins", {{"a/b/index.html", ""}, {"z/index.html", ""}}, "z/"},
      {"walk order at equal length", {{"b/index.html", ""}, {"a/index.html", ""}}, "a/"},
      {"walk order is by directory, not by byte", {{"a-/index.html", ""}, {"a/b", ""}, {"ab/index.html", ""}}, "a-/"},
      {"a plain suffix matches", {{"x/myindex.html", ""}}, "x/"},
      {"none", {{"x/app.js", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = FindPathToFile(c.files, "index.html");
    if (c.want.empty()) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().Text(), "index.html: file does not exist");
    } else {
      EXPECT_EQ(dir.value(), c.want);
    }
  }
}

TEST(GetMimetype, TableThenCacheThenDetection) {
  const struct {
    const char* name;
    std::string file;
    std::string data;
    std::string want_prefix;
  } cases[] = {
      {"table", "a/b.css", "GIF89a", "text/css; charset=utf-8"},
      {"the last element holds the extension", "x.css\\pic", "GIF89a", "image/gif"},
      {"extensions are exact", "pic.GIF", "\x89PNG\r\n\x1a\n", "image/png"},
      {"detected", "logo", "\x89PNG\r\n\x1a\n", "image/png"},
      {"then cached by name", "logo", "plain text now", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(GetMimetype(c.file, c.data).starts_with(c.want_prefix)) << GetMimetype(c.file, c.data);
  }
}

TEST(DetectContentType, FollowsTheSniffingRules) {
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\x01\x02", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(ProcessIndexHTML, ParsesAsABrowserAndInsertsTheScriptsFirst) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"fragment", "<p>x", "<html><head><script src=\"a\"></script><script src=\"b\"></script></head><body><p>x</p></body></html>"},
      {"head content kept after",
       "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>if (a < b && c) {}</script></head><body>&lt;&amp;</body></html>",
       "<!DOCTYPE html><html><head><script src=\"a\"></script><script src=\"b\"></script><meta charset=\"utf-8\">"
       "<script>if (a < b && c) {}</script></head><body>&lt;&amp;</body></html>"},
      {"attributes escaped", "<div title='&quot;x&amp;'>\u00a0</div>",
       "<html><head><script src=\"a\"></script><script src=\"b\"></script></head><body><div title=\"&quot;x&amp;\">&nbsp;</div></body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessIndexHTML(c.in, {"a", "b"}).value(), c.out);
  }
}

}  // namespace
}  // namespace zolt::assetserver
