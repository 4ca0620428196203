#include "backend/primitives/canonjson/encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/internal.h"

namespace zolt::canonjson {

const Error ErrNotFinite = errors::New("json: unsupported value: non-finite number");
const Error ErrUnsupportedValue = errors::New("json: unsupported value: binary data");
const Error ErrInvalidNumber = errors::New("json: invalid number literal");

namespace {

// Marks a binary node as a number literal to be written verbatim. Any value
// works as long as no other binary data in the program uses it.
constexpr std::uint64_t kRawNumberSubtype = 0x7a6e756d;  // "znum"

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view text, const EncodeOptions& options) {
  out.push_back('"');
  std::size_t start = 0;  // First byte not yet copied.
  std::size_t i = 0;
  const auto replace = [&](std::string_view with, std::size_t consumed) {
    out.append(text.substr(start, i - start));
    out.append(with);
    i += consumed;
    start = i;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': replace("\\\"", 1); continue;
        case '\\': replace("\\\\", 1); continue;
        case '\b': replace("\\b", 1); continue;
        case '\f': replace("\\f", 1); continue;
        case '\n': replace("\\n", 1); continue;
        case '\r': replace("\\r", 1); continue;
        case '\t': replace("\\t", 1); continue;
        default: break;
      }
      if (c < 0x20 || (options.escape_html && (c == '<' || c == '>' || c == '&'))) {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        replace(std::string_view(escape, sizeof escape), 1);
        continue;
      }
      ++i;
      continue;
    }
    const std::size_t length = internal::Utf8SequenceLength(text, i);
    if (length == 0) {
      // One replacement per bad byte, so a damaged text keeps its length.
      replace("\\ufffd", 1);
      continue;
    }
    if (options.escape_line_separators && length == 3 && c == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8) { replace("\\u2028", 3); continue; }
      if (last == 0xA9) { replace("\\u2029", 3); continue; }
    }
    i += length;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

// The shortest decimal that reads back to `value`, laid out as the common
// number-to-text rule does: plain decimal for magnitudes in [1e-6, 1e21),
// otherwise d[.ddd]e±x with the exponent unpadded.
void AppendDouble(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0) {
    // Zero of either sign: "-0" would read back as the integer 0 and then
    // print as "0", so a decoded and re-encoded document would change.
    out.push_back('0');
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  // Scientific form gives the shortest digit string and its exponent without
  // the padding choices the fixed form would make for large integers.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const auto n = static_cast<int>(digits.size());

  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exponent)));
    return;
  }
  if (exponent >= 0) {
    if (n <= exponent + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  out.append("0.");
  out.append(static_cast<std::size_t>(-exponent - 1), '0');
  out.append(digits);
}

Error InvalidNumber(std::string_view literal) {
  std::string text = "json: invalid number literal ";
  AppendQuoted(text, literal, {.escape_html = false});
  return errors::WrapText(std::move(text), ErrInvalidNumber);
}

template <typename Int>
void AppendInteger(std::string& out, Int value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

template <typename Json>
std::optional<std::string_view> RawText(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawNumberSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

// Walks the value with an explicit stack: a caller may hand over a value nested
// deeper than the thread's stack could take in recursive calls.
template <typename Json>
class Writer {
 public:
  Writer(const EncodeOptions& options, std::string& out) : options_(options), out_(out) {}

  Result<void> Write(const Json& root) {
    TRY(Begin(root));
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      const bool is_object = frame.value->is_object();
      const std::size_t count = is_object ? frame.members.size() : frame.value->size();
      if (frame.next == count) {
        stack_.pop_back();
        NewLine(stack_.size());
        out_.push_back(is_object ? '}' : ']');
        continue;
      }
      if (frame.next > 0) out_.push_back(',');
      NewLine(stack_.size());
      const Json* child = nullptr;
      if (is_object) {
        const auto& [key, member] = frame.members[frame.next];
        AppendQuoted(out_, key, options_);
        out_.push_back(':');
        if (options_.indent) out_.push_back(' ');
        child = member;
      } else {
        child = &(*frame.value)[frame.next];
      }
      ++frame.next;
      TRY(Begin(*child));  // May push: `frame` is not used past this point.
    }
    return Ok();
  }

 private:
  using MemberList = std::vector<std::pair<std::string_view, const Json*>>;
  struct Frame {
    const Json* value;
    MemberList members;  // Objects, in output order.
    std::size_t next = 0;                                           // Next element or member.
  };

  // Writes a scalar whole; for a container writes its opening and pushes it.
  Result<void> Begin(const Json& value) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
        out_.append("null");
        return Ok();
      case nlohmann::json::value_t::boolean:
        out_.append(value.template get<bool>() ? "true" : "false");
        return Ok();
      case nlohmann::json::value_t::number_integer:
        AppendInteger(out_, value.template get<std::int64_t>());
        return Ok();
      case nlohmann::json::value_t::number_unsigned:
        AppendInteger(out_, value.template get<std::uint64_t>());
        return Ok();
      case nlohmann::json::value_t::number_float: {
        const double d = value.template get<double>();
        if (!std::isfinite(d)) {
          return Fail(errors::WrapText(
              fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"),
              ErrNotFinite));
        }
        AppendDouble(out_, d);
        return Ok();
      }
      case nlohmann::json::value_t::string:
        AppendQuoted(out_, value.template get_ref<const std::string&>(), options_);
        return Ok();
      case nlohmann::json::value_t::binary: {
        const auto raw = RawText(value);
        if (!raw) return Fail(ErrUnsupportedValue);
        // Checked again: a node built by hand with our subtype must not smuggle
        // arbitrary bytes into the output.
        if (!internal::IsNumberLiteral(*raw)) return Fail(InvalidNumber(*raw));
        out_.append(*raw);
        return Ok();
      }
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object: {
        const bool is_object = value.is_object();
        if (value.empty()) {
          out_.append(is_object ? "{}" : "[]");
          return Ok();
        }
        out_.push_back(is_object ? '{' : '[');
        stack_.push_back(Frame{.value = &value, .members = is_object ? Members(value) : MemberList{}});
        return Ok();
      }
      case nlohmann::json::value_t::discarded:
        break;
    }
    return Fail(errors::WrapText("json: unsupported value: discarded", ErrUnsupportedValue));
  }

  MemberList Members(const Json& object) const {
    MemberList members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
    if (options_.key_order == KeyOrder::kSorted) {
      // string_view compares through char_traits<char>, which orders bytes as
      // unsigned values: exactly byte order, also for non-ASCII keys.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return members;
  }

  void NewLine(std::size_t depth) {
    if (!options_.indent) return;
    out_.push_back('\n');
    out_.append(options_.indent->prefix);
    for (std::size_t d = 0; d < depth; ++d) out_.append(options_.indent->unit);
  }

  const EncodeOptions& options_;
  std::string& out_;
  std::vector<Frame> stack_;  // Open containers, outermost first.
};

template <typename Json>
Result<std::string> EncodeAny(const Json& value, const EncodeOptions& options) {
  std::string out;
  TRY(Writer<Json>(options, out).Write(value));
  return out;
}

}  // namespace

namespace internal {

std::size_t NumberLiteralLength(std::string_view s) {
  std::size_t i = 0;
  const auto digit_at = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  const auto skip_digits = [&] {
    while (digit_at(i)) ++i;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digit_at(i)) {
    skip_digits();
  } else {
    return 0;
  }
  // A fraction or exponent counts only when complete; "1." is the number 1
  // followed by something else.
  if (i < s.size() && s[i] == '.' && digit_at(i + 1)) {
    ++i;
    skip_digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (digit_at(k)) {
      i = k;
      skip_digits();
    }
  }
  return i;
}

nlohmann::ordered_json RawNumberNode(std::string_view literal) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(literal.data());
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(bytes, bytes + literal.size()),
                                        kRawNumberSubtype);
}

}  // namespace internal

Result<std::string> Encode(const nlohmann::ordered_json& value, const EncodeOptions& options) {
  return EncodeAny(value, options);
}

Result<std::string> Encode(const nlohmann::json& value, const EncodeOptions& options) {
  return EncodeAny(value, options);
}

std::string QuoteString(std::string_view text, const EncodeOptions& options) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, options);
  return out;
}

Result<nlohmann::ordered_json> RawNumber(std::string_view literal) {
  if (!internal::IsNumberLiteral(literal)) {
    return Fail(InvalidNumber(literal));
  }
  return internal::RawNumberNode(literal);
}

std::optional<std::string_view> RawNumberText(const nlohmann::ordered_json& value) {
  return RawText(value);
}

std::optional<std::string_view> RawNumberText(const nlohmann::json& value) { return RawText(value); }

}  // namespace zolt::canonjson
