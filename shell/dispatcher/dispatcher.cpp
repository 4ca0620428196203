#include "shell/dispatcher/dispatcher.h"

#include <charconv>
#include <climits>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/safego/safego.h"
#include "shell/bindings/bindings.h"
#include "shell/dispatcher/systemcall.h"

namespace zolt::shell::dispatcher {
namespace {

using nlohmann::json;

Processed Failure(std::string text) { return {{}, Error(std::move(text))}; }

std::vector<std::string_view> Split(std::string_view text, char sep, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// A decimal integer, or nullopt when `text` is not one. Out-of-range values
// give the nearest limit.
std::optional<int> ParseInt(std::string_view text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ptr != end || begin == end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? INT_MIN : INT_MAX;
  if (ec != std::errc()) return std::nullopt;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A call's JSON after the letter: "name" or "id", "args", "callbackID".
struct CallMessage {
  std::string name;
  std::int64_t id = 0;
  std::vector<json> args;
  std::string callback_id;
};

Result<CallMessage> DecodeCall(std::string_view text, bool by_id, std::string& callback_id) {
  try {
    const json message = json::parse(text);
    if (!message.is_object()) return Fail(fmt::format("json: cannot read a call from {}", message.type_name()));
    CallMessage call;
    if (const auto it = message.find("callbackID"); it != message.end() && !it->is_null()) {
      call.callback_id = it->get<std::string>();
      callback_id = call.callback_id;
    }
    if (by_id) {
      if (const auto it = message.find("id"); it != message.end() && !it->is_null()) call.id = it->get<std::int64_t>();
    } else if (const auto it = message.find("name"); it != message.end() && !it->is_null()) {
      call.name = it->get<std::string>();
    }
    if (const auto it = message.find("args"); it != message.end() && !it->is_null()) {
      call.args = it->get<std::vector<json>>();
    }
    return call;
  } catch (const json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace

std::string NewErrorCallback(std::string_view error, std::string_view callback_id) {
  const nlohmann::ordered_json answer = {{"result", nullptr}, {"error", error}, {"callbackid", callback_id}};
  // Texts and null always encode.
  return canonjson::Encode(answer).value();
}

void Dispatcher::Dispatch(std::string_view message, pagesink::PageSink& page) {
  Processed processed = ProcessMessage(message, page);
  const auto callback = [&page](std::string_view text) {
    page.ExecJS(fmt::format("window.pavix.Callback({});", canonjson::QuoteString(text)));
  };
  if (processed.error) {
    log_.Error("{}", processed.error->Text());
    callback(processed.result);
    return;
  }
  if (processed.result.starts_with('c')) {
    callback(std::string_view(processed.result).substr(1));
  } else if (!processed.result.empty()) {
    log_.Info("Unknown message returned from dispatcher: {}", processed.result);
  }
}

Processed Dispatcher::ProcessMessage(std::string_view message, pagesink::PageSink& page) {
  Processed processed;
  {
    // Marks this thread, so a fatal log line written meanwhile fails only this message.
    const bindingsafe::DispatcherMessageScope scope;
    try {
      processed = Route(message, page);
    } catch (const Panic& panic) {
      processed = {{}, panic.value()};
    } catch (const std::exception& e) {
      processed = {{}, Error(e.what())};
    } catch (...) {
      processed = {{}, Error("unknown panic")};
    }
  }
  if (processed.error) log_.Error("process message error: {} -> {}", message, processed.error->Text());
  return processed;
}

runtime::Frontend& Dispatcher::frontend() const {
  ZOLT_CHECK(ctx_.frontend != nullptr);
  return *ctx_.frontend;
}

Processed Dispatcher::Route(std::string_view message, pagesink::PageSink& page) {
  if (message.empty()) return Failure("No message to process");
  switch (message[0]) {
    case 'B': return ProcessBrowser(message);
    case 'C': return ProcessCall(message, false);
    case 'c': return ProcessCall(message, true);
    case 'D': return ProcessDrop(message);
    case 'E': return ProcessEvent(message, page);
    case 'H': frontend().Hide(); return {};
    case 'L': return ProcessLog(message);
    case 'Q': frontend().Quit(); return {};
    case 'S': frontend().Show(); return {};
    case 'W': return ProcessWindow(message);
    default: return Failure(fmt::format("Unknown message from front end: {}", message));
  }
}

Processed Dispatcher::ProcessCall(std::string_view message, bool by_id) {
  std::string callback_id;
  // A call that fails before its method runs is still answered when it names
  // a callback, so the page's promise settles.
  const auto fail_early = [&](std::string text) -> Processed {
    Processed out{{}, Error(text)};
    if (!callback_id.empty()) {
      out.result = NewErrorCallback(text, callback_id);
      log_.Trace("json call result data: {}", out.result);
    }
    return out;
  };

  Result<CallMessage> decoded = DecodeCall(message.substr(1), by_id, callback_id);
  if (!decoded) return fail_early(decoded.error().Text());
  CallMessage& call = *decoded;

  bindings::CallOutcome outcome;
  if (!by_id && call.name.starts_with(":pavix:")) {
    outcome = SystemCall(call.name, call.args, ctx_);
  } else {
    std::shared_ptr<const bindings::BoundMethod> method =
        by_id ? bindings_.db().GetObfuscatedMethod(call.id) : bindings_.db().GetMethod(call.name);
    if (method == nullptr) {
      return fail_early(by_id ? fmt::format("method '{}' not registered", call.id)
                              : fmt::format("method '{}' not registered", call.name));
    }
    Result<bindings::DecodedArgs> args = method->ParseArgs(call.args);
    if (!args) return fail_early(fmt::format("error parsing arguments: {}", args.error().Text()));
    outcome = method->Call(*args);
  }

  nlohmann::ordered_json answer = {{"result", nullptr}, {"error", nullptr}, {"callbackid", call.callback_id}};
  if (outcome.error) {
    answer["error"] = outcome.error->Text();
  } else if (outcome.value) {
    answer["result"] = std::move(*outcome.value);
  }
  Result<std::string> json_text = canonjson::Encode(answer);
  if (!json_text) log_.FatalText(json_text.error().Text());
  log_.Trace("json call result data: {}", *json_text);
  return {"c" + *json_text, std::nullopt};
}

Processed Dispatcher::ProcessEvent(std::string_view message, pagesink::PageSink& page) {
  if (message.size() <= 2) return Failure(fmt::format("Invalid Event Message: {}", message));
  if (message[1] == 'E') {
    std::string name;
    json data = json::array();
    try {
      const json event = json::parse(message.substr(2));
      if (!event.is_object()) return Failure(fmt::format("json: cannot read an event from {}", event.type_name()));
      if (const auto it = event.find("name"); it != event.end() && !it->is_null()) name = it->get<std::string>();
      if (const auto it = event.find("data"); it != event.end() && !it->is_null()) {
        data = json(it->get<std::vector<json>>());
      }
    } catch (const json::exception& e) {
      return Failure(e.what());
    }
    safego::Go("dispatcher.event",
               [hub = &events_, sender = &page, name = std::move(name), data = std::move(data)] {
                 hub->Notify(sender, name, data);
               });
  } else if (message[1] == 'X') {
    // On this task, so the page's later messages find the listeners gone.
    events_.Off(message.substr(2));
  }
  return {};
}

Processed Dispatcher::ProcessLog(std::string_view message) {
  if (message.size() <= 2) return Failure(fmt::format("Invalid Log Message: {}", message));
  const std::string_view text = message.substr(2);
  switch (message[1]) {
    case 'P': log_.Print(text); break;
    case 'T': log_.Trace("{}", text); break;
    case 'D': log_.Debug("{}", text); break;
    case 'I': log_.Info("{}", text); break;
    case 'W': log_.Warning("{}", text); break;
    case 'E': log_.Error("{}", text); break;
    case 'F': log_.FatalText(text);
    case 'S':
      if (text[0] < '1' || text[0] > '5') return Failure(fmt::format("Invalid Set Log Level Message: {}", message));
      log_.SetLogLevel(static_cast<shelllog::LogLevel>(text[0] - '0'));
      break;
    default: return Failure(fmt::format("Invalid Log Message: {}", message));
  }
  return {};
}

Processed Dispatcher::ProcessBrowser(std::string_view message) {
  if (message.size() == 1) return Failure(fmt::format("Invalid Browser Message: {}", message));
  if (message[1] != 'O') {
    log_.Error("unknown Browser message: {}", message);
    return {};
  }
  if (message.size() < 3 || message[2] != ':') return Failure(fmt::format("Invalid Browser Message: {}", message));
  runtime::Frontend& target = frontend();
  safego::Go("dispatcher.browser-open",
             [&target, url = std::string(message.substr(3))]() mutable { target.BrowserOpenURL(std::move(url)); });
  return {};
}

Processed Dispatcher::ProcessDrop(std::string_view message) {
  if (message.size() < 3 || message[1] != 'D' || message[2] != ':') {
    return Failure(fmt::format("Invalid drag and drop Message: {}", message));
  }
  const std::vector<std::string_view> parts = Split(message.substr(3), ':', 3);
  if (parts.size() < 3) return Failure(fmt::format("Invalid drag and drop Message: {}", message));
  const std::optional<int> x = ParseInt(parts[0]);
  if (!x) return Failure(fmt::format("Invalid x coordinate in drag and drop Message: {}", message));
  const std::optional<int> y = ParseInt(parts[1]);
  if (!y) return Failure(fmt::format("Invalid y coordinate in drag and drop Message: {}", message));
  json paths = json::array();
  for (const std::string_view path : Split(parts[2], '\n', SIZE_MAX)) paths.push_back(path);
  events_.Emit("pavix:file-drop", json::array({*x, *y, std::move(paths)}));
  return {};
}

Processed Dispatcher::ProcessWindow(std::string_view message) {
  if (message.size() == 1) return Failure(fmt::format("Invalid Window Message: {}", message));
  runtime::Frontend& f = frontend();
  // Every window operation runs on a task of its own; the message is done
  // before the window changes.
  const auto later = [](std::function<void()> op) { safego::Go("dispatcher.window", std::move(op)); };
  // "<letter>:<a>:<b>": the two integers; a part that is not one is logged and
  // counts as 0.
  const auto pair = [&]() -> std::optional<std::pair<int, int>> {
    if (message.size() < 3 || message[2] != ':') return std::nullopt;
    const std::vector<std::string_view> parts = Split(message.substr(3), ':', SIZE_MAX);
    if (parts.size() < 2) return std::nullopt;
    int values[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (const std::optional<int> v = ParseInt(parts[i])) {
        values[i] = *v;
      } else {
        log_.Error("cannot convert {} to integer!", parts[i]);
      }
    }
    return std::pair{values[0], values[1]};
  };
  const std::string_view rest = message.substr(2);
  switch (message[1]) {
    case 'A':
      if (rest == "DT") later([&f] { f.WindowSetDarkTheme(); });
      else if (rest == "LT") later([&f] { f.WindowSetLightTheme(); });
      else if (rest == "SDT") later([&f] { f.WindowSetSystemDefaultTheme(); });
      else if (rest == "TP:0") later([&f] { f.WindowSetAlwaysOnTop(false); });
      else if (rest == "TP:1") later([&f] { f.WindowSetAlwaysOnTop(true); });
      return {};
    case 'F': later([&f] { f.WindowFullscreen(); }); return {};
    case 'f': later([&f] { f.WindowUnfullscreen(); }); return {};
    case 'H': later([&f] { f.WindowHide(); }); return {};
    case 'S': later([&f] { f.WindowShow(); }); return {};
    case 'M': later([&f] { f.WindowMaximise(); }); return {};
    case 'U': later([&f] { f.WindowUnmaximise(); }); return {};
    case 't': later([&f] { f.WindowToggleMaximise(); }); return {};
    case 'm': later([&f] { f.WindowMinimise(); }); return {};
    case 'u': later([&f] { f.WindowUnminimise(); }); return {};
    case 'R': later([&f] { f.WindowReloadApp(); }); return {};
    case 'c': later([&f] { f.WindowCenter(); }); return {};
    case 'T': later([&f, title = std::string(rest)]() mutable { f.WindowSetTitle(std::move(title)); }); return {};
    case 's':
    case 'p':
    case 'z':
    case 'Z': {
      const std::optional<std::pair<int, int>> values = pair();
      if (!values) return Failure(fmt::format("Invalid Window Message: {}", message));
      const auto [a, b] = *values;
      switch (message[1]) {
        case 's': later([&f, a, b] { f.WindowSetSize(a, b); }); break;
        case 'p': later([&f, a, b] { f.WindowSetPosition(a, b); }); break;
        case 'z': later([&f, a, b] { f.WindowSetMinSize(a, b); }); break;
        default: later([&f, a, b] { f.WindowSetMaxSize(a, b); }); break;
      }
      return {};
    }
    case 'r': {
      if (message.size() < 3 || message[2] != ':') return Failure(fmt::format("Invalid Window Message: {}", message));
      runtime::RGBA colour;
      try {
        const json raw = json::parse(message.substr(3));
        if (!raw.is_object()) return Failure(fmt::format("json: cannot read a colour from {}", raw.type_name()));
        std::uint8_t* fields[] = {&colour.r, &colour.g, &colour.b, &colour.a};
        const char* keys[] = {"r", "g", "b", "a"};
        for (int i = 0; i < 4; ++i) {
          const auto it = raw.find(keys[i]);
          if (it == raw.end() || it->is_null()) continue;
          const int value = it->get<int>();
          if (value < 0 || value > 255) return Failure(fmt::format("json: colour value {} out of range", value));
          *fields[i] = static_cast<std::uint8_t>(value);
        }
      } catch (const json::exception& e) {
        return Failure(e.what());
      }
      later([&f, colour] { f.WindowSetBackgroundColour(colour); });
      return {};
    }
    default:
      log_.Error("unknown Window message: {}", message);
      return {};
  }
}

}  // namespace zolt::shell::dispatcher
