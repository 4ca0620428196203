#pragma once
// The quoted form of a text in messages ("%q"): between double quotes, with
// `"` and `\` escaped by a backslash, \a \b \f \n \r \t \v for those controls,
// \xHH for other controls, DEL and each byte that is not valid UTF-8, and
// \uHHHH or \UHHHHHHHH for characters that are not printable (printable:
// letters, marks, numbers, punctuation, symbols and the ASCII space). Pure;
// any thread.

#include <string>
#include <string_view>

namespace zolt::quote {

std::string Quote(std::string_view text);

}  // namespace zolt::quote
