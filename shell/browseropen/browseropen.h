#pragma once
// Opening a link from the page in the user's browser: the frontend's
// BrowserOpenURL. Only http(s) URLs with a host and mailto: links pass, and
// nothing that could pass as something else: no NUL, control or invisible
// characters, no shell metacharacters (blanks included). What is opened is
// the URL's canonical text, with the bytes a path may not hold escaped. The
// opener is xdg-open run by argv, never through a shell.
//
// Thread-safety: any thread; blocks while the opener runs (at most 10 s).

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::browseropen {

// The canonical text of `url` when it may be opened. The first rule it breaks
// gives the error: "null bytes not allowed in URL", "invalid URL format:
// <cause>", "scheme not allowed", "missing host for <scheme> URL", "control
// character at position <byte offset> not allowed", "shell metacharacters not
// allowed", "unicode dangerous characters not allowed".
Result<std::string> ValidateAndSanitizeURL(std::string_view url);

// Validates and opens `url`. A refused URL logs "Invalid URL <url>" (with the
// reason), a failed opener "Unable to open default system browser" (with the
// cause), at error level; nothing is returned.
void BrowserOpenURL(std::string_view url, shelllog::Logger& log);

}  // namespace zolt::shell::browseropen
