#include "backend/modules/egress/allowlist/canonical_host.h"

#include <cstdint>
#include <vector>

#include <unicode/uchar.h>

#include "backend/modules/egress/allowlist/ip_address.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::egress {
namespace {

constexpr std::size_t kMaxHostBytes = 4096;

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string_view> StripPort(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && !(after[0] == ':' && AllDigits(after.substr(1)))) return std::nullopt;
    return text.substr(1, close - 1);
  }
  const auto first = text.find(':');
  if (first == std::string_view::npos || text.find(':', first + 1) != std::string_view::npos) return text;
  if (!AllDigits(text.substr(first + 1))) return std::nullopt;
  return text.substr(0, first);
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::u32string Runes(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const utf8::DecodedRune d = utf8::DecodeRune(text);
    out += d.rune;
    text.remove_prefix(d.length);
  }
  return out;
}

std::optional<std::string> CanonicalLabel(std::u32string_view label) {
  if (label.empty()) return std::nullopt;
  bool ascii = true;
  for (char32_t r : label) {
    if (r <= 0x20 || r == 0x7F || r == '#' || r == '*' || r == '/' || r == ':' || r == '?' || r == '@')
      return std::nullopt;
    if (r >= 0x80) ascii = false;
  }
  if (ascii) return std::string(label.begin(), label.end());
  auto encoded = PunycodeEncode(label);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// RFC 3492 section 5 parameters.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

std::uint32_t Adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char EncodeDigit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::optional<std::string> PunycodeEncode(std::u32string_view input) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  std::string output;
  for (char32_t r : input)
    if (r < 0x80) output += static_cast<char>(r);
  const std::uint32_t basic = static_cast<std::uint32_t>(output.size());
  std::uint32_t handled = basic;
  if (basic > 0) output += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (char32_t r : input)
      if (static_cast<std::uint32_t>(r) >= n && static_cast<std::uint32_t>(r) < m) m = r;
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t r : input) {
      if (static_cast<std::uint32_t>(r) < n && ++delta == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(r) != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        output += EncodeDigit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      output += EncodeDigit(q);
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

std::optional<std::string> CanonicalHost(std::string_view text) {
  text = utf8::TrimUnicodeSpace(text);
  if (text.empty() || text.size() > kMaxHostBytes) return std::nullopt;
  auto stripped = StripPort(text);
  if (!stripped || stripped->empty()) return std::nullopt;
  std::string_view host = *stripped;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;

  std::u32string runes = Runes(host);
  std::string lowered;
  for (char32_t& r : runes) {
    r = static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
    AppendUTF8(lowered, r);
  }
  if (auto ip = ParseIP(lowered)) return ip->Text();

  std::string out;
  std::u32string_view rest = runes;
  while (true) {
    const auto dot = rest.find(U'.');
    auto label = CanonicalLabel(rest.substr(0, dot));
    if (!label) return std::nullopt;
    out += *label;
    if (dot == std::u32string_view::npos) break;
    out += '.';
    rest.remove_prefix(dot + 1);
  }
  return out;
}

bool IsCanonicalIP(std::string_view canonical) { return ParseIP(canonical).has_value(); }

std::optional<std::string> UpstreamHost(std::string_view text) {
  text = utf8::TrimUnicodeSpace(text);
  if (text.empty()) return std::nullopt;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return CanonicalHost(text);
  if (scheme_end == 0) return std::nullopt;
  std::string_view authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return CanonicalHost(authority);
}

}  // namespace zolt::egress
