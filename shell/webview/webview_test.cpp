#include "shell/webview/webview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/capture_testing.h"
#include "shell/launchdoc/launchdoc.h"
#include "shell/pagescript/pagescript.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/runtime.h"
#include "shell/webview/page_testing.h"
#include "shell/webview/shell_testing.h"
#include "testsupport/loopback_server.h"

namespace zolt::webview {
namespace {

using nlohmann::json;

const assetserver::Files kFrontend = {
    {"index.html", "<!doctype html><html><head><title>App</title></head><body><p>app</p></body></html>"},
    {"sub/index.html", "<p>sub page"},
    {"assets/app.js", "window.appLoaded = true;"},
    {"logo.png", std::string("\x89PNG\r\n\x1a\n\x00\x01\xfe\xff", 12)},
    {"data.bin", "0123456789abcdefghij"},
};

constexpr std::string_view kBindings = R"({"bindings":{"DemoAPI":{"Add":{},"Echo":{}}}})";

std::shared_ptr<const assetserver::AssetServer> Assets(assetserver::Middleware middleware = {},
                                                       std::string_view bindings_json = kBindings) {
  if (!middleware) middleware = launchdoc::FirstRequestMiddleware({.start_origin = std::string(kStartOrigin),
                                                                    .brand = [] {
                                                                      return brandcache::Snapshot{.product_name = "Zolt"};
                                                                    }});
  return assetserver::AssetServer::New(bindings_json, {.assets = kFrontend, .middleware = middleware}, false,
                                       applog::For("shell"), pagescript::RuntimeAssets())
      .value();
}

constexpr std::string_view kReady = "document.readyState === 'complete' && !!window.pavix && location.host === 'zolt.localhost'";

TEST(WebView, ServesTheAssetTableThroughTheBrowser) {
  std::atomic<int> conditional_seen = 0;
  auto record = [&](assetserver::Handler next) {
    auto inner = launchdoc::FirstRequestMiddleware({.start_origin = std::string(kStartOrigin),
                                                    .brand = [] { return brandcache::Snapshot{.product_name = "Zolt"}; }})(
        std::move(next));
    return assetserver::Handler([&, inner](assetserver::ResponseWriter& w, const assetserver::Request& r) {
      if (r.header.Has("If-None-Match") || r.header.Has("If-Modified-Since")) ++conditional_seen;
      inner(w, r);
    });
  };
  TestPage page;
  RecordingHandler passed;
  page.Open(Assets(record), passed.Handler());
  page.WaitUntil(std::string(kReady));

  // The start page: our scripts first, in order, and the inline brand script
  // allowed by its nonce.
  EXPECT_EQ(page.Eval("[...document.head.children].slice(0, 2).map(s => s.getAttribute('src')).join(' ')").value(),
            "/pavix/ipc.js /pavix/runtime.js");
  EXPECT_EQ(page.Eval("window.__ZOLT_LAUNCH_BRAND__.productName").value(), "Zolt");
  EXPECT_EQ(page.Eval("typeof window.runtime.EventsOn").value(), "function");

  const auto table = page.Eval(R"((async () => {
    const cases = [
      ["root", "/", {}], ["index", "/index.html", {}], ["sub", "/sub/", {}], ["missing dir", "/missing/", {}],
      ["missing file", "/missing.png", {}], ["dir without slash", "/assets", {}],
      ["post", "/index.html", {method: "POST", body: "x"}],
      ["range", "/data.bin", {headers: {Range: "bytes=0-9"}}],
      ["bad range", "/data.bin", {headers: {Range: "bytes=50-60"}}],
      ["conditional", "/data.bin", {headers: {"If-None-Match": "\"x\"", "If-Modified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}}],
      ["png", "/logo.png", {}],
    ];
    const out = {};
    for (const [name, path, init] of cases) {
      const r = await fetch(path, Object.assign({cache: "no-store"}, init));
      const bytes = new Uint8Array(await r.arrayBuffer());
      out[name] = {status: r.status, phrase: r.statusText, type: r.headers.get("content-type"),
                   length: r.headers.get("content-length"), size: bytes.length,
                   body: new TextDecoder().decode(bytes), bytes: Array.from(bytes.slice(0, 12)),
                   cache: r.headers.get("cache-control"), pragma: r.headers.get("pragma"),
                   expires: r.headers.get("expires"), policy: r.headers.get("content-security-policy")};
    }
    return out;
  })())");
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  const struct {
    const char* name;
    int status;
    std::string body_has;
    bool html;
    bool policy = true;
  } cases[] = {
      {"root", 200, "<head><script src=\"/pavix/ipc.js\"></script><script src=\"/pavix/runtime.js\"></script><title>", true},
      {"index", 200, "<script src=\"/pavix/runtime.js\"></script><title>App</title>", true},
      {"sub", 200, "<script src=\"/pavix/runtime.js\"></script></head><body><p>sub page</p>", true},
      // The handler's 404 was no document: no policy on the page that replaces it.
      {"missing dir", 200, "index.html not found", true, false},
      {"missing file", 404, "", false},
      {"dir without slash", 500, "a directory has been requested without a trailing slash, please add a trailing slash to your request\n", false},
      {"post", 405, "", false},
      {"range", 206, "0123456789", false},
      {"bad range", 416, "invalid range", false},
      {"conditional", 200, "0123456789abcdefghij", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json& r = (*table)[c.name];
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["phrase"], "Internal Server Error");
    EXPECT_EQ(r["cache"], "no-store, max-age=0");
    if (c.body_has.empty()) {
      EXPECT_EQ(r["size"], 0);
    } else {
      EXPECT_NE(r["body"].get<std::string>().find(c.body_has), std::string::npos) << r["body"];
    }
    if (c.html) {
      EXPECT_EQ(r["type"], "text/html; charset=utf-8");
      EXPECT_EQ(r["length"], std::to_string(r["size"].get<int>()));
      if (c.policy) {
        EXPECT_NE(r["policy"].get<std::string>().find("script-src 'self' pavix: http://zolt.localhost 'nonce-"),
                  std::string::npos);
      }
      const std::string body = r["body"];
      EXPECT_EQ(body.find("/pavix/ipc.js"), body.rfind("/pavix/ipc.js"));
    }
  }
  const json& png = (*table)["png"];
  EXPECT_EQ(png["status"], 200);
  EXPECT_EQ(png["type"], "image/png");
  EXPECT_EQ(png["bytes"], json::array({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0x00, 0x01, 0xfe, 0xff}));
  EXPECT_EQ(png["pragma"], "no-cache");
  EXPECT_EQ(png["expires"], "0");
  EXPECT_TRUE(png["policy"].is_null());
  EXPECT_EQ(conditional_seen.load(), 0);
}

// A slow bound method whose answer must come after a quicker call's: after
// its sleep it still waits until the page says (by an event of its own) that
// it holds the other answer.
class SlowAPI {
 public:
  std::string Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::unique_lock lock(mu_);
    // Bounded, so a lost signal fails the test instead of hanging it.
    return seen_changed_.wait_for(lock, kPageWait, [&] { return seen_; }) ? "slept" : "the echo never arrived";
  }
  void EchoSeen() {
    std::lock_guard lock(mu_);
    seen_ = true;
    seen_changed_.notify_all();
  }
  static shell::bindings::TypeDescription<SlowAPI> Describe() {
    return {"SlowAPI", {shell::bindings::Method<&SlowAPI::Sleep>("Sleep")}};
  }

 private:
  std::mutex mu_;
  std::condition_variable seen_changed_;
  bool seen_ = false;  // Guarded by mu_.
};

TEST(WebView, PageCallsRoundTripThroughTheDispatcher) {
  SlowAPI slow;
  TestShell shell({shell::bindings::Bind(&slow)});
  shell.hub.On("echo-seen", [&](const json&) { slow.EchoSeen(); });
  TestPage page;
  page.Open(Assets({}, shell.BindingsJSON()), shell.Handler());
  shell.hub.AddFrontend(*page.view);
  page.WaitUntil(std::string(kReady));
  EXPECT_EQ(page.Eval("window.zolt.bindings.DemoAPI.Add(1, 2)").value(), 3);

  // Sleep is called first and answers last: the answers are matched by
  // callback id, not by order.
  EXPECT_EQ(page.Eval(R"((async () => {
    const order = [];
    const sleep = window.zolt.bindings.SlowAPI.Sleep(300).then(r => order.push("sleep:" + r));
    const echo = window.zolt.bindings.DemoAPI.Echo("e").then(r => {
      order.push("echo:" + r);
      window.runtime.EventsEmit("echo-seen");
    });
    await Promise.all([sleep, echo]);
    return order.join(" ");
  })())").value(), "echo:e sleep:slept");

  const auto same = page.Eval(R"((async () => {
    const sent = ["quotes \" and '", "back\\slash", "</script><script>alert(1)</script>", "line\u2028sep\u2029",
                  "emoji \ud83d\ude00", "a".repeat(1024 * 1024)];
    const back = await Promise.all(sent.map(x => window.zolt.bindings.DemoAPI.Echo(x)));
    return back.map((x, i) => x === sent[i]);
  })())");
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(*same, json::array({true, true, true, true, true, true}));
}

TEST(WebView, FailedCallsStillAnswerThePage) {
  TestShell shell;
  TestPage page;
  page.Open(Assets({}, shell.BindingsJSON()), shell.Handler());
  page.WaitUntil(std::string(kReady));
  const auto answers = page.Eval(R"((async () => {
    const api = window.zolt.bindings.DemoAPI;
    const settle = p => p.then(r => "resolved: " + r, e => "rejected: " + e);
    return {
      arguments: await settle(api.Add(1, 2, 3)),
      unknown: await settle(window.ObfuscatedCall(999, [])),
      panic: await settle(api.Explode()),
      error: await settle(api.Divide(1, 0)),
    };
  })())");
  ASSERT_TRUE(answers.has_value()) << answers.error().Text();
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"arguments", "rejected: error parsing arguments: received 3 arguments to method 'bindings.DemoAPI.Add', expected 2"},
      {"unknown", "rejected: method '999' not registered"},
      {"panic", "rejected: DemoAPI.Explode failed internally (panic: boom); the error has been reported"},
      {"error", "rejected: division by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*answers)[c.name], c.answer);
  }
}

class WebViewLog : public applog::CapturedLogTest {};

TEST_F(WebViewLog, MessagesFromOtherOriginsNeverReachTheDispatcher) {
  const std::string post =
      R"(<script>chrome.webview.postMessage('C{"name":"bindings.DemoAPI.Add","args":[1,2],"callbackID":"x-1"}');</script>)";
  testsupport::LoopbackServer foreign;
  foreign.AddRoute({.path = "/page", .reply = {.headers = {{"Content-Type", "text/html"}}, .body = "<p>page" + post}});
  ASSERT_TRUE(foreign.Start().has_value());

  TestShell shell;
  TestPage page;
  page.Open(Assets({}, shell.BindingsJSON()), shell.Handler());
  std::mutex mu;
  std::condition_variable cv;
  int binding_calls = 0;
  int frame_context = 0;
  // Runs after the view's own handler, which logs synchronously.
  page.browser->Subscribe([&](const cdp::Event& e) {
    std::lock_guard lock(mu);
    if (e.method == "Runtime.executionContextCreated" && e.params["context"].value("origin", "") != kStartOrigin &&
        e.params["context"]["auxData"].value("isDefault", false)) {
      frame_context = e.params["context"].value("id", 0);
      cv.notify_all();
    }
    if (e.method != "Runtime.bindingCalled") return;
    if (e.params.value("payload", "").find("bindings.DemoAPI.Add") == std::string::npos) return;
    ++binding_calls;
    cv.notify_all();
  });
  auto wait_calls = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPageWait, [&] { return binding_calls >= n; });
  };
  page.WaitUntil(std::string(kReady));
  const int dispatched = shell.dispatched;
  // A frame of another (opaque) origin inside the start page. The start
  // page's policy, which it inherits, lets no inline script of its own run, so
  // the frame's call is made in its context from here.
  ASSERT_TRUE(page.Eval("const f = document.createElement('iframe'); f.src = 'data:text/html,<p>frame</p>';"
                        " document.body.appendChild(f); true")
                  .has_value());
  int context = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPageWait, [&] { return frame_context != 0; }));
    context = frame_context;
  }
  const auto posted = page.browser->Call(
      "Runtime.evaluate",
      {{"expression", R"(chrome.webview.postMessage('C{"name":"bindings.DemoAPI.Add","args":[1,2],"callbackID":"x-1"}'))"},
       {"contextId", context}},
      page.view->session_id());
  ASSERT_TRUE(posted.has_value()) << posted.error().Text();
  ASSERT_FALSE(posted->contains("exceptionDetails")) << posted->dump();
  ASSERT_TRUE(wait_calls(1));
  // The main frame itself on a page of another origin.
  ASSERT_TRUE(page.view->Navigate(foreign.url("/page")).has_value());
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(shell.dispatched.load(), dispatched);
  const std::string logs = sink_.All();
  EXPECT_NE(logs.find("Blocked request from unauthorized origin: null"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Blocked request from unauthorized origin: " + foreign.url()), std::string::npos) << logs;
}

TEST(WebView, TheShellKeepsFrameMessagesAndPassesTheRestOn) {
  int drags = 0;
  std::vector<int> resizes;
  std::vector<std::string> ready;
  bool fullscreen = false;
  std::mutex mu;
  Options options;
  options.window = {.is_fullscreen = [&] { return fullscreen; },
                    .start_drag = [&]() -> Result<void> { ++drags; return Ok(); },
                    .start_resize = [&](int hit) -> Result<void> { resizes.push_back(hit); return Ok(); },
                    .renderer_ready = [&](std::string_view m) { ready.emplace_back(m); }};
  TestPage page;
  RecordingHandler passed;
  page.Open(Assets(), passed.Handler(), options);
  page.WaitUntil(std::string(kReady));
  // runtime:ready made the shell set the page's drag properties.
  page.WaitUntil("window.pavix.flags.cssDropProperty === '--pavix-drop-target' && window.pavix.flags.enablePavixDragAndDrop");
  const char* posts[] = {"drag", "resize:se-resize", "resize:bogus", "resize:se-resize:more", "zolt:renderer-ready:3",
                         "resize", "dragx", "", "last"};
  std::string script;
  for (const char* m : posts) script += fmt::format("chrome.webview.postMessage({});", json(m).dump());
  ASSERT_TRUE(page.Eval(script + "true").has_value());
  ASSERT_TRUE(passed.WaitFor([](const std::string& m) { return m == "last"; }));
  ASSERT_TRUE(passed.WaitFor([](const std::string& m) { return m == "dragx"; }));
  ASSERT_TRUE(passed.WaitFor([](const std::string& m) { return m == "resize"; }));
  ASSERT_TRUE(passed.WaitFor([](const std::string& m) { return m.empty(); }));
  EXPECT_EQ(passed.messages().size(), 4u);
  EXPECT_EQ(drags, 1);
  EXPECT_EQ(resizes, (std::vector<int>{17, 0}));
  EXPECT_EQ(ready, std::vector<std::string>{"zolt:renderer-ready:3"});

  // Full screen: drag and resize do nothing.
  fullscreen = true;
  ASSERT_TRUE(page.Eval("chrome.webview.postMessage('drag'); chrome.webview.postMessage('resize:n-resize');"
                        "chrome.webview.postMessage('after'); true")
                  .has_value());
  ASSERT_TRUE(passed.WaitFor([](const std::string& m) { return m == "after"; }));
  EXPECT_EQ(drags, 1);
  EXPECT_EQ(resizes.size(), 2u);
}

TEST(WebView, EventsPassBetweenThePageAndTheBackend) {
  shell::pagesink::RecordingPage other;  // A second page on the hub.
  TestShell shell;
  TestPage page;
  page.Open(Assets({}, shell.BindingsJSON()), shell.Handler());
  shell.hub.AddFrontend(*page.view);
  shell.hub.AddFrontend(other);
  page.WaitUntil(std::string(kReady));

  // Backend to page: in the order emitted, with texts that could end the
  // script's string or the script itself.
  ASSERT_TRUE(page.Eval("window.got = []; window.runtime.EventsOn('tick', (n, s) => window.got.push([n, s])); true").has_value());
  for (int i = 0; i < 50; ++i) shell::runtime::EventsEmit(&shell.ctx, "tick", json::array({i, "</script>'\u2028"}));
  page.view->ExecJS("window.doneTicks = true;");
  page.WaitUntil("window.doneTicks === true");
  const json got = page.Eval("window.got").value();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i][0], i);
    EXPECT_EQ(got[i][1], "</script>'\u2028");
  }

  // Page to backend: the backend's listener and the other page get the event;
  // the page that emitted it, which told its own listeners already, does not.
  std::promise<json> heard;
  shell.hub.Once("from-page", [&](const json& args) { heard.set_value(args); });
  ASSERT_TRUE(page.Eval("window.fromPage = []; window.runtime.EventsOn('from-page', (...a) => window.fromPage.push(a));"
                        " window.runtime.EventsEmit('from-page', 1, 'two'); true")
                  .has_value());
  std::future<json> args = heard.get_future();
  ASSERT_EQ(args.wait_for(kPageWait), std::future_status::ready);
  EXPECT_EQ(args.get(), json::array({1, "two"}));
  const std::vector<std::string> to_other = other.WaitFor(51);
  ASSERT_EQ(to_other.size(), 51u);
  EXPECT_NE(to_other.back().find("from-page"), std::string::npos) << to_other.back();
  // The hub notifies its pages in the order they were added: by now an echo
  // to the emitting page would be queued ahead of this script.
  page.view->ExecJS("window.afterEcho = true;");
  page.WaitUntil("window.afterEcho === true");
  EXPECT_EQ(page.Eval("JSON.stringify(window.fromPage)").value(), R"([[1,"two"]])");
}

TEST(WebView, PermissionsOnlyForTheStartOrigin) {
  testsupport::LoopbackServer foreign;
  foreign.AddRoute({.path = "/page", .reply = {.headers = {{"Content-Type", "text/html"}}, .body = "<p>page"}});
  ASSERT_TRUE(foreign.Start().has_value());
  TestPage page;
  RecordingHandler passed;
  page.Open(Assets(), passed.Handler());
  page.WaitUntil(std::string(kReady));
  const std::string query = "navigator.permissions.query({name: 'geolocation'}).then(s => s.state)";
  EXPECT_EQ(page.Eval(query).value(), "granted");
  ASSERT_TRUE(page.view->Navigate(foreign.url("/page")).has_value());
  page.WaitUntil("location.port === '" + std::to_string(foreign.port()) + "' && document.readyState === 'complete'");
  EXPECT_EQ(page.Eval(query).value(), "denied");
}

}  // namespace
}  // namespace zolt::webview

namespace zolt::webview {
namespace {

TEST_F(WebViewLog, ADropOfFilesReachesTheDispatcherWithTheirPaths) {
  TestPage page;
  RecordingHandler passed;
  page.Open(Assets(), passed.Handler());
  const std::string a = page.home.Write("drop/a.txt", "a").string();
  const std::string b = page.home.Write("drop/b c.txt", "b").string();
  // A line break in a name would split it into two paths of the list.
  const std::string bad = page.home.Write("drop/bad\nname.txt", "x").string();
  page.WaitUntil(std::string(kReady) + " && window.pavix.flags.enablePavixDragAndDrop");
  ASSERT_TRUE(page.Eval("window.runtime.OnFileDrop(() => {}, false); true").has_value());
  const json data = {{"items", json::array()}, {"files", {a, bad, b}}, {"dragOperationsMask", 1}};
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    auto sent = page.browser->Call("Input.dispatchDragEvent", {{"type", type}, {"x", 10}, {"y", 20}, {"data", data}},
                                   page.view->session_id());
    ASSERT_TRUE(sent.has_value()) << type << ": " << sent.error().Text();
  }
  ASSERT_TRUE(passed.WaitFor([](const std::string& m) { return m.starts_with("DD:"); }));
  std::string dropped;
  for (const std::string& m : passed.messages()) {
    if (m.starts_with("DD:")) dropped = m;
  }
  EXPECT_EQ(dropped, "DD:10:20:" + a + "\n\n" + b);
  EXPECT_NE(sink_.All().find("dropped path at 1 skipped: it contains a line break"), std::string::npos) << sink_.All();
}

}  // namespace
}  // namespace zolt::webview
