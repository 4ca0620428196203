#include "shell/notify/notifier.h"

#include <sys/stat.h>

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/platform/glibloop/glibloop.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/file.h"

namespace zolt::shell::notify {
namespace {

using nlohmann::json;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kBodyKey = "default";
constexpr const char* kReplyKey = "inline-reply";
constexpr int kCallTimeoutMs = 5000;
// Notifications whose answers are still taken; the oldest are forgotten first.
constexpr std::size_t kRememberedNotifications = 256;
constexpr std::int64_t kCategoriesFileLimit = 1 << 20;

std::string GErrorText(GError* error, std::string_view fallback) {
  std::string text = error != nullptr ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

Result<json> OptionsJSON(const runtime::NotificationOptions& o) {
  json out = {{"id", o.id}, {"title", o.title}};
  if (!o.subtitle.empty()) out["subtitle"] = o.subtitle;
  if (!o.body.empty()) out["body"] = o.body;
  if (!o.category_id.empty()) out["categoryId"] = o.category_id;
  if (!o.data.empty()) {
    json data = json::parse(o.data, nullptr, false);
    if (!data.is_object()) return Fail("data is not a JSON object");
    if (!data.empty()) out["data"] = std::move(data);
  }
  return out;
}

Result<std::string> EncodePayload(std::string_view action, const runtime::NotificationOptions& options) {
  auto payload = OptionsJSON(options);
  if (!payload) return Fail(errors::Wrap(payload.error(), "failed to encode notification payload"));
  return base64::Encode(json{{"action", action}, {"payload", std::move(*payload)}}.dump());
}

NotificationResult DecodeResponse(std::string_view encoded, std::string user_text) {
  NotificationResult result;
  const std::optional<std::string> raw = base64::Decode(encoded);
  if (!raw) {
    result.error = Error("failed to decode base64 payload: illegal base64 data");
    return result;
  }
  const json payload = json::parse(*raw, nullptr, false);
  if (!payload.is_object() || !payload.value("payload", json()).is_object()) {
    result.error = Error("failed to unmarshal notification payload: not a payload object");
    return result;
  }
  const json& options = payload["payload"];
  const auto text = [&](const json& from, const char* key) {
    const json& v = from.value(key, json());
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  result.response = NotificationResponse{.id = text(options, "id"),
                                         .action_identifier = text(payload, "action"),
                                         .category_id = text(options, "categoryId"),
                                         .title = text(options, "title"),
                                         .subtitle = text(options, "subtitle"),
                                         .body = text(options, "body"),
                                         .user_text = std::move(user_text),
                                         .user_info = options.contains("data") ? options["data"].dump() : ""};
  return result;
}

json CategoryJSON(const runtime::NotificationCategory& c) {
  json actions = json::array();
  for (const runtime::NotificationAction& a : c.actions) {
    json action = json::object();
    if (!a.id.empty()) action["id"] = a.id;
    if (!a.title.empty()) action["title"] = a.title;
    if (a.destructive) action["destructive"] = true;
    actions.push_back(std::move(action));
  }
  json out = {{"id", c.id}};
  if (!c.actions.empty()) out["actions"] = std::move(actions);
  if (c.has_reply_field) out["hasReplyField"] = true;
  if (!c.reply_placeholder.empty()) out["replyPlaceholder"] = c.reply_placeholder;
  if (!c.reply_button_title.empty()) out["replyButtonTitle"] = c.reply_button_title;
  return out;
}

Result<runtime::NotificationCategory> CategoryFrom(const json& j) {
  if (!j.is_object()) return Fail("a category is not an object");
  runtime::NotificationCategory c;
  c.id = j.value("id", "");
  for (const json& a : j.value("actions", json::array())) {
    if (!a.is_object()) return Fail("an action is not an object");
    c.actions.push_back({.id = a.value("id", ""), .title = a.value("title", ""), .destructive = a.value("destructive", false)});
  }
  c.has_reply_field = j.value("hasReplyField", false);
  c.reply_placeholder = j.value("replyPlaceholder", "");
  c.reply_button_title = j.value("replyButtonTitle", "");
  return c;
}

// Writes the whole table, owner-only.
Result<void> SaveCategories(const std::filesystem::path& file,
                            const std::map<std::string, runtime::NotificationCategory>& categories) {
  json table = json::object();
  for (const auto& [id, c] : categories) table[id] = CategoryJSON(c);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return atomicfile::AtomicWriteFunc(file, [text = table.dump()](sys::File& temp) { return temp.Write(text); },
                                     {.private_file = true});
}

}  // namespace

struct Notifier::State {
  ~State() { Disconnect(); }

  // What one sent notification answers to: the payload of each button key,
  // and of the reply when it has a reply field.
  struct Sent {
    std::map<std::string, std::string> payload_of_key;
    std::optional<std::string> reply_payload;
  };

  void Disconnect() {
    GDBusConnection* old = nullptr;
    std::vector<guint> ids;
    {
      const std::lock_guard lock(mu);
      old = std::exchange(bus, nullptr);
      ids = std::exchange(subscriptions, {});
      sent.clear();
      order.clear();
    }
    if (old == nullptr) return;
    loop.Run([&] {
      for (const guint id : ids) g_dbus_connection_signal_unsubscribe(old, id);
    });
    g_dbus_connection_close_sync(old, nullptr, nullptr);
    g_object_unref(old);
  }

  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                       GVariant* parameters, gpointer self) {
    static_cast<State*>(self)->Answer(member, parameters);
  }

  void Answer(std::string_view member, GVariant* parameters) {
    std::uint32_t id = 0;
    const gchar* text = nullptr;
    std::optional<std::string> payload;
    std::string user_text;
    std::function<void(const NotificationResult&)> call;
    {
      const std::lock_guard lock(mu);
      if (member == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        std::uint32_t reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        sent.erase(id);
        return;
      }
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
      g_variant_get(parameters, "(u&s)", &id, &text);
      const auto it = sent.find(id);
      if (it == sent.end()) return;
      if (member == "ActionInvoked") {
        const auto key = it->second.payload_of_key.find(text);
        if (key != it->second.payload_of_key.end()) payload = key->second;
      } else if (member == "NotificationReplied" && it->second.reply_payload) {
        payload = it->second.reply_payload;
        user_text = text;
      }
      call = callback;
    }
    if (!payload || !call) return;
    NotificationResult result = DecodeResponse(*payload, std::move(user_text));
    safego::Go("notification-response", [call = std::move(call), result = std::move(result)] { call(result); });
  }

  void Remember(std::uint32_t id, Sent answers) {
    sent[id] = std::move(answers);
    order.push_back(id);
    while (order.size() > kRememberedNotifications) {
      sent.erase(order.front());
      order.pop_front();
    }
  }

  // Signals are delivered on this loop: subscriptions are made there.
  glibloop::LoopThread loop;

  std::mutex mu;
  std::map<std::string, runtime::NotificationCategory> categories;  // Guarded by mu.
  std::function<void(const NotificationResult&)> callback;          // Guarded by mu.
  GDBusConnection* bus = nullptr;                                   // Guarded by mu.
  std::vector<guint> subscriptions;                                 // Guarded by mu.
  std::map<std::uint32_t, Sent> sent;                               // Guarded by mu.
  std::deque<std::uint32_t> order;                                  // Guarded by mu.
};

Notifier::Notifier(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {}

Notifier::~Notifier() = default;

Result<void> Notifier::Initialize() {
  state_->Disconnect();
  {
    const std::lock_guard lock(state_->mu);
    state_->categories.clear();
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (bus == nullptr) {
    const std::string cause = GErrorText(error, "no session bus");
    if (options_.log != nullptr) options_.log->Info("notifications: no session bus ({}); nothing will be shown", cause);
  } else {
    std::vector<guint> ids;
    state_->loop.Run([&] {
      for (const char* member : {"ActionInvoked", "NotificationReplied", "NotificationClosed"}) {
        // A well-known sender matches only its current owner, so another
        // client cannot answer for the service.
        ids.push_back(g_dbus_connection_signal_subscribe(bus, kService, kInterface, member, kPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &State::OnSignal, state_.get(),
                                                         nullptr));
      }
    });
    const std::lock_guard lock(state_->mu);
    state_->bus = bus;
    state_->subscriptions = std::move(ids);
  }

  std::error_code ec;
  if (!std::filesystem::exists(options_.categories_file, ec)) return Ok();
  auto text = boundedread::ReadBoundedFile(options_.categories_file, kCategoriesFileLimit, "notification categories");
  if (!text) return Fail(text.error());
  const json table = json::parse(*text, nullptr, false);
  const auto parse_error = [&](std::string_view cause) {
    return Error(fmt::format("failed to parse notification categories from {}: {}",
                             options_.categories_file.string(), cause));
  };
  if (!table.is_object()) return Fail(parse_error("not a JSON object"));
  std::map<std::string, runtime::NotificationCategory> loaded;
  for (const auto& [id, value] : table.items()) {
    auto category = CategoryFrom(value);
    if (!category) return Fail(parse_error(category.error().Text()));
    loaded[id] = std::move(*category);
  }
  const std::lock_guard lock(state_->mu);
  state_->categories = std::move(loaded);
  return Ok();
}

Result<void> Notifier::Send(const runtime::NotificationOptions& options) { return SendWith(options, nullptr); }

Result<void> Notifier::SendWithActions(const runtime::NotificationOptions& options) {
  std::optional<runtime::NotificationCategory> category;
  {
    const std::lock_guard lock(state_->mu);
    if (const auto it = state_->categories.find(options.category_id); it != state_->categories.end()) {
      category = it->second;
    }
  }
  if (options.category_id.empty() || !category) {
    if (options_.log != nullptr) {
      options_.log->Warning("Category '{}' not found, sending basic notification without actions", options.category_id);
    }
    return SendWith(options, nullptr);
  }
  return SendWith(options, &*category);
}

Result<void> Notifier::SendWith(const runtime::NotificationOptions& options,
                                const runtime::NotificationCategory* category) {
  State::Sent answers;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const std::string& key, const std::string& label) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  };
  const auto fail = [&](Error error) {
    g_variant_builder_clear(&actions);
    g_variant_builder_clear(&hints);
    return Fail(std::move(error));
  };
  auto body = EncodePayload(kDefaultAction, options);
  if (!body) return fail(body.error());
  answers.payload_of_key[kBodyKey] = *body;
  add(kBodyKey, "");
  if (category != nullptr) {
    for (const runtime::NotificationAction& action : category->actions) {
      auto key = EncodePayload(action.id, options);
      if (!key) return fail(key.error());
      answers.payload_of_key[*key] = *key;
      add(*key, action.title);
    }
    if (category->has_reply_field) {
      auto reply = EncodePayload(kTextReply, options);
      if (!reply) return fail(reply.error());
      answers.reply_payload = *reply;
      add(kReplyKey, category->reply_button_title);
      g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text",
                            g_variant_new_string(category->reply_placeholder.c_str()));
    }
  }

  GDBusConnection* bus = nullptr;
  {
    const std::lock_guard lock(state_->mu);
    if (state_->bus != nullptr) bus = G_DBUS_CONNECTION(g_object_ref(state_->bus));
  }
  if (bus == nullptr) {
    g_variant_builder_clear(&actions);
    g_variant_builder_clear(&hints);
    return Ok();
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", options_.app_name.c_str(), 0u, "", options.title.c_str(), options.body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return Fail(fmt::format("notify: {}", GErrorText(error, "no answer")));
  std::uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  const std::lock_guard lock(state_->mu);
  state_->Remember(id, std::move(answers));
  return Ok();
}

Result<void> Notifier::RegisterCategory(const runtime::NotificationCategory& category) {
  const std::lock_guard lock(state_->mu);
  state_->categories[category.id] = category;
  return SaveCategories(options_.categories_file, state_->categories);
}

Result<void> Notifier::RemoveCategory(const std::string& id) {
  const std::lock_guard lock(state_->mu);
  state_->categories.erase(id);
  return SaveCategories(options_.categories_file, state_->categories);
}

void Notifier::OnResponse(std::function<void(const NotificationResult&)> callback) {
  const std::lock_guard lock(state_->mu);
  state_->callback = std::move(callback);
}

}  // namespace zolt::shell::notify
