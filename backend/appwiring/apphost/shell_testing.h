#pragma once
// Test-only: what the window shell hands to the App's hooks — a recording
// window and a real event hub that notifies it as the page — with the page
// events the backend sends, as the backend sees them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/events/events.h"
#include "shell/runtime/frontend_testing.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::apphost {

struct ShellForTest {
  ShellForTest() {
    hub.AddFrontend(frontend);
    ctx.frontend = &frontend;
    ctx.events = &hub;
    ctx.build_type = "production";
  }

  // Records page event `name` as the backend sees it.
  void Watch(const std::string& name) {
    hub.On(name, [this, name](const nlohmann::json& args) {
      const std::lock_guard lock(mu);
      seen[name].push_back(args);
      order.emplace_back(name, args);
      seen_cv.notify_all();
    });
  }
  // Waits (up to a minute) for the `n`th watched event (from 1) and returns
  // its name and arguments; "(none)" when it did not come.
  std::pair<std::string, nlohmann::json> Nth(std::size_t n) {
    std::unique_lock lock(mu);
    if (!seen_cv.wait_for(lock, std::chrono::minutes(1), [&] { return order.size() >= n; })) return {"(none)", {}};
    return order[n - 1];
  }
  // Waits (up to a minute) until `pred` holds for the values seen on `name`.
  bool WaitForEvent(const std::string& name, const std::function<bool(const std::vector<nlohmann::json>&)>& pred) {
    std::unique_lock lock(mu);
    return seen_cv.wait_for(lock, std::chrono::minutes(1), [&] { return pred(seen[name]); });
  }
  std::vector<nlohmann::json> Seen(const std::string& name) {
    const std::lock_guard lock(mu);
    return seen[name];
  }
  // How often the window received `call`.
  std::size_t Count(std::string_view call) const {
    const std::vector<std::string> calls = frontend.Calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  shell::runtime::RecordingFrontend frontend;
  shell::shelllog::DefaultOutput output;
  shell::shelllog::Logger log{output};
  shell::events::Events hub{log};
  shell::runtime::Context ctx;

  std::mutex mu;
  std::condition_variable seen_cv;
  std::map<std::string, std::vector<nlohmann::json>> seen;  // Guarded by mu.
  std::vector<std::pair<std::string, nlohmann::json>> order;  // Guarded by mu: every watched event in turn.
};

}  // namespace zolt::apphost
