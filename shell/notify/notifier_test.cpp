#include "shell/notify/notifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/glibloop/glibloop.h"
#include "backend/primitives/base64/base64.h"
#include "testsupport/scoped_env.h"
#include "testsupport/sessionbus/sessionbus.h"
#include "testsupport/temp_home.h"

namespace zolt::shell::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// What the fake service was asked to show.
struct Shown {
  std::uint32_t id = 0;
  std::string title{};
  std::string body{};
  std::vector<std::string> actions{};  // Key, label, key, label, ...
  std::string placeholder{};           // The reply field's hint.
};

// A notification service on a private session bus: records Notify, answers
// ids from 1, and emits the signals a user's clicks would.
class FakeService {
 public:
  FakeService() {
    auto started = bus_.Start();
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return;
    }
    address = *started;
    loop_.Run([this] {
      owner_ = testsupport::ConnectForTest(address);
      other_ = testsupport::ConnectForTest(address);
      if (owner_ == nullptr || other_ == nullptr) return;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<FakeService*>(self)->Record(params);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", static_cast<FakeService*>(self)->last_id_));
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(owner_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      EXPECT_TRUE(testsupport::OwnNameForTest(owner_, "org.freedesktop.Notifications"));
    });
  }
  ~FakeService() {
    loop_.Run([this] {
      if (owner_ != nullptr) g_object_unref(owner_);
      if (other_ != nullptr) g_object_unref(other_);
    });
  }

  std::vector<Shown> shown() {
    const std::lock_guard lock(mu_);
    return shown_;
  }

  // A signal as the service (or, with `foreign`, another client of the bus)
  // sends it; returns once the bus has routed it.
  void Emit(const char* member, GVariant* params, bool foreign = false) {
    loop_.Run([&] {
      GDBusConnection* from = foreign ? other_ : owner_;
      g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                    member, params, nullptr);
      // A round trip with the bus: it has routed the signal before it answers.
      GVariant* id = g_dbus_connection_call_sync(from, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (id != nullptr) g_variant_unref(id);
    });
  }

  std::string address;

 private:
  void Record(GVariant* params) {
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &timeout);
    Shown s{.id = ++last_id_, .title = title, .body = body};
    for (const gchar* a = nullptr; g_variant_iter_next(actions, "&s", &a);) s.actions.emplace_back(a);
    g_variant_iter_free(actions);
    const gchar* placeholder = nullptr;
    if (g_variant_lookup(hints, "x-kde-reply-placeholder-text", "&s", &placeholder)) s.placeholder = placeholder;
    g_variant_unref(hints);
    const std::lock_guard lock(mu_);
    shown_.push_back(std::move(s));
  }

  testsupport::SessionBus bus_;
  glibloop::LoopThread loop_;
  GDBusConnection* owner_ = nullptr;
  GDBusConnection* other_ = nullptr;
  std::uint32_t last_id_ = 0;  // On the loop's thread.
  std::mutex mu_;
  std::vector<Shown> shown_;  // Guarded by mu_.
};

// The responses the callback received.
struct Responses {
  void operator()(const NotificationResult& r) {
    const std::lock_guard lock(mu);
    seen.push_back(r);
    cv.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds within = 1min) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return seen.size() >= count; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NotificationResult> seen;
};

json Payload(const std::string& key) { return json::parse(base64::Decode(key).value_or("null"), nullptr, false); }

struct Rig {
  Rig() : env("DBUS_SESSION_BUS_ADDRESS", service.address) {}
  FakeService service;
  testsupport::ScopedEnv env;
  testsupport::TempHome home;
  shelllog::DefaultOutput output;
  shelllog::Logger log{output};
  std::filesystem::path file = home.root() / "config" / "notification-categories.json";
};

bool NoDbus() { return ::access(testsupport::kDbusDaemonForTest, X_OK) != 0; }

TEST(Notifier, ACategoryGivesItsButtonsAndTheReplyFieldAndTheirAnswersComeBack) {
  if (NoDbus()) GTEST_SKIP() << "dbus-daemon is not installed";
  Rig rig;
  Notifier notifier({.categories_file = rig.file, .log = &rig.log});
  ASSERT_TRUE(notifier.Initialize().has_value());
  auto responses = std::make_shared<Responses>();
  notifier.OnResponse([responses](const NotificationResult& r) { (*responses)(r); });
  ASSERT_TRUE(notifier
                  .RegisterCategory({.id = "chat",
                                     .actions = {{.id = "open", .title = "Open"}, {.id = "mute", .title = "Mute"}},
                                     .has_reply_field = true,
                                     .reply_placeholder = "Say something",
                                     .reply_button_title = "Send"})
                  .has_value());
  const runtime::NotificationOptions options{
      .id = "n1", .title = "New message", .body = "hello", .category_id = "chat", .data = R"({"room":"r1"})"};
  ASSERT_TRUE(notifier.SendWithActions(options).has_value());

  const std::vector<Shown> shown = rig.service.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "New message");
  EXPECT_EQ(shown[0].body, "hello");
  // The body, two buttons and the reply field, which comes last.
  ASSERT_EQ(shown[0].actions.size(), 8u);
  EXPECT_EQ(shown[0].actions[0], "default");
  EXPECT_EQ(Payload(shown[0].actions[2])["action"], "open");
  EXPECT_EQ(shown[0].actions[3], "Open");
  EXPECT_EQ(Payload(shown[0].actions[4])["action"], "mute");
  EXPECT_EQ(Payload(shown[0].actions[4])["payload"],
            json::parse(R"({"id":"n1","title":"New message","body":"hello","categoryId":"chat","data":{"room":"r1"}})"));
  EXPECT_EQ(shown[0].actions[6], "inline-reply");
  EXPECT_EQ(shown[0].actions[7], "Send");
  EXPECT_EQ(shown[0].placeholder, "Say something");

  // Another client of the bus cannot answer for the service, nor can the
  // service answer with a button it was not given or for another id.
  rig.service.Emit("ActionInvoked", g_variant_new("(us)", shown[0].id, shown[0].actions[2].c_str()), true);
  rig.service.Emit("ActionInvoked", g_variant_new("(us)", shown[0].id, "forged"));
  rig.service.Emit("ActionInvoked", g_variant_new("(us)", shown[0].id + 7, "default"));
  rig.service.Emit("ActionInvoked", g_variant_new("(us)", shown[0].id, shown[0].actions[4].c_str()));
  rig.service.Emit("NotificationReplied", g_variant_new("(us)", shown[0].id, "on my way"));
  rig.service.Emit("ActionInvoked", g_variant_new("(us)", shown[0].id, "default"));
  ASSERT_TRUE(responses->WaitFor(3));
  EXPECT_FALSE(responses->WaitFor(4, 300ms));
  const std::lock_guard lock(responses->mu);
  std::map<std::string, NotificationResponse> by_action;
  for (const NotificationResult& r : responses->seen) {
    EXPECT_FALSE(r.error.has_value());
    by_action[r.response.action_identifier] = r.response;
  }
  ASSERT_EQ(by_action.size(), 3u);
  EXPECT_EQ(by_action["mute"].id, "n1");
  EXPECT_EQ(by_action["mute"].category_id, "chat");
  EXPECT_EQ(json::parse(by_action["mute"].user_info), json::parse(R"({"room":"r1"})"));
  EXPECT_EQ(by_action["TEXT_REPLY"].user_text, "on my way");
  EXPECT_EQ(by_action["DEFAULT_ACTION"].title, "New message");
}

TEST(Notifier, CategoriesOutliveTheRunOwnerOnlyAndAnUnknownOneSendsWithoutButtons) {
  if (NoDbus()) GTEST_SKIP() << "dbus-daemon is not installed";
  Rig rig;
  {
    Notifier first({.categories_file = rig.file, .log = &rig.log});
    ASSERT_TRUE(first.Initialize().has_value());
    ASSERT_TRUE(first.RegisterCategory({.id = "a", .actions = {{.id = "x", .title = "X"}}}).has_value());
    ASSERT_TRUE(first.RegisterCategory({.id = "b", .actions = {{.id = "y", .title = "Y"}}}).has_value());
    ASSERT_TRUE(first.RemoveCategory("b").has_value());
  }
  struct stat info{};
  ASSERT_EQ(::stat(rig.file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Notifier second({.categories_file = rig.file, .log = &rig.log});
  ASSERT_TRUE(second.Initialize().has_value());
  ASSERT_TRUE(second.SendWithActions({.id = "1", .title = "t", .category_id = "a"}).has_value());
  ASSERT_TRUE(second.SendWithActions({.id = "2", .title = "t", .category_id = "b"}).has_value());
  ASSERT_TRUE(second.SendWithActions({.id = "3", .title = "t"}).has_value());
  const std::vector<Shown> shown = rig.service.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].actions.size(), 4u);
  EXPECT_EQ(shown[1].actions, (std::vector<std::string>{"default", ""}));
  EXPECT_EQ(shown[2].actions, (std::vector<std::string>{"default", ""}));

  std::ofstream(rig.file) << "{not json";
  Notifier third({.categories_file = rig.file, .log = &rig.log});
  auto loaded = third.Initialize();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Text().starts_with("failed to parse notification categories from ")) << loaded.error().Text();
}

TEST(Notifier, DataThatIsNoObjectIsRefusedBeforeAnythingIsShown) {
  if (NoDbus()) GTEST_SKIP() << "dbus-daemon is not installed";
  Rig rig;
  Notifier notifier({.categories_file = rig.file, .log = &rig.log});
  ASSERT_TRUE(notifier.Initialize().has_value());
  auto sent = notifier.Send({.id = "1", .title = "t", .data = "[1]"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "failed to encode notification payload: data is not a JSON object");
  EXPECT_TRUE(rig.service.shown().empty());
}

TEST(Notifier, WithoutASessionBusNothingIsShownAndNothingFails) {
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testsupport::TempHome home;
  shelllog::DefaultOutput output;
  shelllog::Logger log{output};
  Notifier notifier({.categories_file = home.root() / "categories.json", .log = &log});
  EXPECT_TRUE(notifier.Initialize().has_value());
  EXPECT_TRUE(notifier.Send({.id = "1", .title = "t"}).has_value());
}

}  // namespace
}  // namespace zolt::shell::notify
