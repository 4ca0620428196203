#pragma once
// Content types of served files.
#include <string>
#include <string_view>

namespace zolt::assetserver {

// The type of `file_name` holding `data` (only its first 512 bytes are
// looked at): from the extension table of the common web types; else what was
// found for this name before; else detected by magic numbers, then by the
// WHATWG sniffing rules, "application/octet-stream" when neither knows. A
// detected type is remembered per name for the life of the process. Never
// empty. Any thread (one process-wide lock).
std::string GetMimetype(std::string_view file_name, std::string_view data);

// The WHATWG MIME sniffing result for the first 512 bytes of `data`:
// "text/html; charset=utf-8" for markup, "text/plain; charset=utf-8" for text
// without binary bytes, the signature's type for known binary formats, else
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace zolt::assetserver
