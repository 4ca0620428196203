#pragma once
// IP address parsing and formatting for the allow-list, kept off the OS
// resolver so a decision never touches the network. Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::egress {

struct IPAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes.
  std::string zone;                      // IPv6 only; empty when none.

  // Dotted decimal, or RFC 5952 text with "%zone".
  std::string Text() const;
  int Bits() const { return v4 ? 32 : 128; }
};

// Dotted decimal (four parts, no leading zeros) or IPv6 (with an optional
// "%zone", embedded IPv4 tail allowed). An IPv4-mapped IPv6 address without a
// zone is answered as IPv4.
std::optional<IPAddress> ParseIP(std::string_view text);

struct IPPrefix {
  IPAddress address;  // Host bits cleared.
  int bits = 0;
  bool Contains(const IPAddress& ip) const;
};

// "address/bits"; an IPv4-mapped IPv6 prefix of 96 bits or more becomes the
// IPv4 prefix of bits - 96. No zone allowed.
std::optional<IPPrefix> ParsePrefix(std::string_view text);

}  // namespace zolt::egress
