#pragma once
// Opening a link from the page in the user's browser: the frontend's
// BrowserOpenURL. Only http(s) URLs with a host and mailto: links pass, and
// nothing that could pass as something else: no NUL, control or invisible
// characters, no shell metacharacters. The opener is xdg-open run by argv,
// never through a shell.
//
// Thread-safety: any thread; blocks while the opener runs (at most 10 s).

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::shell::browseropen {

// The URL's scheme in lower case when it may be opened. Errors name the reason: "URL contains a NUL byte", "invalid URL: <cause>",
// "URL scheme not allowed: <scheme>", "URL has no host", "URL contains a shell
// metacharacter", "URL contains a control or invisible character".
Result<std::string> ValidateURL(std::string_view url);

// Validates and opens `url`. A refused URL logs "Invalid URL <url>" (with the
// reason), a failed opener "Unable to open default system browser" (with the
// cause), at error level; nothing is returned.
void BrowserOpenURL(std::string_view url, shelllog::Logger& log);

}  // namespace zolt::shell::browseropen
