#pragma once
// JSON checks and repair for settings files, kept private to the transactions.
// They work on the text itself so that every value other than the top-level
// key order keeps the form it was written in (numbers, nested key order,
// escapes). Thread-safety: pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::settingslock::internal {

// The document is one JSON object and nothing else (white space aside). The
// literal null is not an object.
bool IsSettingsObject(std::string_view text);

// When `text` starts with a complete JSON object (not null) and what follows it
// is not another complete JSON value (trailing garbage, a cut-off value, or
// nothing), that object re-encoded: top-level keys in ascending byte order
// (the last of duplicate keys wins), each value compacted, with `<`, `>`, `&`,
// U+2028 and U+2029 inside strings written as \u escapes and each byte that is
// not valid UTF-8 as U+FFFD, laid out one element a line indented by two
// spaces per level for the first four levels (deeper ones stay compact, so the
// result is never much longer than `text`), and a final line feed. A repaired
// text repairs to itself. Otherwise nullopt.
std::optional<std::string> RepairFirstObject(std::string_view text);

}  // namespace zolt::settingslock::internal
