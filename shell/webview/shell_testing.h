#pragma once
// Test-only: the shell's side of the page channel, all of it real: the
// bound-method registry with a DemoAPI object, the event hub, the dispatcher,
// and a recording frontend for the window operations. The page's call
// proxies come from the registry's own description.
//
//   TestShell shell;
//   auto view = WebView::Open(browser, Assets(shell.BindingsJSON()), shell.Handler(), {}, logger);
//   shell.hub.AddFrontend(*view);
//
// Declare it before the WebView: the view's tasks use it until the view closes.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bindings/bindings.h"
#include "shell/bindings/demo_testing.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/runtime/runtime.h"
#include "shell/shelllog/shelllog.h"
#include "shell/webview/webview.h"

namespace zolt::webview {

struct TestShell {
  // `more` is bound after the DemoAPI object.
  explicit TestShell(std::vector<shell::bindings::BoundObject> more = {})
      : bindings(log, WithDemo(std::move(more)), {}) {}

  // The description the asset server puts into the page.
  std::string BindingsJSON() const { return bindings.ToJSON().value(); }

  // Counts each message, then has the dispatcher process it and answer the
  // sender.
  MessageHandler Handler() {
    return [this](std::string_view message, shell::pagesink::PageSink& sender) {
      ++dispatched;
      dispatcher.Dispatch(message, sender);
    };
  }

  shell::shelllog::AppLogOutput output;
  shell::shelllog::Logger log{output};
  shell::bindings::demo::DemoAPI demo;
  shell::bindings::Bindings bindings;
  shell::events::Events hub{log};
  shell::runtime::RecordingFrontend frontend;
  shell::runtime::Context ctx{&frontend, &hub, "production"};
  shell::dispatcher::Dispatcher dispatcher{log, bindings, hub, ctx};
  std::atomic<int> dispatched = 0;  // Messages handed to the dispatcher.

 private:
  std::vector<shell::bindings::BoundObject> WithDemo(std::vector<shell::bindings::BoundObject> more) {
    more.insert(more.begin(), shell::bindings::Bind(&demo));
    return more;
  }
};

}  // namespace zolt::webview
