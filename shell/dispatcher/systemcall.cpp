#include "shell/dispatcher/systemcall.h"

#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "backend/contract/errors/panic.h"

namespace zolt::shell::dispatcher {
namespace {

using nlohmann::json;
using bindings::CallOutcome;

CallOutcome Value(json value) { return {std::move(value), std::nullopt}; }
CallOutcome Failed(Error err) { return {std::nullopt, std::move(err)}; }

CallOutcome FromResult(Result<void> result) {
  if (!result) return Failed(result.error());
  return Value(nullptr);
}

template <typename T>
CallOutcome FromResult(Result<T> result) {
  if (!result) return Failed(result.error());
  return Value(json(*result));
}

std::string Text(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? std::string() : it->get<std::string>();
}

bool Flag(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null() && it->get<bool>();
}

runtime::NotificationOptions ReadOptions(const json& raw) {
  runtime::NotificationOptions options;
  if (raw.is_null()) return options;
  if (!raw.is_object()) throw json::type_error::create(302, "notification options must be an object", &raw);
  options.id = Text(raw, "id");
  options.title = Text(raw, "title");
  options.subtitle = Text(raw, "subtitle");
  options.body = Text(raw, "body");
  options.category_id = Text(raw, "categoryId");
  if (const auto data = raw.find("data"); data != raw.end() && !data->is_null()) {
    if (!data->is_object()) throw json::type_error::create(302, "data must be an object", &*data);
    options.data = data->dump();
  }
  return options;
}

runtime::NotificationCategory ReadCategory(const json& raw) {
  runtime::NotificationCategory category;
  if (raw.is_null()) return category;
  if (!raw.is_object()) throw json::type_error::create(302, "notification category must be an object", &raw);
  category.id = Text(raw, "id");
  if (const auto actions = raw.find("actions"); actions != raw.end() && !actions->is_null()) {
    for (const json& action : actions->get<std::vector<json>>()) {
      category.actions.push_back({Text(action, "id"), Text(action, "title"), Flag(action, "destructive")});
    }
  }
  category.has_reply_field = Flag(raw, "hasReplyField");
  category.reply_placeholder = Text(raw, "replyPlaceholder");
  category.reply_button_title = Text(raw, "replyButtonTitle");
  return category;
}

json ScreenJSON(const runtime::Screen& s) {
  return {{"isCurrent", s.is_current},
          {"isPrimary", s.is_primary},
          {"width", s.width},
          {"height", s.height},
          {"size", {{"width", s.size.width}, {"height", s.size.height}}},
          {"physicalSize", {{"width", s.physical_size.width}, {"height", s.physical_size.height}}}};
}

// Decodes the first argument with `read`; an empty list answers `empty`, a
// decode failure the reader's error.
template <typename Read>
auto FirstArgument(std::span<const json> args, std::string_view empty, Read read)
    -> Result<decltype(read(std::declval<const json&>()))> {
  if (args.empty()) return Fail(std::string(empty));
  try {
    return read(args[0]);
  } catch (const json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

std::string ReadString(const json& raw) { return raw.is_null() ? std::string() : raw.get<std::string>(); }

using Handler = std::function<CallOutcome(std::span<const json>, runtime::Frontend&, const runtime::Context&)>;

// A call whose one argument is an id text, answered with the operation's error or null.
Handler ById(std::string_view empty, Result<void> (runtime::Frontend::*op)(std::string)) {
  return [empty, op](std::span<const json> args, runtime::Frontend& f, const runtime::Context&) {
    Result<std::string> id = FirstArgument(args, empty, ReadString);
    return id ? FromResult((f.*op)(*id)) : Failed(id.error());
  };
}

const std::map<std::string, Handler, std::less<>>& Handlers() {
  using F = runtime::Frontend;
  using Ctx = runtime::Context;
  using Args = std::span<const json>;
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"Environment",
       [](Args, F&, const Ctx& ctx) {
         const runtime::EnvironmentInfo env = runtime::Environment(&ctx);
         return Value({{"buildType", env.build_type}, {"platform", env.platform}, {"arch", env.arch}});
       }},
      {"ScreenGetAll",
       [](Args, F& f, const Ctx&) {
         Result<std::vector<runtime::Screen>> screens = f.ScreenGetAll();
         if (!screens) return Failed(screens.error());
         json list = json::array();
         for (const runtime::Screen& s : *screens) list.push_back(ScreenJSON(s));
         return Value(std::move(list));
       }},
      {"WindowGetPos",
       [](Args, F& f, const Ctx&) {
         const runtime::Position p = f.WindowGetPosition();
         return Value({{"x", p.x}, {"y", p.y}});
       }},
      {"WindowGetSize",
       [](Args, F& f, const Ctx&) {
         const runtime::Size s = f.WindowGetSize();
         return Value({{"w", s.w}, {"h", s.h}});
       }},
      {"WindowIsNormal", [](Args, F& f, const Ctx&) { return Value(f.WindowIsNormal()); }},
      {"WindowIsMaximised", [](Args, F& f, const Ctx&) { return Value(f.WindowIsMaximised()); }},
      {"WindowIsMinimised", [](Args, F& f, const Ctx&) { return Value(f.WindowIsMinimised()); }},
      {"WindowIsFullscreen", [](Args, F& f, const Ctx&) { return Value(f.WindowIsFullscreen()); }},
      {"ClipboardGetText", [](Args, F& f, const Ctx&) { return FromResult(f.ClipboardGetText()); }},
      {"ClipboardSetText",
       [](Args args, F& f, const Ctx&) {
         Result<std::string> text = FirstArgument(args, "empty argument, cannot set clipboard", ReadString);
         if (!text) return Failed(text.error());
         Result<void> set = f.ClipboardSetText(*text);
         if (!set) return Failed(set.error());
         return Value(true);
       }},
      {"SendNotification",
       [](Args args, F& f, const Ctx&) {
         auto options = FirstArgument(args, "empty argument, cannot send notification", ReadOptions);
         return options ? FromResult(f.SendNotification(*options)) : Failed(options.error());
       }},
      {"SendNotificationWithActions",
       [](Args args, F& f, const Ctx&) {
         auto options = FirstArgument(args, "empty argument, cannot send notification", ReadOptions);
         return options ? FromResult(f.SendNotificationWithActions(*options)) : Failed(options.error());
       }},
      {"RegisterNotificationCategory",
       [](Args args, F& f, const Ctx&) {
         auto category = FirstArgument(args, "empty argument, cannot register category", ReadCategory);
         return category ? FromResult(f.RegisterNotificationCategory(*category)) : Failed(category.error());
       }},
      {"RemoveNotificationCategory", ById("empty argument, cannot remove category", &F::RemoveNotificationCategory)},
      {"RemoveNotification", ById("empty argument, cannot remove notification", &F::RemoveNotification)},
      {"RemovePendingNotification",
       ById("empty argument, cannot remove notification", &F::RemovePendingNotification)},
      {"RemoveDeliveredNotification",
       ById("empty argument, cannot remove notification", &F::RemoveDeliveredNotification)},
      {"RemoveAllPendingNotifications",
       [](Args, F& f, const Ctx&) { return FromResult(f.RemoveAllPendingNotifications()); }},
      {"RemoveAllDeliveredNotifications",
       [](Args, F& f, const Ctx&) { return FromResult(f.RemoveAllDeliveredNotifications()); }},
      {"InitializeNotifications", [](Args, F& f, const Ctx&) { return FromResult(f.InitializeNotifications()); }},
      {"CleanupNotifications",
       [](Args, F& f, const Ctx&) {
         f.CleanupNotifications();
         return Value(nullptr);
       }},
      {"IsNotificationAvailable", [](Args, F& f, const Ctx&) { return Value(f.IsNotificationAvailable()); }},
      {"RequestNotificationAuthorization",
       [](Args, F& f, const Ctx&) { return FromResult(f.RequestNotificationAuthorization()); }},
      {"CheckNotificationAuthorization",
       [](Args, F& f, const Ctx&) { return FromResult(f.CheckNotificationAuthorization()); }},
  };
  return handlers;
}

}  // namespace

CallOutcome SystemCall(std::string_view name, std::span<const json> args, const runtime::Context& ctx) {
  constexpr std::string_view kPrefix = ":pavix:";
  const auto it = Handlers().find(name.substr(kPrefix.size()));
  if (it == Handlers().end()) return Failed(Error(fmt::format("unknown systemcall message: {}", name)));
  ZOLT_CHECK(ctx.frontend != nullptr);
  return it->second(args, *ctx.frontend, ctx);
}

}  // namespace zolt::shell::dispatcher
