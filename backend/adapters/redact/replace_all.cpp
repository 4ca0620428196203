#include "backend/adapters/redact/replace_all.h"

#include <re2/re2.h>

#include <vector>

#include "backend/primitives/utf8/utf8.h"

namespace zolt::redact::internal {
namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// The text the engine searches: `text` itself when it is valid UTF-8, else a
// copy with each invalid byte spelled as U+FFFD, plus the offset in `text` of
// every offset of the copy.
struct Subject {
  std::string_view view;
  std::string copy;
  std::vector<std::size_t> origin;  // Empty when view is `text`.

  explicit Subject(std::string_view text) : view(text) {
    if (utf8::ValidUTF8(text)) return;
    copy.reserve(text.size() + 16);
    origin.reserve(text.size() + 17);
    std::size_t at = 0;
    while (at < text.size()) {
      const utf8::DecodedRune r = utf8::DecodeRune(text.substr(at));
      const std::string_view bytes = r.valid ? text.substr(at, r.length) : kReplacementUTF8;
      copy.append(bytes);
      origin.insert(origin.end(), bytes.size(), at);
      at += r.length;
    }
    origin.push_back(text.size());
    view = copy;
  }

  std::size_t Origin(std::size_t offset) const { return origin.empty() ? offset : origin[offset]; }
};

void Expand(std::string& out, std::string_view rewrite, std::string_view text, const Subject& subject,
            const std::vector<re2::StringPiece>& groups) {
  std::size_t i = 0;
  while (i < rewrite.size()) {
    if (rewrite.compare(i, 2, "${") == 0) {
      const std::size_t close = rewrite.find('}', i + 2);
      std::size_t group = 0;
      for (std::size_t d = i + 2; d < close; ++d) group = group * 10 + static_cast<std::size_t>(rewrite[d] - '0');
      if (group < groups.size() && groups[group].data() != nullptr) {
        const auto start = static_cast<std::size_t>(groups[group].data() - subject.view.data());
        const std::size_t from = subject.Origin(start);
        out.append(text.substr(from, subject.Origin(start + groups[group].size()) - from));
      }
      i = close + 1;
      continue;
    }
    out += rewrite[i++];
  }
}

}  // namespace

std::string ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view rewrite) {
  const Subject subject(text);
  const std::string_view s = subject.view;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  std::size_t last_end = 0;  // Offsets in `s`.
  std::size_t search = 0;
  bool replaced = false;
  while (search <= s.size()) {
    if (!re.Match(s, search, s.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      break;
    }
    if (!replaced) {
      out.reserve(text.size());
      replaced = true;
    }
    const auto start = static_cast<std::size_t>(groups[0].data() - s.data());
    const std::size_t end = start + groups[0].size();
    out.append(text.substr(subject.Origin(last_end), subject.Origin(start) - subject.Origin(last_end)));
    if (end > last_end || start == 0) Expand(out, rewrite, text, subject, groups);
    last_end = end;
    // Move on by at least one character, past the match when it is longer.
    const std::size_t width = utf8::DecodeRune(s.substr(search)).length;
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      search++;
    } else {
      search = end;
    }
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(subject.Origin(last_end)));
  return out;
}

}  // namespace zolt::redact::internal
