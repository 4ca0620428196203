#include "shell/events/events.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::shell::events {

Unsubscribe Events::OnMultiple(std::string name, Callback callback, int count) {
  auto listener = std::make_shared<Listener>(Listener{std::move(callback), count});
  {
    const std::lock_guard lock(mu_);
    listeners_[name].push_back(listener);
  }
  return [this, name = std::move(name), weak = std::weak_ptr<Listener>(listener)] {
    const std::lock_guard lock(mu_);
    const auto it = listeners_.find(name);
    const std::shared_ptr<Listener> own = weak.lock();
    if (it == listeners_.end() || own == nullptr) return;
    std::erase(it->second, own);
  };
}

void Events::Off(std::string_view name) {
  const std::lock_guard lock(mu_);
  if (const auto it = listeners_.find(name); it != listeners_.end()) listeners_.erase(it);
}

void Events::OffAll() {
  const std::lock_guard lock(mu_);
  listeners_.clear();
}

void Events::Emit(std::string_view name, const nlohmann::json& args) {
  NotifyBackend(name, args);
  NotifyPages(nullptr, name, args);
}

void Events::Notify(const pagesink::PageSink* sender, std::string_view name, const nlohmann::json& args) {
  NotifyBackend(name, args);
  NotifyPages(sender, name, args);
}

void Events::NotifyBackend(std::string_view name, const nlohmann::json& args) {
  const std::lock_guard lock(mu_);
  const auto it = listeners_.find(name);
  if (it == listeners_.end()) {
    log_.Trace("No listeners for event '{}'", name);
    return;
  }
  auto shared = std::make_shared<const nlohmann::json>(args);
  bool spent = false;
  for (const std::shared_ptr<Listener>& listener : it->second) {
    if (listener->counter > 0) --listener->counter;
    safego::Go("events.listener", [callback = listener->callback, shared] { callback(*shared); });
    if (listener->counter == 0) spent = true;
  }
  if (spent) {
    std::erase_if(it->second, [](const std::shared_ptr<Listener>& l) { return l->counter == 0; });
    if (it->second.empty()) listeners_.erase(it);
  }
}

void Events::NotifyPages(const pagesink::PageSink* skip, std::string_view name, const nlohmann::json& args) {
  if (pages_.empty()) return;
  Result<std::string> script = EventsNotifyScript(name, args);
  if (!script) {
    log_.Error("{}", script.error().Text());
    return;
  }
  for (pagesink::PageSink* page : pages_) {
    if (page != skip) page->ExecJS(*script);
  }
}

Result<std::string> EventsNotifyScript(std::string_view name, const nlohmann::json& args) {
  const nlohmann::ordered_json message = {{"name", name}, {"data", nlohmann::ordered_json(args)}};
  const std::string json = TRY(canonjson::Encode(message));
  std::string script = "window.pavix.EventsNotify('";
  for (const char c : json) {
    switch (c) {
      case '\\': script += "\\\\"; break;
      case '\'': script += "\\'"; break;
      case '"': script += "\\\""; break;
      case '<': script += "\\u003c"; break;
      case '>': script += "\\u003e"; break;
      case '&': script += "\\u0026"; break;
      case '=': script += "\\u003d"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          script += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          script += c;
        }
    }
  }
  script += "');";
  return script;
}

}  // namespace zolt::shell::events
