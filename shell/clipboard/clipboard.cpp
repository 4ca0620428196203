#include "shell/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>

#include "backend/platform/gtkthread/gtkthread.h"

namespace zolt::shell::clipboard {

namespace {

// Another program holding the clipboard is waited for this long.
constexpr auto kOwnerAnswer = std::chrono::seconds(1);

// `text` cut to kMaxTextUnits UTF-16 units, never inside a character.
std::string CutToLimit(std::string text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t width = bytes == 4 ? 2 : 1;  // Beyond the basic plane: a surrogate pair.
    if (units + width > kMaxTextUnits) {
      text.resize(i);
      break;
    }
    units += width;
    i += bytes;
  }
  return text;
}

}  // namespace

Result<std::string> GetText() {
  // Answered on the loop when the owner replies; the caller may have given up by then.
  auto text = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> answer = text->get_future();
  const bool shown = gtkthread::Call([text] {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* got, gpointer data) {
          auto* held = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
          (*held)->set_value(got == nullptr ? std::nullopt : std::optional<std::string>(got));
          delete held;
        },
        new std::shared_ptr<std::promise<std::optional<std::string>>>(text));
  });
  if (!shown) return Fail("clipboard: no display");
  if (answer.wait_for(kOwnerAnswer) != std::future_status::ready) {
    return Fail("clipboard: its owner did not answer in time");
  }
  std::optional<std::string> got = answer.get();
  if (!got) return Fail("clipboard: holds no text");
  return CutToLimit(std::move(*got));
}

Result<void> SetText(std::string text) {
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) return Fail("clipboard: text too long");
  if (!gtkthread::Call([&] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                               static_cast<gint>(text.size()));
      })) {
    return Fail("clipboard: no display");
  }
  return Ok();
}

}  // namespace zolt::shell::clipboard
