#include "shell/dialogs/messagebox.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "backend/platform/gtkthread/gtkthread.h"
#include "backend/primitives/ascii/ascii.h"
#include "shell/dialogs/owner.h"

namespace zolt::shell::dialogs {

namespace {

GtkMessageType TypeOf(MessageStyle::Icon icon) {
  switch (icon) {
    case MessageStyle::Icon::kInfo:
      return GTK_MESSAGE_INFO;
    case MessageStyle::Icon::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageStyle::Icon::kError:
      return GTK_MESSAGE_ERROR;
    case MessageStyle::Icon::kQuestion:
      return GTK_MESSAGE_QUESTION;
    case MessageStyle::Icon::kNone:
      break;
  }
  return GTK_MESSAGE_OTHER;
}

struct Answer {
  std::promise<std::string> label;
  bool answered = false;
  MessageButtons buttons = MessageButtons::kOk;
};

std::string LabelOf(gint response, MessageButtons buttons) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return "Ok";
    case GTK_RESPONSE_YES:
      return "Yes";
    case GTK_RESPONSE_NO:
      return "No";
    default:
      // Closing a box that only says OK is its one answer; a question closed
      // unanswered has none.
      return buttons == MessageButtons::kOk ? "Ok" : "";
  }
}

void Open(const runtime::MessageDialogOptions& options, MessageStyle style, std::optional<std::uint32_t> parent,
          const std::shared_ptr<Answer>& answer) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, TypeOf(style.icon),
                                          style.buttons == MessageButtons::kYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                          "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), options.title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), style.buttons == MessageButtons::kOk ? GTK_RESPONSE_OK
                                                   : style.no_is_default                ? GTK_RESPONSE_NO
                                                                                        : GTK_RESPONSE_YES);
  SetOwner(GTK_WINDOW(box), parent);
  auto* held = new std::shared_ptr<Answer>(answer);
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        Answer& a = **static_cast<std::shared_ptr<Answer>*>(data);
        if (a.answered) return;
        a.answered = true;
        a.label.set_value(LabelOf(response, a.buttons));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(box));
}

}  // namespace

MessageStyle StyleFor(const runtime::MessageDialogOptions& options) {
  using Icon = MessageStyle::Icon;
  if (options.type == "info") return {.icon = Icon::kInfo};
  if (options.type == "warning") return {.icon = Icon::kWarning};
  if (options.type == "error") return {.icon = Icon::kError};
  if (options.type == "question") {
    return {.icon = Icon::kQuestion,
            .buttons = MessageButtons::kYesNo,
            .no_is_default = ascii::EqualFold(ascii::TrimSpace(options.default_button), "no")};
  }
  return {};
}

Result<std::string> ShowMessage(const runtime::MessageDialogOptions& options,
                                std::optional<std::uint32_t> parent_window) {
  if (options.title.find('\0') != std::string::npos || options.message.find('\0') != std::string::npos) {
    return Fail("message dialog: the title or the message holds a zero character");
  }
  const MessageStyle style = StyleFor(options);
  auto answer = std::make_shared<Answer>();
  answer->buttons = style.buttons;
  std::future<std::string> label = answer->label.get_future();
  if (!gtkthread::Call([&] { Open(options, style, parent_window, answer); })) return std::string();
  return label.get();
}

}  // namespace zolt::shell::dialogs
