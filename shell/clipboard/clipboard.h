#pragma once
// Plain text on the desktop's clipboard, through GTK on the process's GTK
// loop. The loop serves text this program put there for as long as the
// program runs (without a clipboard manager it goes with the program).
//
// Thread-safety: any thread but the GTK loop's.

#include <string>

#include "backend/contract/errors/result.h"

namespace zolt::shell::clipboard {

// Longest text read, in UTF-16 units; longer text is cut at a character.
inline constexpr std::size_t kMaxTextUnits = 1'048'576;

// The clipboard's text (UTF-8). Errors: the clipboard holds no text (an
// image, say, or nothing), its owner did not answer within a second, no
// display.
Result<std::string> GetText();

// Puts `text` (UTF-8) on the clipboard.
Result<void> SetText(std::string text);

}  // namespace zolt::shell::clipboard
