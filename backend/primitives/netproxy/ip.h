#pragma once
// IP addresses as the network layer judges them: IPv4 addresses are held in
// their IPv4-mapped IPv6 form, so ::ffff:a.b.c.d and a.b.c.d are the same
// address and both count as IPv4. A plain value; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace zolt::netproxy {

class IP {
 public:
  IP() = default;
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP V6(const std::array<std::uint8_t, 16>& bytes, std::string zone = "");
  // The address of a socket address (AF_INET or AF_INET6), or nullopt.
  static std::optional<IP> FromSockaddr(const struct sockaddr* address);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  const std::string& zone() const { return zone_; }
  // An IPv4 address, also when written in IPv4-mapped IPv6 form.
  bool Is4() const;
  // The four IPv4 bytes; meaningful only when Is4().
  std::array<std::uint8_t, 4> V4Bytes() const;
  // 127.0.0.0/8 and ::1.
  bool IsLoopback() const;
  // Whether the first `bits` bits equal those of `prefix` (both IPv4 or both IPv6;
  // IPv4 prefixes count bits of the IPv4 address).
  bool InPrefix(const IP& prefix, int bits) const;

  // Dotted decimal for IPv4, RFC 5952 text for IPv6, "%zone" appended.
  std::string String() const;

  bool operator==(const IP& other) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

// Parses an IPv4 dotted-quad or an IPv6 literal (with an optional "%zone"); no
// brackets. nullopt for anything else, such as host names.
std::optional<IP> ParseIP(std::string_view text);

// A network in CIDR notation ("10.0.0.0/8", "fc00::/7").
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& address) const;
};
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace zolt::netproxy
