#include "backend/modules/sidecar/gatewaystream/identity.h"

#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::gatewaystream {
namespace {

// Nesting deeper than this is refused rather than followed.
constexpr int kMaxDepth = 1000;

enum class Member { kOther, kStreamID, kGeneration, kSeq, kEventID };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Identity> Envelope() {
    Identity identity;
    SkipSpace();
    if (!Object(0, &identity)) return std::nullopt;
    SkipSpace();
    if (p_ != end_) return std::nullopt;
    return identity;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // An object; at the top level (`identity` set) its identity members are kept.
  bool Object(int depth, Identity* identity) {
    if (!Eat('{') || depth >= kMaxDepth) return false;
    SkipSpace();
    if (Eat('}')) return true;
    for (;;) {
      std::string key;
      if (!String(identity != nullptr ? &key : nullptr)) return false;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      const Member member = identity == nullptr ? Member::kOther
                            : key == "streamId"   ? Member::kStreamID
                            : key == "generation" ? Member::kGeneration
                            : key == "seq"        ? Member::kSeq
                            : key == "eventId"    ? Member::kEventID
                                                  : Member::kOther;
      if (member == Member::kOther) {
        if (!Value(depth + 1)) return false;
      } else if (!IdentityMember(member, *identity)) {
        return false;
      }
      SkipSpace();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
      SkipSpace();
    }
  }

  bool IdentityMember(Member member, Identity& identity) {
    if (Literal("null")) return true;
    if (member == Member::kStreamID || member == Member::kEventID) {
      std::string text;
      if (!String(&text)) return false;
      (member == Member::kStreamID ? identity.stream_id : identity.event_id) = std::move(text);
      return true;
    }
    // A non-negative integer that fits: no sign, fraction or exponent.
    const char* start = p_;
    std::uint64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++p_;
    }
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    (member == Member::kSeq ? identity.seq : identity.generation) = value;
    return true;
  }

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth, nullptr);
      case '[':
        return Array(depth);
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

  bool Array(int depth) {
    if (!Eat('[') || depth >= kMaxDepth) return false;
    SkipSpace();
    if (Eat(']')) return true;
    for (;;) {
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
      SkipSpace();
    }
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool Number() {
    Eat('-');
    if (Eat('0')) {
      // A leading zero stands alone.
    } else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<std::uint32_t> Hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = Hex(p_[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    return value;
  }

  // A text; decoded into `out` when given.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (out != nullptr) out->append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      const char escaped = *p_++;
      char plain = 0;
      switch (escaped) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::optional<std::uint32_t> rune = Hex4();
          if (!rune) return false;
          if (*rune >= 0xD800 && *rune < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            const std::optional<std::uint32_t> low = Hex4();
            if (!low) return false;
            if (*low >= 0xDC00 && *low < 0xE000) {
              *rune = 0x10000 + ((*rune - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              p_ = back;  // Not a pair: the second escape stands on its own.
              *rune = 0xFFFD;
            }
          } else if (*rune >= 0xD800 && *rune < 0xE000) {
            *rune = 0xFFFD;
          }
          if (out != nullptr) utf8::AppendRune(*out, *rune);
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) *out += plain;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Identity> ReadIdentity(std::string_view data) { return Scanner(data).Envelope(); }

}  // namespace zolt::sidecar::gatewaystream
