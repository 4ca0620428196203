// The page as a user meets it: the embedded files served by the shell's asset
// server to a headless browser, its calls answered by the real bound engine
// object over the real supervisor, and the engine the stand-in. The tests act
// on the page as a user would (a click, a typed message) and read what it
// shows.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/apphost/app.h"
#include "backend/appwiring/apphost/app_testing.h"
#include "backend/modules/sidecar/api/sidecar_api.h"
#include "backend/modules/sidecar/supervisorport/supervisorport.h"
#include "frontend/files_generated.h"
#include "shell/bindings/bindings.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/pagescript/pagescript.h"
#include "shell/pagesink/page_sink.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/runtime/runtime.h"
#include "shell/shelllog/shelllog.h"
#include "shell/webview/page_testing.h"
#include "shell/webview/shell_testing.h"
#include "shell/window/window.h"
#include "testsupport/temp_home.h"

namespace zolt::frontend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::TempHome;

constexpr std::string_view kReply = "[zolt-cli stand-in] canned reply to: ";

std::shared_ptr<const assetserver::AssetServer> PageAssets(std::string_view bindings_json) {
  assetserver::Files files;
  for (const EmbeddedFile& file : kFiles) files.emplace(file.name, file.content);
  return assetserver::AssetServer::New(bindings_json, {.assets = std::move(files)}, false, applog::For("shell"),
                                       pagescript::RuntimeAssets())
      .value();
}

// A supervisor on its own agent home and port whose engine is the stand-in.
// Declared after the shell whose hub its notifiers reach, so that it stops
// first.
struct Engine {
  Engine() {
    sidecar::supervisorport::InstallSupervisorAdapters();
    env.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
    env.Set("ZOLT_STANDIN_TEST", "1");
    env.Set("ZOLT_SAFE_BOOT", std::nullopt);
    env.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
    env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::testing::ClosedPort()));
    supervisor = sidecar::Supervisor::New(home.agent_home());
  }
  ~Engine() { supervisor->Close(); }

  int RunningPid() const {
    const sidecar::SidecarStatus status = supervisor->Status();
    const auto* running = std::get_if<sidecar::StatusRunning>(&status);
    return running == nullptr ? 0 : running->pid;
  }

  std::string Token() const { return TempHome::Read(home.agent_home() / "gateway.token").value_or(""); }

  // The requests the engine of process `pid` received, each as
  // "METHOD target origin authorization", where origin is "-" when absent
  // and authorization is "bearer" for the given token, "-" when absent,
  // "other" otherwise.
  std::vector<std::string> Requests(int pid, const std::string& token) const {
    std::vector<std::string> out;
    std::ifstream in(home.agent_home() / "standin-engine" / "runs" / std::to_string(pid) / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json r = json::parse(line);
      std::string origin = "-";
      std::string authorization = "-";
      for (const auto& header : r["headers"]) {
        if (header[0] == "Origin") origin = header[1];
        if (header[0] == "Authorization") authorization = header[1] == "Bearer " + token ? "bearer" : "other";
      }
      out.push_back(fmt::format("{} {} {} {}", r["method"].get<std::string>(), r["target"].get<std::string>(),
                                origin, authorization));
    }
    return out;
  }

  sidecar::testing::ScopedEnv env;
  TempHome home;
  std::unique_ptr<sidecar::Supervisor> supervisor;
};

// The page events the app host listens to, as they arrive.
class PageEvents {
 public:
  void Listen(shell::events::Events& hub) {
    for (const char* name : {"zolt:launch-surface-ready", "zolt:launch-surface-painted", "zolt:renderer-heartbeat"}) {
      hub.On(name, [this, name](const json& args) {
        std::lock_guard lock(mu_);
        seen_.emplace_back(name, args);
        cv_.notify_all();
      });
    }
  }
  // Waits until `match` holds for what arrived so far.
  bool WaitFor(const std::function<bool(const std::vector<std::pair<std::string, json>>&)>& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return match(seen_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> seen_;  // Guarded by mu_.
};

std::string Kind(webview::TestPage& page) {
  return page.Eval("document.getElementById('engine-status').dataset.kind").value_or("<eval failed>");
}

// Clicks "New conversation" and waits until the page has one more
// conversation open.
void CreateConversation(webview::TestPage& page, int count) {
  ASSERT_TRUE(page.Eval("document.getElementById('new-conversation').click(), true").has_value());
  page.WaitUntil(fmt::format("document.querySelectorAll('#conversations li').length === {} && "
                             "!document.getElementById('message-input').disabled",
                             count));
}

// Types `text`, sends it and waits for the reply to show.
void Send(webview::TestPage& page, const std::string& text) {
  ASSERT_TRUE(page.Eval(fmt::format("document.getElementById('message-input').value = {}, "
                                    "document.getElementById('composer').requestSubmit(), true",
                                    json(text).dump()))
                  .has_value());
  page.WaitUntil(fmt::format("[...document.querySelectorAll('#messages li')].some(li => li.textContent === {})",
                             json(std::string(kReply) + text).dump()));
}

// Waits until the conversation list names one conversation `name`.
void ListShows(webview::TestPage& page, const std::string& name) {
  page.WaitUntil(fmt::format("[...document.querySelectorAll('#conversations li')].some(li => li.textContent === {})",
                             json(name).dump()));
}

// What the app host does with the supervisor's notifiers: each status change
// goes to the page as "sidecar:status-changed" with the page's status record,
// each new address as "sidecar:endpoint-changed". The notifiers run on the
// supervisor's tasks until it is closed, after the page is gone; so the hub is
// reached through this, which lets go of it first: declare it after the page.
class HostRelay {
 public:
  HostRelay(sidecar::Supervisor& supervisor, sidecar::api::SidecarAPI& api, shell::events::Events& hub)
      : target_(std::make_shared<Target>(&hub)) {
    supervisor.SetStatusChangedNotifier([target = target_, &api](const sidecar::SidecarStatus& status) {
      target->Emit("sidecar:status-changed", json::array({json(sidecar::api::StatusDtoFor(api, &status))}));
    });
    supervisor.SetEndpointChangedNotifier(
        [target = target_](const std::string& url) { target->Emit("sidecar:endpoint-changed", json::array({url})); });
  }
  ~HostRelay() { target_->Detach(); }

 private:
  class Target {
   public:
    explicit Target(shell::events::Events* hub) : hub_(hub) {}
    void Emit(std::string_view name, const json& args) {
      std::lock_guard lock(mu_);
      if (hub_ != nullptr) hub_->Emit(name, args);
    }
    void Detach() {
      std::lock_guard lock(mu_);
      hub_ = nullptr;
    }

   private:
    std::mutex mu_;
    shell::events::Events* hub_;  // Guarded by mu_; null once detached.
  };
  // Shared with the notifiers, which may outlive this object.
  std::shared_ptr<Target> target_;
};

json Shown(webview::TestPage& page) {
  return page
      .Eval(R"(({
        messages: [...document.querySelectorAll('#messages li')].map(li => li.className + ': ' + li.textContent),
        conversations: [...document.querySelectorAll('#conversations li')].map(li => li.textContent),
        error: document.getElementById('error').hidden ? '' : document.getElementById('error').textContent
      }))")
      .value_or(json());
}

TEST(FrontendPage, CreatesAConversationSendsHelloAndShowsTheCannedReply) {
  Engine engine;
  sidecar::api::SidecarAPI api(sidecar::service::RegisteredSupervisorAdapters().port(engine.supervisor.get()));
  webview::TestShell shell({shell::bindings::Bind(&api)});
  PageEvents events;
  events.Listen(shell.hub);
  ASSERT_TRUE(engine.supervisor->Start());
  ASSERT_TRUE(engine.supervisor->WaitForRunning(60s));
  const int pid = engine.RunningPid();
  ASSERT_GT(pid, 0);

  webview::TestPage page;
  page.Open(PageAssets(shell.BindingsJSON()), shell.Handler());
  shell.hub.AddFrontend(*page.view);
  page.WaitUntil("document.getElementById('engine-status').dataset.kind === 'running'");
  EXPECT_EQ(page.Eval("document.getElementById('engine-status').textContent").value_or(""), "running");

  // The launch gate hears, once each, that the page is up and that it painted
  // (the hub hands each event to its listener on a task of its own, so they
  // may arrive in either order), and the heartbeats carry the page load's
  // origin and a rising sequence.
  EXPECT_TRUE(events.WaitFor([](const auto& seen) {
    std::multiset<std::string> names;
    for (const auto& [name, args] : seen) {
      if (name != "zolt:renderer-heartbeat") names.insert(name);
    }
    return names == std::multiset<std::string>{"zolt:launch-surface-ready", "zolt:launch-surface-painted"};
  }));
  EXPECT_TRUE(events.WaitFor([](const auto& seen) {
    for (const auto& [name, args] : seen) {
      if (name == "zolt:renderer-heartbeat") {
        return args.size() == 2 && args[0].is_number() && args[0].template get<double>() > 0 &&
               args[1].is_number() && args[1].template get<double>() >= 1;
      }
    }
    return false;
  }));

  CreateConversation(page, 1);
  Send(page, "hello");
  ListShows(page, "hello");
  EXPECT_EQ(Shown(page), json::parse(R"({
    "messages": ["user: hello", "assistant: [zolt-cli stand-in] canned reply to: hello"],
    "conversations": ["hello"],
    "error": ""
  })"));

  // The page called the engine itself, from its own origin, with the token.
  std::vector<std::string> calls;
  for (const std::string& request : engine.Requests(pid, engine.Token())) {
    if (request.find(" http://zolt.localhost ") == std::string::npos) continue;
    // A preflight never carries the token; the browser sends it on the call.
    if (request.starts_with("OPTIONS ")) {
      EXPECT_TRUE(request.ends_with(" -")) << request;
      continue;
    }
    calls.push_back(request);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "GET /api/sessions http://zolt.localhost bearer",
                       "POST /api/agent/sessions http://zolt.localhost bearer",
                       "GET /api/agent/sessions/standin-s1/snapshot http://zolt.localhost bearer",
                       "GET /api/sessions http://zolt.localhost bearer",
                       "POST /api/agent/sessions/standin-s1/commands http://zolt.localhost bearer",
                       "GET /api/agent/sessions/standin-s1/snapshot http://zolt.localhost bearer",
                       "GET /api/sessions http://zolt.localhost bearer",
                   }));
}

TEST(FrontendPage, ShowsWhyACallFailed) {
  Engine engine;
  sidecar::api::SidecarAPI api(sidecar::service::RegisteredSupervisorAdapters().port(engine.supervisor.get()));
  webview::TestShell shell({shell::bindings::Bind(&api)});
  ASSERT_TRUE(engine.supervisor->Start());
  ASSERT_TRUE(engine.supervisor->WaitForRunning(60s));

  webview::TestPage page;
  page.Open(PageAssets(shell.BindingsJSON()), shell.Handler());
  shell.hub.AddFrontend(*page.view);
  page.WaitUntil("document.getElementById('engine-status').dataset.kind === 'running'");
  CreateConversation(page, 1);
  // The engine refuses the next creation (a scripted answer, which names the
  // page's origin so that the browser lets the page read it).
  const json script = {
      {"routes",
       {{{"method", "POST"},
         {"path", "/api/agent/sessions"},
         {"replies",
          {{{"status", 503},
            {"headers", {{"Access-Control-Allow-Origin", "http://zolt.localhost"}}},
            {"body", R"({"code":"gateway_booting","message":"not yet","retryable":true})"}}}}}}}};
  EXPECT_EQ(page.Eval(fmt::format("(async () => {{ const e = await window.zolt.bindings.SidecarAPI.GatewayEndpoint(); "
                                  "const r = await fetch(e.http_base + '/api/standin/routes', {{method: 'PUT', "
                                  "headers: {{Authorization: 'Bearer ' + e.token}}, body: {} }}); return r.status; }})()",
                                  json(script.dump()).dump()))
                .value_or(0),
            200);
  ASSERT_TRUE(page.Eval("document.getElementById('new-conversation').click(), true").has_value());
  page.WaitUntil("!document.getElementById('error').hidden");
  EXPECT_EQ(Shown(page)["error"],
            "POST /api/agent/sessions failed: the engine answered 503 (gateway_booting: not yet)");
  EXPECT_EQ(Shown(page)["conversations"].size(), 1u);
}

TEST(FrontendPage, StatusFollowsTheEngineThroughARespawnAndTheNewTokenIsUsed) {
  Engine engine;
  sidecar::api::SidecarAPI api(sidecar::service::RegisteredSupervisorAdapters().port(engine.supervisor.get()));
  webview::TestShell shell({shell::bindings::Bind(&api)});
  webview::TestPage page;
  HostRelay host(*engine.supervisor, api, shell.hub);
  ASSERT_TRUE(engine.supervisor->Start());
  ASSERT_TRUE(engine.supervisor->WaitForRunning(60s));
  const int first_pid = engine.RunningPid();
  const std::string first_token = engine.Token();

  page.Open(PageAssets(shell.BindingsJSON()), shell.Handler());
  shell.hub.AddFrontend(*page.view);
  page.WaitUntil("document.getElementById('engine-status').dataset.kind === 'running'");
  CreateConversation(page, 1);
  Send(page, "hello");
  ASSERT_TRUE(page.Eval(R"(window.kinds = [];
    new MutationObserver(() => window.kinds.push(document.getElementById('engine-status').dataset.kind))
      .observe(document.getElementById('engine-status'), {attributes: true, attributeFilter: ['data-kind']});
    true)")
                  .has_value());

  ASSERT_GT(first_pid, 0);
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  page.WaitUntil("window.kinds.some(k => k !== 'running') && window.kinds[window.kinds.length - 1] === 'running'");
  EXPECT_EQ(Kind(page), "running");
  const int second_pid = engine.RunningPid();
  EXPECT_NE(second_pid, first_pid);
  const std::string second_token = engine.Token();
  EXPECT_NE(second_token, first_token);

  // The new engine knows no conversation of the old one, and the page says
  // so; a new one works with the new engine's token.
  ASSERT_TRUE(page.Eval("document.getElementById('message-input').value = 'lost', "
                        "document.getElementById('composer').requestSubmit(), true")
                  .has_value());
  page.WaitUntil("!document.getElementById('error').hidden");
  EXPECT_EQ(Shown(page)["error"], "POST /api/agent/sessions/standin-s1/commands failed: the engine answered 404 "
                                  "(session_not_found: no session standin-s1)");
  CreateConversation(page, 1);
  Send(page, "again");
  ListShows(page, "again");
  EXPECT_EQ(Shown(page)["messages"], json::parse(R"(["user: again", "assistant: [zolt-cli stand-in] canned reply to: again"])"));
  bool saw_call = false;
  for (const std::string& request : engine.Requests(second_pid, second_token)) {
    if (request.starts_with("POST /api/agent/sessions/standin-s1/commands http://zolt.localhost")) {
      saw_call = true;
      EXPECT_TRUE(request.ends_with(" bearer")) << request;
    }
  }
  EXPECT_TRUE(saw_call);
}

// The quit gate's side of the page channel: the page registers as a host on
// load and answers a probe with its count of working sessions, for the
// generation and probe attempt it was asked about. A close the window's guard
// holds back does not end the host; a reload does, and the page comes back as
// the same host in a new incarnation.
TEST(FrontendPage, AnswersAQuitProbeAndStaysOneHostAcrossLoads) {
  webview::TestShell shell;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> seen;  // Guarded by mu.
  for (const char* name :
       {"zolt:quit:session-host-ready", "zolt:quit:session-host-not-ready", "zolt:quit:session-snapshot"}) {
    shell.hub.On(name, [&, name](const json& args) {
      std::lock_guard lock(mu);
      seen.emplace_back(name, args);
      cv.notify_all();
    });
  }
  // The arguments of the `n`th event `name` (counting from 1), once it came.
  const auto wait_for = [&](const std::string& name, int n = 1) {
    std::unique_lock lock(mu);
    json found;
    cv.wait_for(lock, 60s, [&] {
      int count = 0;
      for (const auto& [event, args] : seen) {
        if (event == name && ++count == n) found = args;
      }
      return !found.is_null();
    });
    return found;
  };

  webview::TestPage page;
  // With the app window's close guard, whose beforeunload listener comes first.
  page.Open(PageAssets(shell.BindingsJSON()), shell.Handler(),
            {.document_script = std::string(shell::window::kCloseGuardScript)});
  shell.hub.AddFrontend(*page.view);
  const json ready = wait_for("zolt:quit:session-host-ready");
  ASSERT_EQ(ready.size(), 1u) << ready;
  const std::string host_id = ready[0].value("hostId", "");
  const std::string incarnation = ready[0].value("incarnation", "");
  EXPECT_FALSE(host_id.empty());
  EXPECT_FALSE(incarnation.empty());

  shell.hub.Emit("zolt:quit:session-probe", json::array({{{"generation", 7}, {"probeAttempt", 3}}}));
  const json snapshot = wait_for("zolt:quit:session-snapshot");
  EXPECT_EQ(snapshot, json::array({{{"probeAttempt", 3},
                                    {"generation", 7},
                                    {"workingCount", 0},
                                    {"hostId", host_id},
                                    {"incarnation", incarnation}}}));

  // A close the guard holds back.
  EXPECT_EQ(page.Eval("window.dispatchEvent(new Event('beforeunload', {cancelable: true}))").value_or(json()), false);
  shell.hub.Emit("zolt:quit:session-probe", json::array({{{"generation", 8}, {"probeAttempt", 4}}}));
  EXPECT_EQ(wait_for("zolt:quit:session-snapshot", 2), json::array({{{"probeAttempt", 4},
                                                                      {"generation", 8},
                                                                      {"workingCount", 0},
                                                                      {"hostId", host_id},
                                                                      {"incarnation", incarnation}}}));

  // A reload the guard lets through, as the window's own reloads are.
  ASSERT_TRUE(page.Eval("window.__zoltLeaving = true, location.reload(), true").has_value());
  EXPECT_EQ(wait_for("zolt:quit:session-host-not-ready"),
            json::array({{{"hostId", host_id}, {"incarnation", incarnation}}}));
  const json again = wait_for("zolt:quit:session-host-ready", 2);
  ASSERT_EQ(again.size(), 1u) << again;
  EXPECT_EQ(again[0].value("hostId", ""), host_id);
  EXPECT_NE(again[0].value("incarnation", ""), incarnation);
  EXPECT_FALSE(again[0].value("incarnation", "").empty());
  {
    std::lock_guard lock(mu);
    int left = 0;
    for (const auto& [event, args] : seen) left += event == "zolt:quit:session-host-not-ready" ? 1 : 0;
    EXPECT_EQ(left, 1);  // The cancelled close sent none.
  }
}

// The page as the event hub reaches it, until it is let go. The app's
// supervisor keeps notifying the hub until it is closed, which comes after
// the page is gone.
class DetachablePage : public shell::pagesink::PageSink {
 public:
  void Attach(shell::pagesink::PageSink& page) {
    std::lock_guard lock(mu_);
    page_ = &page;
  }
  void Detach() {
    std::lock_guard lock(mu_);
    page_ = nullptr;
  }
  void ExecJS(std::string script) override {
    std::lock_guard lock(mu_);
    if (page_ != nullptr) page_->ExecJS(std::move(script));
  }

 private:
  std::mutex mu_;
  shell::pagesink::PageSink* page_ = nullptr;  // Guarded by mu_.
};

TEST(FrontendPageWithTheAppHost, RunningStatusAConversationTheStatusThroughARespawnAndAQuit) {
  sidecar::testing::ScopedEnv env;
  env.Set("ZOLT_CLI_BIN", std::string(ZOLT_ENGINE_STANDIN));
  env.Set("ZOLT_STANDIN_TEST", "1");
  env.Set("ZOLT_SAFE_BOOT", std::nullopt);
  env.Set("ZOLT_HUB_HEARTBEAT", std::nullopt);
  env.Set("ZOLT_TEST_DEFAULT_GATEWAY_PORT", std::to_string(sidecar::testing::ClosedPort()));
  TempHome home;
  // No managed OfficeCLI install from the release mirrors.
  env.Set("ZOLT_MANAGED_SETTINGS", home.Write("managed-settings.json", apphost::kOfficeStartupOff).string());
  DetachablePage sink;
  // The shell's side, as the window shell builds it around the app.
  shell::shelllog::AppLogOutput output;
  shell::shelllog::Logger log{output};
  shell::events::Events hub{log};
  shell::runtime::RecordingFrontend frontend;
  shell::runtime::Context ctx{&frontend, &hub, "production"};
  apphost::App app(false);
  ASSERT_TRUE(app.Boot("1.2.3").has_value());
  const std::shared_ptr<sidecar::Supervisor> supervisor = app.runtime().supervisor.Get();
  ASSERT_NE(supervisor, nullptr);
  std::vector<shell::bindings::BoundObject> objects;
  for (modulewiring::BoundEntry& entry : app.Bindings()) objects.push_back(std::move(entry.object));
  shell::bindings::Bindings bindings(log, std::move(objects), {});
  shell::dispatcher::Dispatcher dispatcher{log, bindings, hub, ctx};
  webview::TestPage page;
  // Lets go of the page before it closes, then ends the engine.
  struct Teardown {
    DetachablePage& sink;
    sidecar::Supervisor& supervisor;
    ~Teardown() {
      sink.Detach();
      supervisor.Close();
    }
  } teardown{sink, *supervisor};

  page.Open(PageAssets(bindings.ToJSON().value()), [&](std::string_view message, shell::pagesink::PageSink& sender) {
    dispatcher.Dispatch(message, sender);
  });
  sink.Attach(*page.view);
  hub.AddFrontend(sink);
  app.Startup(ctx);

  page.WaitUntil("document.getElementById('engine-status').dataset.kind === 'running'");
  EXPECT_EQ(page.Eval("document.getElementById('engine-status').textContent").value_or(""), "running");
  CreateConversation(page, 1);
  Send(page, "hello");
  ListShows(page, "hello");
  EXPECT_EQ(Shown(page), json::parse(R"({
    "messages": ["user: hello", "assistant: [zolt-cli stand-in] canned reply to: hello"],
    "conversations": ["hello"],
    "error": ""
  })"));

  ASSERT_TRUE(page.Eval(R"(window.kinds = [];
    new MutationObserver(() => window.kinds.push(document.getElementById('engine-status').dataset.kind))
      .observe(document.getElementById('engine-status'), {attributes: true, attributeFilter: ['data-kind']});
    true)")
                  .has_value());
  const sidecar::SidecarStatus before = supervisor->Status();
  const auto* running = std::get_if<sidecar::StatusRunning>(&before);
  ASSERT_NE(running, nullptr);
  ASSERT_EQ(::kill(running->pid, SIGKILL), 0);
  page.WaitUntil("window.kinds.some(k => k !== 'running') && window.kinds[window.kinds.length - 1] === 'running'");
  EXPECT_EQ(Kind(page), "running");
  const json kinds = page.Eval("window.kinds").value_or(json());
  ASSERT_TRUE(kinds.is_array());
  EXPECT_NE(kinds.front(), "running") << kinds;

  // The user quits with the page's own control. The shell asks the app first
  // (as its quit does): the app's quit gate asks the page, which has nothing
  // in flight, and then quits by itself; the shell's second ask passes.
  const auto quits = [&] {
    std::size_t n = 0;
    for (const std::string& call : frontend.Calls()) n += call == "Quit" ? 1 : 0;
    return n;
  };
  const auto await_quits = [&](std::size_t want) {
    for (int i = 0; i < 600 && quits() < want; ++i) std::this_thread::sleep_for(50ms);
    return quits() >= want;
  };
  ASSERT_TRUE(page.Eval("document.getElementById('quit').click(), true").has_value());
  ASSERT_TRUE(await_quits(1)) << ::testing::PrintToString(frontend.Calls());
  EXPECT_TRUE(app.BeforeClose(ctx)) << "the page is asked before the close";
  ASSERT_TRUE(await_quits(2)) << ::testing::PrintToString(frontend.Calls());
  EXPECT_FALSE(app.BeforeClose(ctx));
  const std::vector<std::string> calls = frontend.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WindowHide"), 1);
  EXPECT_TRUE(app.QuitContext().Done());
}

TEST(FrontendPage, ARecoveryLoadReportsItsGenerationOnceAndAPlainLoadNothing) {
  std::mutex mu;
  std::vector<std::string> ready;  // Guarded by mu.
  webview::TestShell shell;
  webview::TestPage page;
  webview::Options options;
  options.window.renderer_ready = [&](std::string_view message) {
    std::lock_guard lock(mu);
    ready.emplace_back(message);
  };
  page.Open(PageAssets(shell.BindingsJSON()), shell.Handler(), std::move(options));
  const auto settle = [&] {
    page.WaitUntil("document.readyState === 'complete'");
    // Past the page's own one-second fallback, measured by the page's clock.
    ASSERT_TRUE(page.Eval("new Promise(resolve => setTimeout(() => resolve(true), 1200))").has_value());
  };
  settle();
  const struct {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"marked", "?zoltRecoveryGeneration=7", {"zolt:renderer-ready:7"}},
      {"not digits", "?zoltRecoveryGeneration=7x", {}},
      {"empty", "?zoltRecoveryGeneration=", {}},
      {"unmarked", "?other=1", {}},
      {"a large generation", "?a=1&zoltRecoveryGeneration=4294967297", {"zolt:renderer-ready:4294967297"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      ready.clear();
    }
    ASSERT_TRUE(page.view->Navigate(std::string(webview::kStartURL) + c.query).has_value());
    settle();
    std::lock_guard lock(mu);
    EXPECT_EQ(ready, c.want);
  }
}

}  // namespace
}  // namespace zolt::frontend
