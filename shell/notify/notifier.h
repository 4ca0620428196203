#pragma once
// Desktop notifications of the window shell over the session bus's
// notification service: plain ones, ones with the buttons and the reply field
// of a named category, the categories kept in an owner-only file across
// runs, and the user's response (which button, what reply) handed to one
// callback. Without a session bus nothing is shown and nothing fails: the
// first send says so once in the log.
//
//   Notifier n({.categories_file = config / "notification-categories.json", .log = &log});
//   TRY(n.Initialize());
//   n.OnResponse([](const NotificationResult& r) { ... });   // on a task of its own
//   TRY(n.RegisterCategory({.id = "reply", .actions = {...}, .has_reply_field = true}));
//   TRY(n.SendWithActions({.id = "n1", .title = "Build done", .category_id = "reply"}));
//
// Each button and the notification's body carry the send's options as the
// Base64 of the JSON {"action": <button>, "payload": <options>}. Responses
// are taken only from the service that currently owns the notifications name
// and only for notifications and buttons this object sent; reply text is
// the user's data, never interpreted.
//
// Thread-safety: any thread. The bus's signals are read on a thread of the
// object's own, which the destructor ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/contract/errors/result.h"
#include "shell/runtime/frontend.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::notify {

inline constexpr std::string_view kDefaultAction = "DEFAULT_ACTION";
inline constexpr std::string_view kTextReply = "TEXT_REPLY";

struct NotificationResponse {
  std::string id{};
  std::string action_identifier{};
  std::string category_id{};
  std::string title{};
  std::string subtitle{};
  std::string body{};
  std::string user_text{};
  std::string user_info{};  // The send's data as JSON text; empty: none.
};

struct NotificationResult {
  NotificationResponse response{};
  std::optional<Error> error{};
};

class Notifier {
 public:
  struct Options {
    std::filesystem::path categories_file;
    shelllog::Logger* log = nullptr;  // Not owned; outlives the notifier.
    std::string app_name = "Zolt";
  };

  explicit Notifier(Options options);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Connects to the session bus, listens for responses and loads the saved
  // categories. Errors: "failed to parse notification categories from <file>:
  // <cause>" (the table stays empty), the file's read error. A missing bus is
  // no error. A second call starts over.
  Result<void> Initialize();
  // The options' title and body; their other fields travel in the payload.
  // Errors: "failed to encode notification payload: <cause>" (data that is no
  // JSON object), the service's.
  Result<void> Send(const runtime::NotificationOptions& options);
  // Send with one button per action of the options' category and, when it has
  // one, the reply field last. An unknown or empty category logs "Category
  // '<id>' not found, sending basic notification without actions" and sends
  // without buttons.
  Result<void> SendWithActions(const runtime::NotificationOptions& options);
  // Puts or removes a category and saves the table (owner-only, written
  // whole); the save's error is the result.
  Result<void> RegisterCategory(const runtime::NotificationCategory& category);
  Result<void> RemoveCategory(const std::string& id);
  // Replaces the response callback. It runs on a task of its own per
  // response; a panic inside ends only that task.
  void OnResponse(std::function<void(const NotificationResult&)> callback);

 private:
  struct State;
  Result<void> SendWith(const runtime::NotificationOptions& options, const runtime::NotificationCategory* category);

  const Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace zolt::shell::notify
