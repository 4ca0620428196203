#include "backend/primitives/netproxy/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace zolt::netproxy {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  std::memcpy(ip.bytes_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

IP IP::V6(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  IP ip;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IP> IP::FromSockaddr(const struct sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return V6(bytes);
  }
  return std::nullopt;
}

bool IP::Is4() const { return std::memcmp(bytes_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0; }

std::array<std::uint8_t, 4> IP::V4Bytes() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IP::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoopback6;
}

bool IP::InPrefix(const IP& prefix, int bits) const {
  if (Is4() != prefix.Is4()) return false;
  const int offset = Is4() ? 12 : 0;
  const int total = Is4() ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = offset + i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((bytes_[byte] & mask) != (prefix.bytes_[byte] & mask)) return false;
  }
  return true;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    ::inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  std::string out = buf;
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string zone;
  std::string addr(text);
  if (const size_t pct = addr.find('%'); pct != std::string::npos) {
    zone = addr.substr(pct + 1);
    addr.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  if (addr.find(':') == std::string::npos) {
    if (!zone.empty()) return std::nullopt;
    // Four decimal parts without leading zeros: inet_pton is stricter than
    // inet_aton but still takes forms like 01.2.3.4 on some systems.
    std::array<std::uint8_t, 4> parts{};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        if (pos >= addr.size() || addr[pos] != '.') return std::nullopt;
        ++pos;
      }
      size_t end = pos;
      while (end < addr.size() && addr[end] >= '0' && addr[end] <= '9') ++end;
      if (end == pos || end - pos > 3 || (end - pos > 1 && addr[pos] == '0')) return std::nullopt;
      int value = 0;
      std::from_chars(addr.data() + pos, addr.data() + end, value);
      if (value > 255) return std::nullopt;
      parts[i] = static_cast<std::uint8_t>(value);
      pos = end;
    }
    if (pos != addr.size()) return std::nullopt;
    return IP::V4(parts[0], parts[1], parts[2], parts[3]);
  }
  in6_addr in6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &in6) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &in6, 16);
  IP ip = IP::V6(bytes, zone);
  return ip;
}

bool IPNet::Contains(const IP& address) const { return address.InPrefix(ip, bits); }

std::optional<IPNet> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip || !ip->zone().empty()) return std::nullopt;
  const std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty()) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
  // An IPv6-written prefix of an IPv4-mapped address counts its IPv6 bits.
  if (!v4 && ip->Is4()) {
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  return IPNet{*ip, bits};
}

}  // namespace zolt::netproxy
