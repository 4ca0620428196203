#pragma once
// Test-only: a page for the bridges. It holds the window shell's event hub,
// a window context over it, the real dispatcher over the bound objects given,
// and a listener that records the page events it is told to watch. The page
// answers through "C" call messages as the real page does.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bindings/bindings.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/events/events.h"
#include "shell/pagesink/page_sink_testing.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/runtime/runtime.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::sessionmcp::pagebridge::testing {

struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

class TestPage {
 public:
  TestPage(std::vector<shell::bindings::BoundObject> objects, const std::vector<std::string>& watched) {
    registry_.emplace(log_, std::move(objects), std::vector<shell::bindings::Exemption>{});
    dispatcher_.emplace(log_, *registry_, hub_, *window_);
    for (const std::string& name : watched) {
      hub_.On(name, [this, name](const nlohmann::json& args) {
        const std::lock_guard lock(mu_);
        events_.push_back({name, args.is_array() && args.size() == 1 ? args[0] : args});
        cv_.notify_all();
      });
    }
  }

  std::shared_ptr<const shell::runtime::Context> window() const { return window_; }

  // Waits (up to a minute) until `count` events arrived; returns them all.
  std::vector<PageEvent> WaitEvents(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<PageEvent> Events() {
    const std::lock_guard lock(mu_);
    return events_;
  }

  // Calls "bindings.<method>" as the page does; the callback's JSON.
  nlohmann::json Call(const std::string& method, nlohmann::json args) {
    const std::string id = "cb" + std::to_string(++calls_);
    const std::string message = "C" + nlohmann::json{{"name", "bindings." + method},
                                                     {"args", std::move(args)},
                                                     {"callbackID", id}}
                                          .dump();
    const shell::dispatcher::Processed processed = dispatcher_->ProcessMessage(message, page_);
    const std::string_view text = processed.result;
    return nlohmann::json::parse(text.starts_with("c") ? text.substr(1) : text, nullptr, false);
  }

 private:
  shell::shelllog::AppLogOutput output_;
  shell::shelllog::Logger log_{output_};
  shell::events::Events hub_{log_};
  shell::runtime::RecordingFrontend frontend_;
  std::shared_ptr<const shell::runtime::Context> window_ =
      std::make_shared<const shell::runtime::Context>(shell::runtime::Context{&frontend_, &hub_, "production"});
  shell::pagesink::RecordingPage page_;
  std::optional<shell::bindings::Bindings> registry_;
  std::optional<shell::dispatcher::Dispatcher> dispatcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PageEvent> events_;
  int calls_ = 0;
};

}  // namespace zolt::sessionmcp::pagebridge::testing
