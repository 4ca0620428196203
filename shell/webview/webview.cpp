#include "shell/webview/webview.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/safego/safego.h"
#include "shell/origin/origin.h"
#include "shell/webview/request_bridge.h"

namespace zolt::webview {

using nlohmann::json;

namespace {

// The page binding's name; the page reaches it only through the shim below.
constexpr std::string_view kBinding = "__zoltWebviewPost";

// Runs before any script of every document: `chrome.webview` on the page
// binding. A plain message goes as "M" + text; one with attached objects as
// "O" + id + ":" + text, its objects held until the shell takes them.
constexpr std::string_view kShim = R"((() => {
  const binding = "__zoltWebviewPost";
  const send = (text) => globalThis[binding](text);
  const held = new Map();
  let next = 0;
  const webview = {
    postMessage: (message) => send("M" + String(message)),
    postMessageWithAdditionalObjects: (message, objects) => {
      const id = ++next;
      held.set(id, Array.from(objects || []));
      send("O" + id + ":" + String(message));
    },
  };
  Object.defineProperty(webview, "__zoltTake", {
    value: (id) => { const objects = held.get(id) || []; held.delete(id); return objects; },
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
  window.external = { invoke: (s) => window.chrome.webview.postMessage(s) };
})();)";

// Every kind of permission a page can ask for.
constexpr std::string_view kPermissions[] = {
    "geolocation",   "notifications",      "camera",          "microphone",        "midi",
    "clipboard-read", "clipboard-write",   "persistent-storage", "background-sync", "screen-wake-lock",
    "accelerometer", "gyroscope",          "magnetometer",    "local-fonts",       "idle-detection",
    "display-capture", "window-management", "storage-access", "payment-handler",   "nfc",
    "local-network-access", "local-network", "loopback-network",
};

struct Context {
  std::string origin;
  std::string frame_id;
  bool is_default = false;
};

}  // namespace

std::vector<std::string> BrowserArgs() {
  return {fmt::format("--host-resolver-rules=MAP {} ~NOTFOUND", kStartOrigin.substr(kStartOrigin.find("://") + 3))};
}

int ResizeHitTest(std::string_view edge) {
  static constexpr std::pair<std::string_view, int> kEdges[] = {
      {"n-resize", 12}, {"ne-resize", 14}, {"e-resize", 11}, {"se-resize", 17},
      {"s-resize", 15}, {"sw-resize", 16}, {"w-resize", 10}, {"nw-resize", 13},
  };
  for (const auto& [word, code] : kEdges) {
    if (word == edge) return code;
  }
  return 0;
}

struct WebView::Core final : std::enable_shared_from_this<Core> {
  Core(cdp::Browser& browser, std::shared_ptr<const assetserver::AssetServer> assets, MessageHandler handler,
       Options options, applog::Logger logger)
      : browser(browser),
        assets(std::move(assets)),
        handler(std::move(handler)),
        options(std::move(options)),
        logger(std::move(logger)) {}

  cdp::Browser& browser;
  const std::shared_ptr<const assetserver::AssetServer> assets;
  const MessageHandler handler;
  const Options options;
  const applog::Logger logger;
  // The program allows no origin beyond its own start page.
  const shell::origin::OriginValidator origins{kStartURL, ""};
  // The WebView, the sender of every message handed on. Fixed once Open has
  // made it; tasks may use it because Close, which the WebView's destructor
  // calls, waits for them.
  shell::pagesink::PageSink* view = nullptr;
  std::string session;    // Fixed once Open has attached.
  std::string target_id;  // Also the main frame's id.
  int subscription = 0;

  safego::TaskGroup tasks;  // Closed by Close, which waits for them.
  std::mutex mu;
  std::set<std::string> child_sessions;                     // Frames and workers; guarded by mu.
  std::map<std::pair<std::string, int>, Context> contexts;  // By session and id; guarded by mu.

  std::mutex close_mu;
  std::optional<Result<void>> close_result;  // Guarded by close_mu.

  // Starts `fn` on a task of its own unless the view is closing; Close waits
  // for it.
  void Go(std::string name, std::function<void(Core&)> fn) {
    tasks.Go(std::move(name), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  bool Ours(const std::string& session_id) {
    if (tasks.Closed()) return false;
    std::lock_guard lock(mu);
    return session_id == session || child_sessions.contains(session_id);
  }

  void OnEvent(const cdp::Event& e) {
    if (!Ours(e.session_id)) return;
    const json& p = e.params;
    if (e.method == "Fetch.requestPaused") {
      Go("webview request", [paused = p, sid = e.session_id](Core& core) {
        ProcessWebViewRequest(paused, core.assets.get(), core.logger,
                              [&](std::string_view method, const json& params) {
                                core.browser.Send(method, params, sid, core.LogFailure(std::string(method)));
                              });
      });
    } else if (e.method == "Runtime.executionContextCreated") {
      const json& c = p["context"];
      const json aux = c.value("auxData", json::object());
      std::lock_guard lock(mu);
      contexts[{e.session_id, c.value("id", 0)}] = {c.value("origin", ""), aux.value("frameId", ""),
                                                   aux.value("isDefault", false)};
    } else if (e.method == "Runtime.executionContextDestroyed") {
      std::lock_guard lock(mu);
      contexts.erase({e.session_id, p.value("executionContextId", 0)});
    } else if (e.method == "Runtime.executionContextsCleared") {
      std::lock_guard lock(mu);
      std::erase_if(contexts, [&](const auto& entry) { return entry.first.first == e.session_id; });
    } else if (e.method == "Runtime.bindingCalled" && p.value("name", "") == kBinding) {
      OnBinding(e.session_id, p.value("executionContextId", 0), p.value("payload", ""));
    } else if (e.method == "Target.attachedToTarget") {
      const std::string child = p.value("sessionId", "");
      const std::string type = p.contains("targetInfo") ? p["targetInfo"].value("type", "") : "";
      {
        std::lock_guard lock(mu);
        child_sessions.insert(child);
      }
      Prepare(child, type == "iframe" || type == "page", /*resume=*/true);
    } else if (e.method == "Target.detachedFromTarget") {
      std::lock_guard lock(mu);
      child_sessions.erase(p.value("sessionId", ""));
    } else if (e.method == "Page.loadEventFired" && e.session_id == session) {
      if (options.frameless_resizable) ExecJS("window.pavix.flags.enableResize = true;");
      if (options.enable_file_drop) ExecJS("window.pavix.flags.enablePavixDragAndDrop = true;");
    }
  }

  cdp::Browser::AnswerHandler LogFailure(std::string what) {
    return [logger = logger, what = std::move(what)](Result<json> answer) {
      if (!answer && !errors::Is(answer.error(), cdp::ErrBrowserClosed)) {
        logger.Error("page command failed", {{"command", what}, {"error", answer.error()}});
      }
    };
  }

  // Interception, and for documents the binding and its shim, on a session;
  // sent in order without waiting (this may run on the browser's reader).
  void Prepare(const std::string& sid, bool document, bool resume) {
    const json patterns = {{"patterns", json::array({{{"urlPattern", std::string(kStartOrigin) + "/*"},
                                                      {"requestStage", "Request"}}})}};
    browser.Send("Fetch.enable", patterns, sid, LogFailure("Fetch.enable"));
    if (document) {
      browser.Send("Runtime.addBinding", {{"name", kBinding}}, sid, LogFailure("Runtime.addBinding"));
      browser.Send("Page.addScriptToEvaluateOnNewDocument", {{"source", kShim}}, sid,
                   LogFailure("Page.addScriptToEvaluateOnNewDocument"));
    }
    browser.Send("Runtime.enable", json::object(), sid, LogFailure("Runtime.enable"));
    browser.Send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                 sid, LogFailure("Target.setAutoAttach"));
    if (resume) {
      browser.Send("Runtime.runIfWaitingForDebugger", json::object(), sid, LogFailure("Runtime.runIfWaitingForDebugger"));
    }
  }

  void OnBinding(const std::string& sid, int context_id, const std::string& payload) {
    Context context;
    {
      std::lock_guard lock(mu);
      auto it = contexts.find({sid, context_id});
      if (it != contexts.end()) context = it->second;
    }
    const bool allowed = sid == session && context.is_default && context.frame_id == target_id &&
                         origins.IsOriginAllowed(context.origin);
    if (!allowed) {
      // The browser writes an opaque origin (data:, sandboxed frames) as "://".
      const bool opaque = context.origin.empty() || context.origin == "://";
      logger.Warn(fmt::format("Blocked request from unauthorized origin: {}", opaque ? "null" : context.origin));
      return;
    }
    if (payload.starts_with('M')) {
      ProcessMessage(payload.substr(1));
    } else if (payload.starts_with('O')) {
      const std::size_t colon = payload.find(':');
      if (colon == std::string::npos) return;
      Go("webview file drop", [held = payload.substr(1, colon - 1), message = payload.substr(colon + 1),
                               context_id](Core& core) { core.ProcessFileDrop(held, message, context_id); });
    }
  }

  void ProcessMessage(const std::string& message) {
    const WindowHooks& window = options.window;
    const bool fullscreen = window.is_fullscreen && window.is_fullscreen();
    if (message.starts_with("zolt:renderer-ready:")) {
      if (window.renderer_ready) window.renderer_ready(message);
      return;
    }
    if (message == "drag") {
      if (fullscreen || !window.start_drag) return;
      if (auto dragged = window.start_drag(); !dragged) logger.Error(dragged.error().Text());
      return;
    }
    if (message == "runtime:ready") {
      ExecJS(fmt::format("window.pavix.setCSSDragProperties('{}', '{}');\nwindow.pavix.setCSSDropProperties('{}', '{}');",
                         options.css_drag_property, options.css_drag_value, options.css_drop_property,
                         options.css_drop_value));
      return;
    }
    if (message.size() > 6 && message.starts_with("resize:")) {
      if (fullscreen) return;
      const std::string_view edge = std::string_view(message).substr(7);
      if (edge.find(':') != std::string_view::npos) {
        logger.Info(fmt::format("Unknown message returned from dispatcher: {}", message));
        return;
      }
      if (!window.start_resize) return;
      if (auto resized = window.start_resize(ResizeHitTest(edge)); !resized) logger.Error(resized.error().Text());
      return;
    }
    Go("webview message", [message](Core& core) { core.DispatchMessage(message); });
  }

  void ProcessFileDrop(const std::string& held, const std::string& message, int context_id) {
    auto objects = browser.Call("Runtime.evaluate",
                                {{"expression", fmt::format("window.chrome.webview.__zoltTake({})", held)},
                                 {"contextId", context_id}},
                                session);
    if (!(message.size() > 8 && message.starts_with("file:drop") && options.enable_file_drop)) return;
    if (!objects || !(*objects)["result"].contains("objectId")) {
      logger.Error(objects ? std::string("cannot read the dropped objects") : objects.error().Text());
      return;
    }
    auto elements = browser.Call("Runtime.getProperties",
                                 {{"objectId", (*objects)["result"]["objectId"]}, {"ownProperties", true}}, session);
    if (!elements) {
      logger.Error(elements.error().Text());
      return;
    }
    std::map<int, json> by_index;
    for (const json& property : (*elements)["result"]) {
      const std::string name = property.value("name", "");
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      by_index[std::stoi(name)] = property.value("value", json::object());
    }
    const int count = by_index.empty() ? 0 : by_index.rbegin()->first + 1;
    std::vector<std::string> paths(static_cast<std::size_t>(count));
    for (const auto& [index, value] : by_index) {
      if (!value.contains("objectId") || value.value("className", "") != "File") {
        logger.Warn(fmt::format("object at {} is not a file", index));
        continue;
      }
      auto info = browser.Call("DOM.getFileInfo", {{"objectId", value["objectId"]}}, session);
      if (!info) {
        logger.Error(fmt::format("cannot get path for object at {} : {}", index, info.error().Text()));
        return;
      }
      const std::string path = info->value("path", "");
      // A line break would split one path into several in the list below.
      if (path.find_first_of("\r\n") != std::string::npos) {
        logger.Warn(fmt::format("dropped path at {} skipped: it contains a line break", index));
        continue;
      }
      paths[static_cast<std::size_t>(index)] = path;
    }
    std::string x = "0", y = "0";
    const std::string coords = message.size() > 10 ? message.substr(10) : std::string();
    if (const std::size_t colon = coords.find(':'); colon != std::string::npos) {
      x = coords.substr(0, colon);
      y = coords.substr(colon + 1);
    }
    std::string joined;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += paths[i];
    }
    DispatchMessage(fmt::format("DD:{}:{}:{}", x, y, joined));
  }

  void DispatchMessage(const std::string& message) {
    if (handler) handler(message, *view);
  }

  void ExecJS(std::string script) {
    if (tasks.Closed()) return;
    {
      std::lock_guard lock(mu);
      if (session.empty()) return;
    }
    browser.Send("Runtime.evaluate", {{"expression", std::move(script)}}, session, LogFailure("Runtime.evaluate"));
  }
};

WebView::WebView(std::shared_ptr<Core> core) : core_(std::move(core)) {}

WebView::~WebView() { (void)Close(); }

Result<std::unique_ptr<WebView>> WebView::Open(cdp::Browser& browser,
                                               std::shared_ptr<const assetserver::AssetServer> assets,
                                               MessageHandler handler, Options options, applog::Logger logger) {
  auto core = std::make_shared<Core>(browser, std::move(assets), std::move(handler), std::move(options),
                                     std::move(logger));
  std::unique_ptr<WebView> view(new WebView(core));
  core->view = view.get();
  // Until the target exists its events cannot be told apart; the handler
  // drops everything of sessions not yet known.
  core->subscription = browser.Subscribe([weak = std::weak_ptr<Core>(core)](const cdp::Event& e) {
    if (auto c = weak.lock()) c->OnEvent(e);
  });
  for (std::string_view name : kPermissions) {
    // Unknown kinds on an older browser are refused; the rest still apply.
    (void)browser.Call("Browser.setPermission", {{"permission", {{"name", name}}}, {"setting", "denied"}});
    (void)browser.Call("Browser.setPermission",
                       {{"permission", {{"name", name}}}, {"setting", "granted"}, {"origin", kStartOrigin}});
  }
  if (core->options.page_target_id.empty()) {
    const json target = TRY_CTX(browser.Call("Target.createTarget", {{"url", "about:blank"}}), "create the page");
    core->target_id = target.value("targetId", "");
  } else {
    core->target_id = core->options.page_target_id;
  }
  const json attached = TRY_CTX(
      browser.Call("Target.attachToTarget", {{"targetId", core->target_id}, {"flatten", true}}), "attach to the page");
  {
    std::lock_guard lock(core->mu);
    core->session = attached.value("sessionId", "");
  }
  // Before the page leaves about:blank: nothing of the start origin may load
  // unintercepted.
  core->Prepare(core->session, /*document=*/true, /*resume=*/false);
  if (!core->options.document_script.empty()) {
    TRY_CTX(browser.Call("Page.addScriptToEvaluateOnNewDocument", {{"source", core->options.document_script}},
                         core->session),
            "add the document script");
  }
  TRY_CTX(browser.Call("Page.enable", json::object(), core->session), "enable page events");
  TRY(view->Navigate(kStartURL));
  return view;
}

Result<void> WebView::Navigate(std::string_view url) {
  const json answer = TRY_CTX(core_->browser.Call("Page.navigate", {{"url", url}}, core_->session), "navigate");
  if (answer.contains("errorText")) {
    return Fail(fmt::format("navigate {}: {}", url, answer["errorText"].get<std::string>()));
  }
  return Ok();
}

void WebView::ExecJS(std::string script) { core_->ExecJS(std::move(script)); }

const std::string& WebView::session_id() const { return core_->session; }

const std::string& WebView::target_id() const { return core_->target_id; }

Result<void> WebView::Close() {
  Core& core = *core_;
  std::lock_guard close_lock(core.close_mu);
  if (core.close_result) return *core.close_result;
  core.tasks.Close();
  core.browser.Unsubscribe(core.subscription);
  Result<void> result = Ok();
  if (!core.target_id.empty()) {
    auto closed = core.browser.Call("Target.closeTarget", {{"targetId", core.target_id}});
    if (!closed && !errors::Is(closed.error(), cdp::ErrBrowserClosed)) result = Fail(closed.error());
  }
  core.close_result = result;
  return result;
}

}  // namespace zolt::webview
