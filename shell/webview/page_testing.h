#pragma once
// Test-only: a headless browser with the main page open on an asset server,
// and ways to run script in it and wait for what it posts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/cdp/browser.h"
#include "shell/webview/webview.h"
#include "testsupport/temp_home.h"

namespace zolt::webview {

inline constexpr auto kPageWait = std::chrono::seconds(60);

// Keeps the messages the page channel passes on.
class RecordingHandler {
 public:
  MessageHandler Handler() {
    return [this](std::string_view message, shell::pagesink::PageSink&) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
      cv_.notify_all();
    };
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits until a message satisfies `match`.
  bool WaitFor(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPageWait, [&] {
      for (const auto& m : messages_) {
        if (match(m)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

struct TestPage {
  testsupport::TempHome home;
  std::unique_ptr<cdp::Browser> browser;
  std::unique_ptr<WebView> view;

  void Open(std::shared_ptr<const assetserver::AssetServer> assets, MessageHandler handler, Options options = {}) {
    std::vector<std::string> args = BrowserArgs();
    browser = cdp::Browser::Launch({.profile_dir = home.agent_home() / "desktop" / "webview",
                                    .headless = true,
                                    .extra_args = args})
                  .value();
    auto opened = WebView::Open(*browser, std::move(assets), std::move(handler), std::move(options),
                                applog::For("shell"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    view = std::move(*opened);
  }

  ~TestPage() {
    if (view) {
      EXPECT_TRUE(view->Close().has_value());
    }
    if (browser) {
      EXPECT_TRUE(browser->Close().has_value());
    }
  }

  // Evaluates `expression` in the page's main frame, awaiting a promise;
  // returns the value, or the exception's text as an error.
  Result<nlohmann::json> Eval(const std::string& expression) {
    auto answer = browser->Call("Runtime.evaluate",
                                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                                view->session_id(), kPageWait);
    if (!answer) return Fail(answer.error());
    if (answer->contains("exceptionDetails")) return Fail((*answer)["exceptionDetails"].dump());
    return (*answer)["result"].value("value", nlohmann::json());
  }

  // Waits until `condition` (a script expression) holds in the current
  // document, across navigations.
  void WaitUntil(const std::string& condition) {
    const std::string poll = "new Promise(resolve => { const check = () => (" + condition +
                             ") ? resolve(true) : setTimeout(check, 10); check(); })";
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto done = Eval(poll);
      if (done && *done == true) return;
    }
    FAIL() << "page never reached: " << condition;
  }
};

}  // namespace zolt::webview
