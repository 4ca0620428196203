#include "backend/modules/sessionmcp/webfetch/charset.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include "backend/modules/sessionmcp/webfetch/content_type.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sessionmcp::webfetch {
namespace {

constexpr size_t kPrescanBytes = 1024;
constexpr const char* kUTF8 = "UTF-8";
constexpr const char* kWindows1252 = "windows-1252";

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Labels whose meaning on the web differs from ICU's, or that ICU lacks.
struct Alias {
  std::string_view label;
  std::string_view encoding;  // "" for labels no page may use.
};
constexpr std::array kAliases{
    Alias{"ansi_x3.4-1968", kWindows1252}, Alias{"ascii", kWindows1252},      Alias{"cp1252", kWindows1252},
    Alias{"cp819", kWindows1252},          Alias{"csisolatin1", kWindows1252}, Alias{"ibm819", kWindows1252},
    Alias{"iso-8859-1", kWindows1252},     Alias{"iso-ir-100", kWindows1252},  Alias{"iso8859-1", kWindows1252},
    Alias{"iso88591", kWindows1252},       Alias{"iso_8859-1", kWindows1252},  Alias{"iso_8859-1:1987", kWindows1252},
    Alias{"l1", kWindows1252},             Alias{"latin1", kWindows1252},      Alias{"us-ascii", kWindows1252},
    Alias{"x-cp1252", kWindows1252},       Alias{"chinese", "GBK"},            Alias{"csgb2312", "GBK"},
    Alias{"csiso58gb231280", "GBK"},       Alias{"gb2312", "GBK"},             Alias{"gb_2312", "GBK"},
    Alias{"gb_2312-80", "GBK"},            Alias{"gbk", "GBK"},                Alias{"iso-ir-58", "GBK"},
    Alias{"x-gbk", "GBK"},                 Alias{"utf-16", "UTF-16LE"},        Alias{"utf-16le", "UTF-16LE"},
    Alias{"utf-16be", "UTF-16BE"},         Alias{"unicode-1-1-utf-8", kUTF8},  Alias{"utf8", kUTF8},
    Alias{"x-user-defined", ""},           Alias{"replacement", ""},           Alias{"iso-2022-kr", ""},
    Alias{"hz-gb-2312", ""},               Alias{"iso-2022-cn", ""},           Alias{"iso-2022-cn-ext", ""},
};

bool IsBlank(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// The encoding a label names, or nullopt when no usable encoding has it.
std::optional<std::string> EncodingOf(std::string_view label_text) {
  const std::string label = ascii::Lower(ascii::TrimSpace(label_text));
  if (label.empty()) return std::nullopt;
  for (const Alias& alias : kAliases) {
    if (alias.label == label) {
      if (alias.encoding.empty()) return std::nullopt;
      return std::string(alias.encoding);
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  const Converter converter(ucnv_open(label.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  return label;
}

// Reads the markup of a page's first bytes the way browsers do before they
// know the encoding: just enough to find a <meta> charset declaration.
class Prescan {
 public:
  explicit Prescan(std::string_view bytes) : s_(bytes) {}

  std::optional<std::string> Run() {
    while (pos_ < s_.size()) {
      if (At("<!--")) {
        const size_t end = s_.find("-->", pos_ + 2);
        if (end == std::string_view::npos) return std::nullopt;
        pos_ = end + 3;
        continue;
      }
      if (AtFold("<meta") && pos_ + 5 < s_.size() && (IsBlank(Byte(pos_ + 5)) || s_[pos_ + 5] == '/')) {
        pos_ += 5;
        if (auto found = Meta()) return found;
        continue;
      }
      if (At("<") && pos_ + 1 < s_.size() &&
          (IsLetter(Byte(pos_ + 1)) || (s_[pos_ + 1] == '/' && pos_ + 2 < s_.size() && IsLetter(Byte(pos_ + 2))))) {
        while (pos_ < s_.size() && !IsBlank(Byte(pos_)) && s_[pos_] != '>') ++pos_;
        while (Attribute()) {
        }
        ++pos_;
        continue;
      }
      if (At("<!") || At("</") || At("<?")) {
        const size_t end = s_.find('>', pos_ + 2);
        if (end == std::string_view::npos) return std::nullopt;
        pos_ = end + 1;
        continue;
      }
      ++pos_;
    }
    return std::nullopt;
  }

 private:
  static bool IsLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
  unsigned char Byte(size_t i) const { return static_cast<unsigned char>(s_[i]); }
  bool At(std::string_view text) const { return s_.substr(pos_).starts_with(text); }
  bool AtFold(std::string_view text) const {
    return s_.size() - pos_ >= text.size() && ascii::EqualFold(s_.substr(pos_, text.size()), text);
  }

  // The attributes of one <meta> tag; the encoding it declares, if any.
  std::optional<std::string> Meta() {
    std::vector<std::string> seen;
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    std::optional<std::string> charset;
    while (auto attribute = Attribute()) {
      const auto& [name, value] = *attribute;
      if (std::ranges::find(seen, name) != seen.end()) continue;
      seen.push_back(name);
      if (name == "http-equiv" && value == "content-type") {
        got_pragma = true;
      } else if (name == "content" && !charset) {
        if (auto declared = CharsetFromContent(value)) {
          charset = EncodingOf(*declared);
          if (charset) need_pragma = true;
        }
      } else if (name == "charset") {
        charset = EncodingOf(value);
        need_pragma = false;
      }
    }
    ++pos_;
    if (!need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
    if (*charset == "UTF-16LE" || *charset == "UTF-16BE") return kUTF8;
    return charset;
  }

  // The next attribute of a tag, names and values lower-cased; nullopt at
  // the tag's end or the end of the bytes.
  std::optional<std::pair<std::string, std::string>> Attribute() {
    while (pos_ < s_.size() && (IsBlank(Byte(pos_)) || s_[pos_] == '/')) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] == '>') return std::nullopt;
    std::string name;
    std::string value;
    while (true) {
      if (pos_ >= s_.size()) return std::nullopt;
      const char c = s_[pos_];
      if (c == '=' && !name.empty()) break;
      if (IsBlank(static_cast<unsigned char>(c))) {
        while (pos_ < s_.size() && IsBlank(Byte(pos_))) ++pos_;
        if (pos_ >= s_.size()) return std::nullopt;
        if (s_[pos_] != '=') return std::pair{name, value};
        break;
      }
      if (c == '/' || c == '>') return std::pair{name, value};
      name += static_cast<char>(ascii::Lower(std::string_view(&c, 1))[0]);
      ++pos_;
    }
    ++pos_;  // The "=".
    while (pos_ < s_.size() && IsBlank(Byte(pos_))) ++pos_;
    if (pos_ >= s_.size()) return std::nullopt;
    const char first = s_[pos_];
    if (first == '"' || first == '\'') {
      const size_t end = s_.find(first, pos_ + 1);
      if (end == std::string_view::npos) return std::nullopt;
      value = ascii::Lower(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return std::pair{name, value};
    }
    if (first == '>') return std::pair{name, value};
    const size_t start = pos_;
    while (pos_ < s_.size() && !IsBlank(Byte(pos_)) && s_[pos_] != '>') ++pos_;
    if (pos_ >= s_.size()) return std::nullopt;
    value = ascii::Lower(s_.substr(start, pos_ - start));
    return std::pair{name, value};
  }

  // The charset label inside a content="text/html; charset=..." value.
  static std::optional<std::string> CharsetFromContent(std::string_view value) {
    size_t pos = 0;
    while (true) {
      const size_t at = value.find("charset", pos);
      if (at == std::string_view::npos) return std::nullopt;
      pos = at + 7;
      while (pos < value.size() && IsBlank(static_cast<unsigned char>(value[pos]))) ++pos;
      if (pos < value.size() && value[pos] == '=') break;
    }
    ++pos;
    while (pos < value.size() && IsBlank(static_cast<unsigned char>(value[pos]))) ++pos;
    if (pos >= value.size()) return std::nullopt;
    const char quote = value[pos];
    if (quote == '"' || quote == '\'') {
      const size_t end = value.find(quote, pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(value.substr(pos + 1, end - pos - 1));
    }
    size_t end = pos;
    while (end < value.size() && !IsBlank(static_cast<unsigned char>(value[end])) && value[end] != ';') ++end;
    return std::string(value.substr(pos, end - pos));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The encoding a byte-order mark names, and the mark's length.
std::optional<std::pair<std::string, size_t>> ByteOrderMark(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::pair{std::string(kUTF8), size_t{3}};
  if (body.starts_with("\xFE\xFF")) return std::pair{std::string("UTF-16BE"), size_t{2}};
  if (body.starts_with("\xFF\xFE")) return std::pair{std::string("UTF-16LE"), size_t{2}};
  return std::nullopt;
}

// Whether `head` is UTF-8 with at least one non-ASCII character; a character
// cut by the end of `head` is allowed.
bool LooksUTF8(std::string_view head) {
  head = TrimTornTailRune(head);
  return utf8::ValidUTF8(head) && std::ranges::any_of(head, [](char c) { return (c & 0x80) != 0; });
}

// Writes U+FFFD for every byte sequence the encoding cannot map.
void SubstituteReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                           UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;
  static constexpr UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

std::optional<std::string> Convert(std::string_view bytes, const std::string& encoding) {
  UErrorCode status = U_ZERO_ERROR;
  const Converter converter(ucnv_open(encoding.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), SubstituteReplacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Pages in the common encodings give at most one UTF-16 unit a byte; the
  // rare one that gives more is converted again into the room it asked for.
  std::vector<UChar> units(bytes.size() + 8);
  int32_t length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.resize(static_cast<size_t>(length) + 1);
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter.get());
    length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<size_t>(length) * 3, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

std::string SniffEncoding(std::string_view body, std::string_view content_type) {
  if (auto mark = ByteOrderMark(body)) return mark->first;
  if (auto media = ParseMediaType(content_type)) {
    if (auto label = media->Parameter("charset")) {
      if (auto encoding = EncodingOf(*label)) return *encoding;
    }
  }
  const std::string_view head = body.substr(0, kPrescanBytes);
  if (auto declared = Prescan(head).Run()) return *declared;
  return LooksUTF8(head) ? kUTF8 : kWindows1252;
}

std::string DecodeToUTF8(std::string_view body, std::string_view content_type) {
  if (body.empty()) return std::string(body);
  const std::string encoding = SniffEncoding(body, content_type);
  std::string_view content = body;
  if (auto mark = ByteOrderMark(body); mark && mark->first == encoding) content.remove_prefix(mark->second);
  auto converted = Convert(content, encoding);
  if (!converted) return std::string(body);
  if (converted->size() > kMaxDecodedBytes) {
    converted->resize(TrimTornTailRune(std::string_view(*converted).substr(0, kMaxDecodedBytes)).size());
  }
  return std::move(*converted);
}

std::string_view TrimTornTailRune(std::string_view text) {
  for (int dropped = 0; dropped < 3 && !text.empty(); ++dropped) {
    // The last character starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const utf8::DecodedRune last = utf8::DecodeRune(text.substr(start));
    if (last.valid && start + last.length == text.size()) break;
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace zolt::sessionmcp::webfetch
