#pragma once
// Finding command-line tools (git, gh, ...) on a widened search path, hidden
// commands and child environments that carry it, and whether a tool is
// installed, with a short-lived cache.
//
// The widened path is the process's PATH followed by the tool directories of
// SearchDirs. Lookups never search a relative PATH entry (it would name
// whatever the working directory holds), so tools always run by an absolute
// path or by the system's own search.
//
// Nothing here returns an error. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::execpath {

// The tool directories, in order: ~/.local/bin and ~/.cargo/bin (when the home
// directory is known), /opt/homebrew/bin, /usr/local/bin, then the PATH
// directories of the Git runtime beside the program. The home directory is
// read on every call.
std::vector<std::string> SearchDirs();

// `value` (a PATH value, entries split at ":") with empty and repeated
// entries dropped (exact comparison), followed by the search directories not
// yet in it.
std::string AugmentPATH(std::string_view value);

// The first `directory/name` that exists, is no directory and is executable,
// trying the directories in order; empty directories and relative ones are
// skipped. Empty when none matches or `name` is empty.
std::string LookupInDirs(std::string_view name, const std::vector<std::string>& dirs);

// A name with a directory part unchanged; otherwise its path on the widened
// PATH, or the name unchanged when it is not there.
std::string ResolveCommand(std::string_view name);

// A copy of `env` (nullopt: this process's environment) whose first PATH
// assignment, its name matched without regard to case and kept as written,
// carries the widened value; "PATH=" and the widened empty value is appended
// when there is none.
std::vector<std::string> AugmentedEnv(const std::optional<std::vector<std::string>>& env = std::nullopt);

// A hidden command for `name`, resolved on the widened PATH, bound to
// `context`, with the widened environment.
sysproc::Cmd CommandContext(const ctx::Context& context, std::string_view name, std::vector<std::string> args);

}  // namespace zolt::execpath
