#include "backend/modules/egress/allowlist/ip_address.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace zolt::egress {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 4>> ParseV4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = pos;
    while (end < text.size() && IsDigit(text[end])) ++end;
    const std::size_t len = end - pos;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && text[pos] == '0') return std::nullopt;  // Leading zeros read as octal elsewhere: refuse.
    int value = 0;
    for (std::size_t i = pos; i < end; ++i) value = value * 10 + (text[i] - '0');
    if (value > 255 || part >= 4) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (end == text.size()) break;
    if (text[end] != '.') return std::nullopt;
    pos = end + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool gap = false;
  std::vector<std::uint16_t>* groups = &head;
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    gap = true;
    groups = &tail;
    pos = 2;
    if (text.size() == 2) return std::array<std::uint8_t, 16>{};
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  std::optional<std::array<std::uint8_t, 4>> v4_tail;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != ':') ++end;
    const std::string_view group = text.substr(pos, end - pos);
    if (group.empty()) return std::nullopt;
    if (end == text.size() && group.find('.') != std::string_view::npos) {
      v4_tail = ParseV4(group);
      if (!v4_tail) return std::nullopt;
      pos = end;
      break;
    }
    if (group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const int h = HexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups->push_back(static_cast<std::uint16_t>(value));
    if (end == text.size()) {
      pos = end;
      break;
    }
    // end points at ':'
    if (end + 1 < text.size() && text[end + 1] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      groups = &tail;
      pos = end + 2;
      if (pos == text.size()) break;
    } else {
      if (end + 1 == text.size()) return std::nullopt;  // Trailing single ':'.
      pos = end + 1;
    }
  }
  const std::size_t words = head.size() + tail.size() + (v4_tail ? 2 : 0);
  if (gap ? words > 7 : words != 8) return std::nullopt;
  std::array<std::uint16_t, 8> all{};
  for (std::size_t i = 0; i < head.size(); ++i) all[i] = head[i];
  std::size_t at = 8 - tail.size() - (v4_tail ? 2 : 0);
  for (std::uint16_t w : tail) all[at++] = w;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  if (v4_tail) std::copy(v4_tail->begin(), v4_tail->end(), out.begin() + 12);
  return out;
}

bool IsV4Mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

IPAddress FromV4(const std::uint8_t* four) {
  IPAddress ip;
  ip.v4 = true;
  std::copy(four, four + 4, ip.bytes.begin());
  return ip;
}

}  // namespace

std::string IPAddress::Text() const {
  if (v4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::array<unsigned, 8> w{};
  for (int i = 0; i < 8; ++i) w[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return FromV4(v4->data());
  }
  std::string_view zone;
  if (const auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  if (zone.empty() && IsV4Mapped(*v6)) return FromV4(v6->data() + 12);
  IPAddress ip;
  ip.bytes = *v6;
  ip.zone = std::string(zone);
  return ip;
}

bool IPPrefix::Contains(const IPAddress& ip) const {
  if (ip.v4 != address.v4 || !ip.zone.empty()) return false;
  for (int bit = 0; bit < bits; ++bit) {
    const int byte = bit / 8;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((ip.bytes[byte] & mask) != (address.bytes[byte] & mask)) return false;
  }
  return true;
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view bits_text = text.substr(slash + 1);
  if (addr_text.find('%') != std::string_view::npos || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (!IsDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  IPPrefix prefix;
  if (addr_text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(addr_text);
    if (!v4 || bits > 32) return std::nullopt;
    prefix.address = FromV4(v4->data());
  } else {
    auto v6 = ParseV6(addr_text);
    if (!v6 || bits > 128) return std::nullopt;
    if (IsV4Mapped(*v6) && bits >= 96) {
      prefix.address = FromV4(v6->data() + 12);
      bits -= 96;
    } else {
      prefix.address.bytes = *v6;
    }
  }
  prefix.bits = bits;
  for (int bit = bits; bit < prefix.address.Bits(); ++bit)
    prefix.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  return prefix;
}

}  // namespace zolt::egress
