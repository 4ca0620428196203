#include "backend/primitives/settingslock/settings_json.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::settingslock::internal {
namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr std::size_t kMaxDepth = 10000;

// Containers nested deeper than this stay compact: indenting every level
// would make the repair of a deep document grow with the square of its depth.
constexpr int kMaxLaidOutDepth = 4;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Text inside strings, as the encoder writes it: each byte that is not part of
// valid UTF-8 becomes U+FFFD, so a repaired text repairs to itself.
// `text[i]` is a non-ASCII byte; returns the bytes it takes. Appends to `out`
// when set.
std::size_t AppendNonAscii(std::string* out, std::string_view text, std::size_t i) {
  const utf8::DecodedRune rune = utf8::DecodeRune(text.substr(i));
  if (out) *out += rune.valid ? text.substr(i, rune.length) : kReplacement;
  return rune.length;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Member {
  std::string key;       // Decoded.
  std::string_view raw;  // The value exactly as written.
};

// A strict scanner of one JSON value at a time over a text.
class Scanner {
 public:
  explicit Scanner(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= text_.size(); }

  void SkipSpace() {
    while (pos_ < text_.size() && IsJsonSpace(text_[pos_])) ++pos_;
  }

  // One complete value starting at the current position (no leading space).
  // Iterative, so that deep nesting costs no stack.
  bool Value() {
    std::vector<char> open;  // '{' or '[' of each container not yet closed.
    for (;;) {
      if (AtEnd()) return false;
      const char c = text_[pos_];
      bool opened = false;
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        if (Peek(close)) {
          ++pos_;
        } else {
          if (open.size() >= kMaxDepth) return false;
          open.push_back(c);
          if (c == '{' && !MemberKey()) return false;
          opened = true;
        }
      } else if (!Scalar()) {
        return false;
      }
      if (opened) continue;
      // A value ended: close what it completes, up to the next element.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (Peek(',')) {
          ++pos_;
          SkipSpace();
          if (open.back() == '{' && !MemberKey()) return false;
          break;
        }
        if (!Peek(open.back() == '{' ? '}' : ']')) return false;
        ++pos_;
        open.pop_back();
      }
    }
  }

  // An object at the current position; its members are collected when
  // `members` is set.
  bool Object(std::vector<Member>* members) {
    ++pos_;  // '{'
    SkipSpace();
    if (Peek('}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Peek('"')) return false;
      std::string key;
      if (!String(members ? &key : nullptr)) return false;
      SkipSpace();
      if (!Peek(':')) return false;
      ++pos_;
      SkipSpace();
      const std::size_t start = pos_;
      if (!Value()) return false;
      if (members) members->push_back({std::move(key), text_.substr(start, pos_ - start)});
      SkipSpace();
      if (Peek(',')) {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (Peek('}')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

 private:
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A member's key and colon, leaving the position at its value.
  bool MemberKey() {
    if (!Peek('"') || !String(nullptr)) return false;
    SkipSpace();
    if (!Peek(':')) return false;
    ++pos_;
    SkipSpace();
    return true;
  }

  bool Scalar() {
    switch (text_[pos_]) {
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool Number() {
    if (Peek('-')) ++pos_;
    if (Peek('0')) {
      ++pos_;
    } else if (pos_ < text_.size() && text_[pos_] >= '1' && text_[pos_] <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Peek('.')) {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u"; -1 when malformed.
  std::int32_t Hex4() {
    if (pos_ + 4 > text_.size()) return -1;
    std::int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(text_[pos_ + i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    pos_ += 4;
    return value;
  }

  // A string literal; decoded into `out` when set. Lone surrogates and bytes
  // that are not valid UTF-8 decode to U+FFFD.
  bool String(std::string* out) {
    ++pos_;  // '"'
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        pos_ += AppendNonAscii(out, text_, pos_);
        continue;
      }
      if (c != '\\') {
        if (out) *out += c;
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) return false;
      const char escape = text_[pos_++];
      char plain = 0;
      switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::int32_t code = Hex4();
          if (code < 0) return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            const std::int32_t low = Hex4();
            if (low < 0) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // The second escape stands on its own.
            }
          }
          if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
          if (out) utf8::AppendRune(*out, static_cast<char32_t>(code));
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_;
};

// A validated value without insignificant white space; inside strings `<`,
// `>`, `&`, U+2028 and U+2029 become \u escapes and bytes that are not valid
// UTF-8 U+FFFD. Everything else stays.
void AppendCompact(std::string& out, std::string_view raw) {
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (IsJsonSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      out += raw[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      i += AppendNonAscii(&out, raw, i) - 1;
    } else {
      out += c;
    }
  }
}

void NewLine(std::string& out, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += "  ";
}

// Compact JSON laid out one element a line, two spaces a level, ": " after
// keys, down to kMaxLaidOutDepth; deeper containers stay as they are. Empty
// objects and arrays stay "{}" and "[]".
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int open = 0;             // Containers open around the current position.
  bool need_indent = false;  // A laid-out container opened and has no element yet.
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      NewLine(out, open);
    }
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    const bool laid_out = open <= kMaxLaidOutDepth;  // The innermost open container.
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = ++open <= kMaxLaidOutDepth;
        break;
      case ',':
        out += c;
        if (laid_out) NewLine(out, open);
        break;
      case ':':
        out += laid_out ? ": " : ":";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else if (laid_out) {
          NewLine(out, open - 1);
        }
        --open;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

bool IsSettingsObject(std::string_view text) {
  Scanner scanner(text);
  scanner.SkipSpace();
  if (scanner.AtEnd() || text[scanner.pos()] != '{') return false;
  if (!scanner.Object(nullptr)) return false;
  scanner.SkipSpace();
  return scanner.AtEnd();
}

std::optional<std::string> RepairFirstObject(std::string_view text) {
  Scanner scanner(text);
  scanner.SkipSpace();
  if (scanner.AtEnd() || text[scanner.pos()] != '{') return std::nullopt;
  std::vector<Member> members;
  if (!scanner.Object(&members)) return std::nullopt;
  scanner.SkipSpace();
  if (!scanner.AtEnd()) {
    Scanner rest(text, scanner.pos());
    if (rest.Value()) return std::nullopt;  // A second document: not ours to drop.
  }
  std::map<std::string, std::string_view> sorted;  // std::string orders by bytes.
  for (Member& member : members) sorted.insert_or_assign(std::move(member.key), member.raw);
  std::string compact = "{";
  for (const auto& [key, raw] : sorted) {
    if (compact.size() > 1) compact += ',';
    compact += canonjson::QuoteString(key);
    compact += ':';
    AppendCompact(compact, raw);
  }
  compact += '}';
  std::string out = Indent(compact);
  out += '\n';
  return out;
}

}  // namespace zolt::settingslock::internal
