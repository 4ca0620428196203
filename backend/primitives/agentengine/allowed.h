#pragma once
// The engine allow-list: the value of ZOLT_AGENT_ENGINES_ALLOWED that the
// engine's environment carries, and its canonical form for comparisons.
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace zolt::agentengine {

// The program's own engine.
inline constexpr std::string_view kOwnEngine = "zolt";

// An engine id: not empty, not "*", and without commas, white space or
// control characters (U+0000-U+001F, U+007F-U+009F).
bool IsEngineID(std::string_view name);

// "*" for an empty list; otherwise the trimmed engine ids of `names`, each
// once (first occurrence kept), joined by ","; "zolt" when none is left.
std::string AllowedValue(const std::vector<std::string>& names);

// The canonical form of a value: "*" stays "*"; otherwise its trimmed, non-
// empty parts other than "zolt" and "*", each once, sorted by bytes and joined
// by "," (empty text for a value naming only the program's own engine).
std::string AllowedOutcome(std::string_view value);

}  // namespace zolt::agentengine
