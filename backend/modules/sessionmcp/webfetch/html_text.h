#pragma once
// Readable text out of an HTML page: the text of the page in document
// order, blocks on lines of their own, scripts and styles left out, and each
// link followed by its target in parentheses ("docs (/guide)"). Pure
// functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolt::sessionmcp::webfetch {

// Text gathered before the extraction stops.
inline constexpr std::size_t kMaxTextBytes = 32 * 1024;
// Link targets longer than this are left out.
inline constexpr std::size_t kMaxLinkTargetBytes = 512;

// Whether `bytes`, after a UTF-8 byte-order mark and leading white space,
// start with "<".
bool LooksLikeHTML(std::string_view bytes);

struct ExtractedText {
  std::string text;           // Trimmed.
  bool stopped_early = false;  // The text passed kMaxTextBytes before the page ended.
};

// The text of the UTF-8 page `html`. Only as much of the page is parsed as
// the text needs, so a long page costs about as much as its first part.
ExtractedText HtmlToText(std::string_view html);

}  // namespace zolt::sessionmcp::webfetch
