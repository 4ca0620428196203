#pragma once
// The user's confirmation before an imported session is bound to a local
// folder: a native question dialog, in the user's language, shown in the
// window the page is attached to. Without such a window nothing is shown and
// the answer is "workspace_authority_unavailable".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/workspaceauthority/records.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::sessionimport {

// A question dialog; the answer is the text of the chosen button.
struct QuestionDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // In display order.
  std::string default_button;
  std::string cancel_button;
};
// Shows the dialog and blocks until the user answers.
using ShowDialog = std::function<Result<std::string>(const QuestionDialog& dialog)>;
// The dialog of the attached window; empty while no window is attached.
using WindowDialog = std::function<ShowDialog()>;

struct WorkspaceDialogTexts {
  std::string_view title;
  std::string_view message;  // Two "%s": the session id, then the folder.
  std::string_view confirm;
  std::string_view cancel;
};

// The user's language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG (the first
// set one), as its lower-case language code ("es" of "es_ES.UTF-8").
std::string DetectLanguage();
// The texts for `language`; English for every language without its own.
const WorkspaceDialogTexts& WorkspaceDialogTextsFor(std::string_view language);
// The dialog that asks to bind `request`'s session to its candidate folder.
QuestionDialog WorkspaceDialog(const workspaceauthority::ConfirmRequest& request, std::string_view language);

// Asks the user through `window` in the detected language. True only when
// the confirm button was chosen; "workspace_authority_unavailable" without a
// window or with an ended context; the context's error when it ended while
// the dialog was open.
Result<bool> ConfirmImportedWorkspace(const ctx::Context& context, const workspaceauthority::ConfirmRequest& request,
                                      const WindowDialog& window);

}  // namespace zolt::sessionimport
