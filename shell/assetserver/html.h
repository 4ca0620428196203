#pragma once
// The start page rewrite: the document is parsed as HTML5 (missing html, head
// and body elements are made) and written out anew with the shell's page
// scripts as the first children of its head.
#include <string>
#include <string_view>
#include <vector>
#include "backend/contract/errors/result.h"

namespace zolt::assetserver {

// The document `html` re-serialised with one `<script src="...">` per entry
// of `script_srcs` at the start of the first head element, in the given
// order. Error: "cannot find head in HTML" (the parser always makes one, so
// only for input it cannot parse at all).
[[nodiscard]] Result<std::string> ProcessIndexHTML(std::string_view html, const std::vector<std::string>& script_srcs);

}  // namespace zolt::assetserver
