#pragma once
// Replacement of every match of a pattern, for this module's files only.

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zolt::redact::internal {

// `text` with every non-overlapping match of `re`, from left to right,
// replaced by `rewrite`, in which "${N}" inserts capture group N (nothing
// when the group does not exist or did not take part). An empty match right
// after a previous match is not replaced. A byte that is not valid UTF-8 is
// matched as U+FFFD but kept as it was wherever it is not replaced, so a
// secret next to stray bytes is still found whole.
std::string ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view rewrite);

}  // namespace zolt::redact::internal
