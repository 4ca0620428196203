#pragma once
// The event hub: named events between backend code and the pages. An event is
// a name and a list of argument values (a JSON array), passed on unchecked.
// Backend listeners each run on a task of their own; pages are notified
// through their page sink, in the order the emitting thread emitted.
//
//   auto off = hub.On("zolt:navigate", [](const nlohmann::json& args) { ... });
//   hub.Emit("zolt:navigate", nlohmann::json::array({"/settings"}));
//   off();
//
// Thread-safety: any thread. Listener callbacks never run under the hub's
// lock, so a callback may add or remove listeners. AddFrontend only during
// setup, before events flow.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/contract/errors/result.h"
#include "shell/pagesink/page_sink.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::events {

// Receives the event's argument list (an array), shared read-only with the
// event's other listeners.
using Callback = std::function<void(const nlohmann::json& args)>;
// Removes exactly its own listener; does nothing once it is gone. Must not be
// called after the hub is destroyed.
using Unsubscribe = std::function<void()>;

class Events {
 public:
  explicit Events(shelllog::Logger& log) : log_(log) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Attaches a page; `page` must outlive the hub. Setup only.
  void AddFrontend(pagesink::PageSink& page) { pages_.push_back(&page); }

  Unsubscribe On(std::string name, Callback callback) { return OnMultiple(std::move(name), std::move(callback), -1); }
  Unsubscribe Once(std::string name, Callback callback) { return OnMultiple(std::move(name), std::move(callback), 1); }
  // Called for at most `count` events (0 acts as 1; -1 or any other negative
  // count: unlimited).
  Unsubscribe OnMultiple(std::string name, Callback callback, int count);

  // Removes every listener of `name`.
  void Off(std::string_view name);
  void OffAll();

  // Starts each listener of `name` on its own task, then notifies every
  // attached page. `args` must be an array.
  void Emit(std::string_view name, const nlohmann::json& args);
  // As Emit, but `sender` (the page the event came from, which delivered it to
  // its own listeners already) is not notified.
  void Notify(const pagesink::PageSink* sender, std::string_view name, const nlohmann::json& args);

 private:
  struct Listener {
    Callback callback;
    int counter;  // -1 unlimited, else calls left.
  };

  void NotifyBackend(std::string_view name, const nlohmann::json& args);
  void NotifyPages(const pagesink::PageSink* skip, std::string_view name, const nlohmann::json& args);

  shelllog::Logger& log_;
  std::vector<pagesink::PageSink*> pages_;  // Fixed after setup; read without lock.
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Listener>>, std::less<>> listeners_;  // Guarded by mu_.
};

// The script that hands an event to the page runtime:
// window.pavix.EventsNotify('<{"name":..,"data":..} escaped for a single-quoted
// script string>'); Fails when the arguments hold no JSON form (non-finite numbers).
Result<std::string> EventsNotifyScript(std::string_view name, const nlohmann::json& args);

}  // namespace zolt::shell::events
