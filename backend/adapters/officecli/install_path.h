#pragma once
// Where the OfficeCLI executable is found: a path relative to the user's home
// directory, refused when it is absolute or climbs out of the home. Executables
// carry no suffix here, so the install path is the home-relative path itself.
//
// Thread-safety: any thread.

#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::officecli {

// The home directory joined with `relative` after lexical cleaning. Errors:
// "installPathFromHome is empty", "installPathFromHome %q must be relative to
// $HOME", "installPathFromHome %q escapes $HOME" (also for a first name that
// merely begins with ".."), "resolve $HOME: <cause>".
Result<std::string> resolveHomeRelativePath(std::string_view relative);

// The absolute executable path for `relative` (resolveHomeRelativePath).
Result<std::string> ResolveInstallPath(std::string_view relative);

}  // namespace zolt::officecli
