#pragma once
// The shell's message box: a GTK message dialog on the process's GTK loop,
// kept above other windows and transient for the main window when it is
// shown. It answers with the label of the pressed button.
//
// Thread-safety: any thread but the GTK loop's; several boxes may be open at
// once, each call waiting for its own.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/contract/errors/result.h"
#include "shell/runtime/frontend.h"

namespace zolt::shell::dialogs {

enum class MessageButtons { kOk, kYesNo };

struct MessageStyle {
  enum class Icon { kNone, kInfo, kWarning, kError, kQuestion } icon = Icon::kNone;
  MessageButtons buttons = MessageButtons::kOk;
  bool no_is_default = false;
};

// "info", "warning", "error" and "question" have their icons; a question
// asks Yes or No, with No the default when `default_button` is "no" in any
// case and with blanks around it; any other type is a plain OK box.
MessageStyle StyleFor(const runtime::MessageDialogOptions& options);

// Shows the box and waits: "Ok", "Yes" or "No"; "" when a question was
// closed without an answer or the box could not be shown. A title or
// message holding a zero character is an error, and nothing is shown.
Result<std::string> ShowMessage(const runtime::MessageDialogOptions& options,
                                std::optional<std::uint32_t> parent_window);

}  // namespace zolt::shell::dialogs
